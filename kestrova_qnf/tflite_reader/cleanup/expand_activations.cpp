// A fused activation leaves the node it is fused into, unless the node's layer applies it.
//
// The fused form computes the activation of the node's result, then stores it on the output's
// grid. Where the activation goes, by one rule:
// - A conv keeps every fused activation: its layer applies it to the real result before
//   storing it on its grid.
// - Elsewhere, a float node, or a quantised one whose activation rounding and clamping onto
//   its grid commute with (relu, relu6: TFLite clamps the stored integers to the activation's
//   bounds rounded onto the output grid), becomes the node stored on the grid, then the
//   activation stored on the same grid (the activation node takes the node's name, grid and
//   consumers).
// - A quantised node whose activation does not commute with its grid (tanh: the output's grid
//   is made for tanh's range, not for the node's result) would lose its result to the clamp
//   before the activation read it. A transpose_conv or linear keeps it, as a conv does (its
//   layer applies it before storing). Any other node computes in float: its quantised
//   operands are dequantised in front of it, the activation follows in float, and a quant
//   onto the output's grid takes the node's name and consumers.
#include <unordered_set>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

namespace {

enum class Placement { stays_fused, after_on_grid, in_float };

bool commutes_with_grid(const std::string& activation) {
  return activation == "relu" || activation == "relu6";
}

bool quantised(const Record& rec) {
  const Value* type = rec.get("datatype");
  return type != nullptr && type->is_dtype() && type->as_dtype().is_integer() && has_quant_grid(rec);
}

Placement placement(const Record& rec, const std::string& activation) {
  const std::string& op = model_graph::op_of(rec);
  if (op == "conv") return Placement::stays_fused;
  if (!quantised(rec) || commutes_with_grid(activation)) return Placement::after_on_grid;
  if (op == "transpose_conv" || op == "linear") return Placement::stays_fused;
  return Placement::in_float;
}

}  // namespace

void TFLiteImporter::expand_activations() {
  struct Expansion {
    std::string name;
    std::string pre;  // the name the activated node moves to
    std::string activation;
    bool in_float = false;
    Record grid;  // the node's datatype and grid, for the node that takes its name
    Value output_shape;
  };
  std::vector<Expansion> add_nodes;
  Graph::NameMap rename_map;
  std::unordered_set<std::string> planned;
  const auto plan_name = [&](const std::string& base) {
    // Planned names are passed over too: relabelling happens after the walk.
    std::string name = unique_name(base, [&](const std::string& n) { return planned.count(n) > 0; });
    planned.insert(name);
    return name;
  };
  for (auto& [name, rec] : nxgraph.nodes_with_data()) {
    const Value* activation = rec->get("activation");
    if (activation == nullptr || activation->as_text() == "linear") continue;
    const Placement where = placement(*rec, activation->as_text());
    if (where == Placement::stays_fused) continue;
    std::string pre = plan_name(name + "_preact_ks");
    rename_map.emplace_back(name, pre);
    Record grid{{"datatype", rec->at("datatype")}};
    model_graph::copy_quant_keys(*rec, grid);
    add_nodes.push_back({name, std::move(pre), activation->as_text(), where == Placement::in_float,
                         std::move(grid), rec->at("output_shape")});
    rec->set("activation", "linear");
  }
  nxgraph.relabel(rename_map);
  for (const auto& e : add_nodes) {
    const std::string& pre = e.pre;
    std::string activated = pre;
    if (e.in_float) {
      // The node computes in float on the real values of its quantised operands.
      for (const std::string& operand : nxgraph.predecessors(pre)) {
        if (!quantised(nxgraph.node(operand))) continue;
        const std::string dequant = unique_name(e.name + "_ks_dequant");
        nxgraph.add_node(dequant, Record{{"op", "dequant"},
                                         {"x", operand},
                                         {"datatype", dtypes::float32},
                                         {"output_shape", nxgraph.node(operand).at("output_shape")}});
        nxgraph.add_edge(operand, dequant);
        nxgraph.remove_edge(operand, pre);
        nxgraph.add_edge(dequant, pre);
        model_graph::repoint_operand_references(nxgraph.node(pre), operand, dequant);
      }
      Record& node = nxgraph.node(pre);
      for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) node.erase(key);
      node.set("datatype", dtypes::float32);
      activated = unique_name(e.name + "_act_ks");
      nxgraph.add_node(activated, Record{{"op", e.activation},
                                         {"x", pre},
                                         {"datatype", dtypes::float32},
                                         {"output_shape", e.output_shape}});
      nxgraph.add_edge(pre, activated);
    }
    Record last{{"op", e.in_float ? std::string("quant") : e.activation},
                {"x", activated},
                {"datatype", e.grid.at("datatype")},
                {"output_shape", e.output_shape}};
    model_graph::copy_quant_keys(e.grid, last);
    nxgraph.add_node(e.name, last);
    for (const auto& [producer, consumer] : nxgraph.out_edges(pre)) {
      if (consumer == activated) continue;
      nxgraph.remove_edge(producer, consumer);
      nxgraph.add_edge(e.name, consumer);
    }
    nxgraph.add_edge(activated, e.name);
  }
}

}  // namespace kestrova_qnf
