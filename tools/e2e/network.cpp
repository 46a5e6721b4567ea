// The network description's helpers.
#include "tools/e2e/network.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "testsupport/seeded_values.hpp"

namespace kestrova_qnf::e2e {

const char* elem_type_name(ElemType type) {
  switch (type) {
    case ElemType::float32: return "float32";
    case ElemType::int8: return "int8";
    case ElemType::uint8: return "uint8";
    case ElemType::int32: return "int32";
    case ElemType::int64: return "int64";
    case ElemType::float64: return "float64";
  }
  return "?";
}

const Tensor& Network::tensor(const std::string& name) const {
  const auto it = tensors.find(name);
  if (it == tensors.end()) throw std::logic_error("network " + std::to_string(seed) + ": no tensor '" + name + "'");
  return it->second;
}

std::vector<const Node*> Network::readers(const std::string& name) const {
  std::vector<const Node*> out;
  for (const auto& n : nodes) {
    if (std::find(n.inputs.begin(), n.inputs.end(), name) != n.inputs.end()) out.push_back(&n);
  }
  return out;
}

std::set<std::string> held_draws(const Network& net) {
  std::set<std::string> held;
  for (const auto& [key, t] : net.draws) {
    if (t.empty() || net.tensors.count(t)) held.insert(key);
  }
  return held;
}

Network pruned(Network net) {
  std::set<std::string> needed(net.outputs.begin(), net.outputs.end());
  std::vector<Node> kept;
  for (auto it = net.nodes.rbegin(); it != net.nodes.rend(); ++it) {
    const bool used = std::any_of(it->outputs.begin(), it->outputs.end(),
                                  [&](const std::string& o) { return needed.count(o) > 0; });
    if (!used) continue;
    // (A kept node keeps every tensor it writes, also those nothing reads.)
    needed.insert(it->inputs.begin(), it->inputs.end());
    needed.insert(it->outputs.begin(), it->outputs.end());
    kept.push_back(std::move(*it));
  }
  std::reverse(kept.begin(), kept.end());
  net.nodes = std::move(kept);
  for (auto it = net.tensors.begin(); it != net.tensors.end();) {
    const bool input = std::find(net.inputs.begin(), net.inputs.end(), it->first) != net.inputs.end();
    it = (input || needed.count(it->first)) ? std::next(it) : net.tensors.erase(it);
  }
  return net;
}

std::string describe(const Network& net) {
  std::string out = fmt::format("opset {}; inputs", net.opset);
  for (const auto& i : net.inputs) {
    out += fmt::format(" {} {}", i, net.tensor(i).shape);
    const auto recorded = net.recorded_shapes.find(i);
    if (recorded == net.recorded_shapes.end()) continue;
    std::vector<std::string> dims;
    for (std::size_t k = 0; k < recorded->second.dims.size(); ++k) {
      const std::string& d = recorded->second.dims[k];
      dims.push_back(d.empty() && k < net.tensor(i).shape.size() ? std::to_string(net.tensor(i).shape[k]) : d);
    }
    out += recorded->second.has_shape ? fmt::format(" (ONNX records [{}])", fmt::join(dims, ", ")) : " (ONNX records no shape)";
  }
  for (const auto& [name, recorded] : net.recorded_shapes) {
    if (std::find(net.inputs.begin(), net.inputs.end(), name) == net.inputs.end() && !recorded.has_shape) {
      out += fmt::format("; ONNX records no shape for {}", name);
    }
  }
  out += "\n";
  for (const auto& n : net.nodes) {
    std::vector<std::string> attrs;
    for (const auto& [k, a] : n.attributes) {
      switch (a.kind) {
        case Attribute::Kind::integer: attrs.push_back(fmt::format("{}={}", k, a.ints.at(0))); break;
        case Attribute::Kind::integers: attrs.push_back(fmt::format("{}={}", k, a.ints)); break;
        case Attribute::Kind::real: attrs.push_back(fmt::format("{}={}", k, a.reals.at(0))); break;
        case Attribute::Kind::reals: attrs.push_back(fmt::format("{}={}", k, a.reals)); break;
        case Attribute::Kind::text: attrs.push_back(fmt::format("{}={}", k, a.text)); break;
      }
    }
    std::vector<std::string> outs;
    for (const auto& o : n.outputs) {
      const Tensor& t = net.tensor(o);
      outs.push_back(fmt::format("{} {}{}", o, elem_type_name(t.type), t.shape));
    }
    out += fmt::format("  {} = {}({}) {}\n", fmt::join(outs, ", "), n.op, fmt::join(n.inputs, ", "),
                       fmt::join(attrs, " "));
  }
  out += fmt::format("outputs {}\n", fmt::join(net.outputs, ", "));
  return out;
}

std::optional<Network> in_another_order(const Network& net, std::uint64_t seed) {
  std::map<std::string, std::size_t> maker;
  for (std::size_t k = 0; k < net.nodes.size(); ++k) {
    for (const auto& o : net.nodes[k].outputs) maker[o] = k;
  }
  // Per node: how many of the nodes it reads from are still to come, and who reads it.
  std::vector<std::size_t> waiting(net.nodes.size(), 0);
  std::vector<std::vector<std::size_t>> readers(net.nodes.size());
  for (std::size_t k = 0; k < net.nodes.size(); ++k) {
    std::set<std::size_t> from;
    for (const auto& i : net.nodes[k].inputs) {
      if (const auto m = maker.find(i); m != maker.end() && m->second != k) from.insert(m->second);
    }
    waiting[k] = from.size();
    for (const auto f : from) readers[f].push_back(k);
  }
  testsupport::SeededValues draws(seed);
  std::vector<std::size_t> ready, order;
  for (std::size_t k = 0; k < net.nodes.size(); ++k) {
    if (waiting[k] == 0) ready.push_back(k);
  }
  while (!ready.empty()) {
    std::sort(ready.begin(), ready.end());
    const auto last = static_cast<std::int64_t>(ready.size()) - 1;
    const auto at = static_cast<std::size_t>(draws.uniform(0, 1) < 0.8f ? last : draws.integer(0, last));
    const std::size_t k = ready[at];
    ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(at));
    order.push_back(k);
    for (const auto r : readers[k]) {
      if (--waiting[r] == 0) ready.push_back(r);
    }
  }
  if (order.size() != net.nodes.size()) throw std::logic_error("network " + std::to_string(net.seed) + ": a cycle");
  if (std::is_sorted(order.begin(), order.end())) return std::nullopt;
  Network out = net;
  out.nodes.clear();
  for (const auto k : order) out.nodes.push_back(net.nodes[k]);
  return out;
}

}  // namespace kestrova_qnf::e2e
