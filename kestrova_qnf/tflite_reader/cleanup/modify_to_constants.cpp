// Nodes whose importer computed their value become "constant" nodes. A DEQUANTIZE of stored
// integers on a grid (int8, uint8, int32) that the model delivers as an output stays a dequant
// of those integers for that output: the output is the model's integers read on their grid,
// which --output-type int8|uint8 can deliver as they are (a float constant has no grid). So do
// the RESHAPE, SQUEEZE, EXPAND_DIMS and TRANSPOSE nodes that only move such a dequant's values
// into an output (value_moves::moved_dequant), with the dequant: the output is those integers
// moved. The operators that read any of them read the values computed at import, a constant
// of their own.
#include <string>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/conversion_rules/value_moves.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

namespace {

// Whether `node` is a dequant of a constant of stored integers on a grid, read on that grid (the
// importer reads it on the output tensor's own parameters where it has any). The constant may be
// a node whose value the importer computed, which becomes one here.
bool dequantises_stored_integers(const Graph& graph, const Record& node) {
  if (model_graph::op_of(node) != "dequant") return false;
  const Value* x = node.get("x");
  const Record* source = x != nullptr && x->is_text() ? graph.find_node(x->as_text()) : nullptr;
  if (source == nullptr || !has_quant_grid(*source) || !keeps_grid_of(node, *source)) return false;
  const Value* stored = source->get("np_tensor");
  if (stored == nullptr || !stored->is_array()) return false;
  const DType type = stored->as_array().dtype();
  return type == dtypes::int8 || type == dtypes::uint8 || type == dtypes::int32;
}

// The computed nodes that stay for the model's outputs: each output that is a dequant of
// stored integers, or that moves one's values, with the dequant and the moves.
std::unordered_set<std::string> nodes_kept_for_outputs(const Graph& graph, const std::vector<std::string>& outputs) {
  std::unordered_set<std::string> kept;
  const auto computed = [&graph](const std::string& name) {
    const Record* node = graph.find_node(name);
    return node != nullptr && model_graph::op_of(*node) != "constant" && node->contains("np_tensor");
  };
  for (const auto& output : outputs) {
    if (!computed(output)) continue;
    if (dequantises_stored_integers(graph, graph.node(output))) {
      kept.insert(output);
      continue;
    }
    const auto moved = value_moves::moved_dequant(graph, output);
    if (!moved || !computed(moved->dequant) || !dequantises_stored_integers(graph, graph.node(moved->dequant))) {
      continue;
    }
    bool each_computed = true;
    for (const auto& move : moved->moves) each_computed = each_computed && computed(move);
    if (!each_computed) continue;
    kept.insert(moved->dequant);
    kept.insert(moved->moves.begin(), moved->moves.end());
  }
  return kept;
}

}  // namespace

void TFLiteImporter::modify_to_constants() {
  const std::unordered_set<std::string> kept = nodes_kept_for_outputs(nxgraph, output_names);
  // The records stay live while the walk adds the copies of computed values.
  for (auto& [name, rec] : nxgraph.nodes_with_data()) {
    if (model_graph::op_of(*rec) == "constant") continue;
    if (!rec->contains("np_tensor")) continue;
    if (kept.count(name) == 0) {
      turn_into_source(nxgraph, name, "constant", constant_keys());
      continue;
    }
    // The node stays for the output; its other readers move to a constant of the computed values.
    std::vector<std::string> readers;
    for (const auto& reader : nxgraph.successors(name)) {
      if (kept.count(reader) == 0) readers.push_back(reader);
    }
    if (!readers.empty()) {
      const std::string values = model_graph::unique_node_name(nxgraph, name + "_values");
      Record computed = *rec;
      nxgraph.add_node(values, std::move(computed));
      turn_into_source(nxgraph, values, "constant", constant_keys());
      for (const auto& reader : readers) {
        model_graph::repoint_operand_references(nxgraph.node(reader), name, values);
        nxgraph.add_edge(values, reader);
        nxgraph.remove_edge(name, reader);
      }
    }
    rec->erase("np_tensor");
  }
}

}  // namespace kestrova_qnf
