// Two graph helpers of the reader that its own import does not call.
#include <fmt/format.h>

#include <algorithm>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"

namespace kestrova_qnf {

namespace {

Graph::NameMap numbered(const TextList& names, const std::string& base) {
  Graph::NameMap map;
  if (names.size() == 1) {
    map.emplace_back(names.front(), base);
    return map;
  }
  for (std::size_t i = 0; i < names.size(); ++i) map.emplace_back(names[i], base + std::to_string(i + 1));
  return map;
}

// Relabels in place; a new name held by a node that is not renamed away is refused, so that
// two nodes never merge.
void relabel_without_merging(Graph& graph, const Graph::NameMap& map) {
  for (const auto& entry : map) {
    const std::string& new_name = entry.second;
    const bool moved_away = std::any_of(map.begin(), map.end(),
                                        [&](const auto& other) { return other.first == new_name; });
    if (entry.first != new_name && graph.has_node(new_name) && !moved_away) {
      throw ValueError(fmt::format("Cannot rename '{}' to '{}': the graph has a node of that name",
                                   entry.first, new_name));
    }
  }
  graph.relabel(map);
}

}  // namespace

std::pair<Graph::NameMap, Graph::NameMap> NNEFImporter::relabel_input_output() {
  const Graph::NameMap input_map = numbered(graph.inputs, "input");
  relabel_without_merging(nxgraph, input_map);

  Graph::NameMap output_map = numbered(graph.outputs, "output");
  if (graph.outputs.size() > 1) {
    for (const auto& [old_name, new_name] : output_map) {
      print_warning("Output node '" + old_name + "' relabelled to '" + new_name + "'");
    }
  }
  // A tensor declared as an input and as an output has its input name by now.
  Graph::NameMap applied = output_map;
  for (auto& [old_name, new_name] : applied) {
    for (const auto& [in_old, in_new] : input_map) {
      if (old_name == in_old) old_name = in_new;
    }
  }
  relabel_without_merging(nxgraph, applied);
  return {input_map, output_map};
}

void NNEFImporter::matmul_transpose(Record& node_reshape, const std::string& reshape_name) {
  const std::string former_input = node_reshape.at("input").as_text();
  const IntList shape = model_graph::output_shape_of(nxgraph.node(former_input));
  if (shape.size() != 4) return;
  const std::string name = new_node_name(reshape_name + "_tr");
  // From [N, H, W, C] to [N, C, H, W].
  nxgraph.add_node(name, Record{{"op", "transpose"},
                                {"input", former_input},
                                {"axes", IntList{0, 3, 1, 2}},
                                {"output_shape", IntList{shape[0], shape[3], shape[1], shape[2]}}});
  node_reshape.set("input", name);
  nxgraph.remove_edge(former_input, reshape_name);
  nxgraph.add_edge(former_input, name);
  nxgraph.add_edge(name, reshape_name);
}

}  // namespace kestrova_qnf
