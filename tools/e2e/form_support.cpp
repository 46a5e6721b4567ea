// Helpers the writers of the model forms share (form_support.hpp).
#include "tools/e2e/form_support.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace kestrova_qnf::e2e {

std::int64_t element_count(const Dims& dims) {
  return std::accumulate(dims.begin(), dims.end(), std::int64_t{1}, std::multiplies<>());
}

std::int64_t normalised_axis(std::int64_t axis, std::size_t rank) {
  return axis < 0 ? axis + static_cast<std::int64_t>(rank) : axis;
}

Dims window_pads(const Node& n, const Tensor& in, const Tensor& out) {
  if (const Attribute* pads = n.attribute("pads")) return pads->ints;
  const Attribute* mode = n.attribute("auto_pad");
  if (!mode || mode->text == "VALID") return {0, 0, 0, 0};
  const auto& k = n.attribute("kernel_shape")->ints;
  const Attribute* strides = n.attribute("strides");
  const Attribute* dilations = n.attribute("dilations");
  Dims begin(2), end(2);
  for (std::size_t a = 0; a < 2; ++a) {
    const std::int64_t s = strides ? strides->ints[a] : 1, d = dilations ? dilations->ints[a] : 1;
    const std::int64_t total = std::max<std::int64_t>((out.shape[a + 2] - 1) * s + (k[a] - 1) * d + 1 - in.shape[a + 2], 0);
    begin[a] = mode->text == "SAME_UPPER" ? total / 2 : total - total / 2;
    end[a] = total - begin[a];
  }
  return {begin[0], begin[1], end[0], end[1]};
}

std::optional<Dims> same_pads(const Dims& in_hw, const Dims& out_hw, const Dims& kernel, const Dims& strides,
                              const Dims& dilations) {
  Dims begin(2), end(2);
  for (std::size_t a = 0; a < 2; ++a) {
    if (out_hw[a] != (in_hw[a] + strides[a] - 1) / strides[a]) return std::nullopt;
    const std::int64_t effective = (kernel[a] - 1) * dilations[a] + 1;
    const std::int64_t total = std::max<std::int64_t>((out_hw[a] - 1) * strides[a] + effective - in_hw[a], 0);
    begin[a] = total / 2;
    end[a] = total - begin[a];
  }
  return Dims{begin[0], begin[1], end[0], end[1]};
}

std::vector<std::int64_t> int64_values(const Tensor& t) {
  std::vector<std::int64_t> out;
  for (const double v : t.values) {
    out.push_back(v >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v));
  }
  return out;
}

namespace {

const Node* producer_of(const Network& net, const std::string& name) {
  for (const Node& n : net.nodes) {
    if (std::find(n.outputs.begin(), n.outputs.end(), name) != n.outputs.end()) return &n;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<std::string>> stacked_operands(const Network& net, const Node& concat) {
  if (concat.op != "Concat" || concat.inputs.size() < 2) return std::nullopt;
  const std::size_t rank = net.tensor(concat.outputs[0]).shape.size();
  const std::int64_t axis = normalised_axis(concat.attribute("axis")->ints.at(0), rank);
  std::vector<std::string> stacked;
  for (const auto& in : concat.inputs) {
    const Node* u = producer_of(net, in);
    if (!u || u->op != "Unsqueeze" || u->attribute("axes")->ints.size() != 1) return std::nullopt;
    if (normalised_axis(u->attribute("axes")->ints[0], rank) != axis) return std::nullopt;
    const auto readers = net.readers(in);
    if (readers.size() != 1 || std::find(net.outputs.begin(), net.outputs.end(), in) != net.outputs.end()) {
      return std::nullopt;
    }
    stacked.push_back(u->inputs[0]);
  }
  return stacked;
}

bool stacked_unsqueeze(const Network& net, const Node& node) {
  if (node.op != "Unsqueeze") return false;
  const auto readers = net.readers(node.outputs[0]);
  return readers.size() == 1 && stacked_operands(net, *readers[0]).has_value();
}

Dims nhwc_dims(const Dims& dims) { return dims.size() == 4 ? permuted(dims, kToNhwc) : dims; }

std::int64_t held_axis(std::int64_t axis, std::size_t rank) {
  const std::int64_t a = normalised_axis(axis, rank);
  return rank == 4 ? kNhwcAxisOfNchw[a] : a;
}

Dims held_perm(const Dims& perm) {
  if (perm.size() != 4) return perm;
  // Held output axis j is the network's output axis kNchwAxisOfNhwc[j], which reads the
  // network's input axis perm[...], held at kNhwcAxisOfNchw[...].
  Dims out(4);
  for (std::size_t j = 0; j < 4; ++j) out[j] = kNhwcAxisOfNchw[perm[static_cast<std::size_t>(kNchwAxisOfNhwc[j])]];
  return out;
}

Dims permuted(const Dims& dims, const Dims& perm) {
  Dims out;
  for (const auto p : perm) out.push_back(dims.at(static_cast<std::size_t>(p)));
  return out;
}

namespace {

Dims strides_of(const Dims& dims) {
  Dims s(dims.size(), 1);
  for (std::size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
  return s;
}

}  // namespace

std::vector<double> transposed(const std::vector<double>& values, const Dims& dims, const Dims& perm) {
  if (static_cast<std::int64_t>(values.size()) != element_count(dims) || perm.size() != dims.size()) {
    throw std::logic_error("transposed: values, shape and permutation do not fit");
  }
  const Dims out_dims = permuted(dims, perm);
  const Dims in_strides = strides_of(dims);
  std::vector<double> out(values.size());
  Dims index(out_dims.size(), 0);
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::int64_t at = 0;
    for (std::size_t i = 0; i < index.size(); ++i) at += index[i] * in_strides[static_cast<std::size_t>(perm[i])];
    out[k] = values[static_cast<std::size_t>(at)];
    for (std::size_t i = index.size(); i-- > 0;) {
      if (++index[i] < out_dims[i]) break;
      index[i] = 0;
    }
  }
  return out;
}

}  // namespace kestrova_qnf::e2e
