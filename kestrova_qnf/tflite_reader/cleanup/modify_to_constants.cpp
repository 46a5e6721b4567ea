// Nodes whose importer computed their value become "constant" nodes. A DEQUANTIZE of stored
// integers on a grid (int8, uint8, int32) that the model delivers as an output stays a dequant
// of those integers for that output: the output is the model's integers read on their grid,
// which --output-type int8|uint8 can deliver as they are (a float constant has no grid). The
// operators that read it read the values computed at import, a constant of their own.
#include <algorithm>
#include <string>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

namespace {

// Whether `node` is a dequant of a constant of stored integers on a grid, read on that grid (the
// importer reads it on the output tensor's own parameters where it has any).
bool dequantises_stored_integers(const Graph& graph, const Record& node) {
  if (model_graph::op_of(node) != "dequant") return false;
  const Value* x = node.get("x");
  const Record* source = x != nullptr && x->is_text() ? graph.find_node(x->as_text()) : nullptr;
  if (source == nullptr || model_graph::op_of(*source) != "constant" || !has_quant_grid(*source) ||
      !keeps_grid_of(node, *source)) {
    return false;
  }
  const Value* stored = source->get("np_tensor");
  if (stored == nullptr || !stored->is_array()) return false;
  const DType type = stored->as_array().dtype();
  return type == dtypes::int8 || type == dtypes::uint8 || type == dtypes::int32;
}

}  // namespace

void TFLiteImporter::modify_to_constants() {
  // The records stay live while the walk adds the copies of computed values.
  for (auto& [name, rec] : nxgraph.nodes_with_data()) {
    if (model_graph::op_of(*rec) == "constant") continue;
    if (!rec->contains("np_tensor")) continue;
    if (std::find(output_names.begin(), output_names.end(), name) == output_names.end() ||
        !dequantises_stored_integers(nxgraph, *rec)) {
      turn_into_source(nxgraph, name, "constant", constant_keys());
      continue;
    }
    // The output keeps the dequant; its readers move to a constant of the computed values.
    if (nxgraph.out_degree(name) > 0) {
      const std::string values = model_graph::unique_node_name(nxgraph, name + "_values");
      Record computed = *rec;
      nxgraph.add_node(values, std::move(computed));
      turn_into_source(nxgraph, values, "constant", constant_keys());
      for (const auto& reader : nxgraph.successors(name)) {
        model_graph::repoint_operand_references(nxgraph.node(reader), name, values);
        nxgraph.add_edge(values, reader);
        nxgraph.remove_edge(name, reader);
      }
    }
    rec->erase("np_tensor");
  }
}

}  // namespace kestrova_qnf
