#include "kestrova_qnf/conversion_rules/reader_common.hpp"

#include <algorithm>
#include <climits>
#include <deque>
#include <optional>
#include <unordered_set>

#include "kestrova_qnf/conversion_rules/broadcast.hpp"
#include "kestrova_qnf/core/console.hpp"

namespace kestrova_qnf {

namespace {

std::int64_t volume(const IntList& shape) {
  std::int64_t v = 1;
  for (const auto d : shape) {
    if (d > 0) v = v > INT64_MAX / d ? INT64_MAX : v * d;
  }
  return v;
}

using NameSet = std::unordered_set<std::string>;

bool all_nodes(const Graph& g, const TextList& names) {
  for (const auto& n : names) {
    if (!g.has_node(n)) return false;
  }
  return true;
}

// Every node from which a path leads to one of `seeds`, found by one backward walk over
// in-edges; a node in `stop` is reached but not walked past (nor walked from, when it is a
// seed).
NameSet ancestors(const Graph& g, const std::vector<std::string>& seeds, const NameSet& stop) {
  NameSet seen;
  std::deque<std::string> work;
  for (const auto& s : seeds) {
    if (g.has_node(s) && !stop.count(s)) work.push_back(s);
  }
  NameSet expanded;
  while (!work.empty()) {
    const std::string n = std::move(work.front());
    work.pop_front();
    if (!expanded.insert(n).second) continue;
    for (const auto& p : g.predecessors(n)) {
      seen.insert(p);
      if (!stop.count(p)) work.push_back(p);
    }
  }
  return seen;
}

}  // namespace

void trim_import_graph(Graph& import_graph, const TextList& trim_input_names,
                       const TextList& trim_output_names, std::vector<std::string>& input_names,
                       std::vector<std::string>& output_names) {
  if (!trim_output_names.empty()) {
    if (!all_nodes(import_graph, trim_output_names)) {
      print_warning(
          "WARNING: Provided output names do not exist in the graph, unable to trim outputs.");
    } else {
      output_names = trim_output_names;
      const NameSet wanted(output_names.begin(), output_names.end());
      const NameSet above = ancestors(import_graph, output_names, {});
      std::vector<std::string> drop;
      for (const auto& n : import_graph.nodes()) {
        if (!wanted.count(n) && !above.count(n)) drop.push_back(n);
      }
      import_graph.remove_nodes_from(drop);
    }
  }

  if (!trim_input_names.empty()) {
    if (!all_nodes(import_graph, trim_input_names)) {
      print_warning("WARNING: Provided input names do not exist in the graph, unable to trim inputs.");
      return;
    }
    input_names = trim_input_names;
    const NameSet requested(input_names.begin(), input_names.end());
    const NameSet above = ancestors(import_graph, input_names, {});
    std::vector<std::string> seeds = output_names;
    for (const auto& n : import_graph.nodes()) {
      if (!above.count(n)) seeds.push_back(n);
    }
    NameSet needed = ancestors(import_graph, seeds, requested);
    needed.insert(seeds.begin(), seeds.end());
    std::vector<std::string> drop;
    for (const auto& n : import_graph.nodes()) {
      if (above.count(n) && !requested.count(n) && !needed.count(n)) drop.push_back(n);
    }
    import_graph.remove_nodes_from(drop);
  }
}

IntList calc_binary_shape(const IntList& x, const IntList& y) {
  // The result must hold the tensor, so the broadcast shape comes first; shapes that do not
  // broadcast keep the shape with more entries, or of larger volume.
  if (auto shape = broadcast_shape(x, y, {BroadcastPolicy::Align::trailing, BroadcastPolicy::Open::minus_one})) {
    return *shape;
  }
  if (x.size() != y.size()) return x.size() > y.size() ? x : y;
  return volume(x) > volume(y) ? x : y;
}

const std::vector<std::string_view>& constant_keys() {
  static const std::vector<std::string_view> keys = {"op",           "datatype",    "np_tensor",
                                                     "output_shape", "quant_scale", "zero_point",
                                                     "quant_axis",   "format"};
  return keys;
}

const std::vector<std::string_view>& model_input_keys() {
  static const std::vector<std::string_view> keys = {
      "op", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis", "format"};
  return keys;
}

void turn_into_source(Graph& graph, const std::string& name, std::string_view op,
                      const std::vector<std::string_view>& kept) {
  Record& rec = graph.node(name);
  rec.set("op", op);
  for (const auto& key : rec.keys()) {
    if (std::find(kept.begin(), kept.end(), key) == kept.end()) rec.erase(key);
  }
  graph.remove_edges_from(graph.in_edges(name));
}

std::unordered_set<std::string> nodes_reaching(const Graph& graph,
                                               const std::vector<std::string>& output_names) {
  std::unordered_set<std::string> reached;
  std::vector<std::string> work = output_names;
  while (!work.empty()) {
    const std::string name = std::move(work.back());
    work.pop_back();
    if (!reached.insert(name).second || !graph.has_node(name)) continue;
    for (const auto& p : graph.predecessors(name)) {
      if (!reached.count(p)) work.push_back(p);
    }
  }
  return reached;
}

void prune_graph(Graph& graph, const std::vector<std::string>& output_names) {
  const std::unordered_set<std::string> reached = nodes_reaching(graph, output_names);
  std::vector<std::string> drop;
  for (const auto& name : graph.nodes()) {
    if (!reached.count(name)) drop.push_back(name);
  }
  graph.remove_nodes_from(drop);
}

}  // namespace kestrova_qnf
