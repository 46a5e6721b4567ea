// A fused activation on any node but a conv becomes a node of its own after it.
// Precondition: none on values: the node's result then the activation is what the fused form
// computes; on a grid, TFLite clamps the stored integers to the activation's bounds rounded
// onto the output grid, which is the node stored on the grid, then the activation stored on
// the same grid (the activation node takes the node's name, grid and consumers).
#include <unordered_set>

#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

void TFLiteImporter::expand_activations() {
  struct Expansion {
    std::string name;
    std::string pre;  // the name the activated node moves to
    std::string activation;
    Value datatype;
    Value output_shape;
  };
  std::vector<Expansion> add_nodes;
  Graph::NameMap rename_map;
  std::unordered_set<std::string> planned;
  for (auto& [name, rec] : nxgraph.nodes_with_data()) {
    if (model_graph::op_of(*rec) == "conv") continue;
    const Value* activation = rec->get("activation");
    if (activation == nullptr || activation->as_text() == "linear") continue;
    // Planned names are passed over too: relabelling happens after the walk.
    std::string pre = unique_name(name + "_preact_ks",
                                  [&](const std::string& n) { return planned.count(n) > 0; });
    planned.insert(pre);
    rename_map.emplace_back(name, pre);
    add_nodes.push_back({name, std::move(pre), activation->as_text(), rec->at("datatype"),
                         rec->at("output_shape")});
    rec->set("activation", "linear");
  }
  nxgraph.relabel(rename_map);
  for (const auto& e : add_nodes) {
    const std::string& pre = e.pre;
    const Record& pre_rec = nxgraph.node(pre);
    Record act{{"op", e.activation},
               {"x", pre},
               {"datatype", e.datatype},
               {"output_shape", e.output_shape}};
    model_graph::copy_quant_keys(pre_rec, act);
    nxgraph.add_node(e.name, act);
    for (const auto& [producer, consumer] : nxgraph.out_edges(pre)) {
      nxgraph.remove_edge(producer, consumer);
      nxgraph.add_edge(e.name, consumer);
    }
    nxgraph.add_edge(pre, e.name);
  }
}

}  // namespace kestrova_qnf
