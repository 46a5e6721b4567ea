// Quantisation parameters of the quantize and dequantize nodes that stayed in the graph.
// - A channel axis of 1 becomes 0 when the parameters are per-tensor (one scale), where the
//   axis means nothing and the runtime takes 0. Per-channel parameters keep their axis 1:
//   that is where their channels are, whether the model gave the axis or left the default.
// - A dequantize node reads its input on the grid the input is stored on (the written
//   dequant layer gives the real values of its operand). Precondition of each form: the
//   input's grid is the dequantize node's own.
//   - An input without a scale or a zero point of its own (typically a constant holding
//     quantised values) takes the dequantize node's parameters.
//   - A constant already on another grid (one initializer read by dequantize nodes of two
//     grids) is read through a copy of it on the dequantize node's grid.
//   - A computed input on another grid (a QuantizeLinear followed by a DequantizeLinear of
//     other parameters) is a ValueError naming both nodes and both grids: the file would
//     read the integers on the quantize node's grid.
#include <fmt/format.h>

#include <string>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/cleanup_helpers.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/fold_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

using model_graph::op_of;

namespace {

void settle_axis(Record& node) {
  Value& axis = node.at("quant_axis");
  if (!axis.is_number() || axis.to_int() != 1) return;
  const Value* scale = node.get("quant_scale");
  if (scale == nullptr || onnx_cleanup::scale_count(*scale) <= 1) axis = Value(0);
}

}  // namespace

void ONNXImporter::clean_quant_dequant() {
  Graph& g = nxgraph;
  for (auto& [name, node] : g.nodes_with_data()) {
    if (op_of(*node) != "dequant") continue;
    const std::string source_name = node->at("x").as_text();
    Record& source = g.node(source_name);
    settle_axis(*node);
    if (!has_quant_grid(source)) {
      model_graph::copy_quant_keys(
          *node, source, {.rule = model_graph::QuantKeyRule::kRequired, .node = name});
      continue;
    }
    // Precondition of reading the input as it is: it is stored on the dequantize node's grid.
    if (same_quant_grid(source, *node)) continue;
    if (op_of(source) == "constant") {
      const std::string copy = onnx_cleanup::constant_on_grid(g, source_name, name);
      node->set("x", copy);
      g.remove_edge(source_name, name);
      g.add_edge(copy, name);
      continue;
    }
    throw ValueError(fmt::format(
        "DequantizeLinear '{}' reads '{}' (a {} node stored on {}) on another grid ({}); the "
        "converter reads a quantised tensor only on the grid it is stored on",
        name, source_name, op_of(source), quant_grid_text(source), quant_grid_text(*node)));
  }
  for (auto& [name, node] : g.nodes_with_data()) {
    if (op_of(*node) == "quant") settle_axis(*node);
  }
}

}  // namespace kestrova_qnf
