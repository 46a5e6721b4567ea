// A fused activation on any node but a conv becomes a node of its own after it. The node
// that keeps the computation is renamed to its name + "_preact_ks" (or, where a node of that
// name exists, the next free name: a rename onto an existing node would merge the two).
#include <unordered_set>

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf {

void TFLiteImporter::expand_activations() {
  struct Expansion {
    std::string name;
    std::string pre;
    std::string activation;
    Value datatype;
    Value output_shape;
  };
  std::vector<Expansion> add_nodes;
  Graph::NameMap rename_map;
  std::unordered_set<std::string> taken;
  for (auto& [name, rec] : nxgraph.nodes_with_data()) {
    if (rec->at("op").as_text() == "conv") continue;
    const Value* activation = rec->get("activation");
    if (activation == nullptr || activation->as_text() == "linear") continue;
    const std::string pre = model_graph::unique_node_name(nxgraph, name + "_preact_ks", taken);
    taken.insert(pre);
    rename_map.emplace_back(name, pre);
    add_nodes.push_back(
        {name, pre, activation->as_text(), rec->at("datatype"), rec->at("output_shape")});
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
    if (pre_rec.contains("quant_scale")) {
      act.set("quant_scale", pre_rec.at("quant_scale"));
      act.set("zero_point", pre_rec.at("zero_point"));
      act.set("quant_axis", pre_rec.at("quant_axis"));
    }
    nxgraph.add_node(e.name, act);
    for (const auto& [producer, consumer] : nxgraph.out_edges(pre)) {
      nxgraph.remove_edge(producer, consumer);
      nxgraph.add_edge(e.name, consumer);
    }
    nxgraph.add_edge(pre, e.name);
  }
}

}  // namespace kestrova_qnf
