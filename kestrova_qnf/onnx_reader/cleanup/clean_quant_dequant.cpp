// Quantisation parameters of the quantize and dequantize nodes that stayed in the graph.
// - A channel axis of 1 becomes 0 when the parameters are per-tensor (one scale), where the
//   axis means nothing and the runtime takes 0. Per-channel parameters keep their axis 1:
//   that is where their channels are, whether the model gave the axis or left the default.
// - The source of a dequantize node that lacks a scale or a zero point of its own (typically
//   a constant holding quantised values) takes the dequantize node's parameters; the first
//   dequantize node in node order wins.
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
  for (auto& [name, node] : nxgraph.nodes_with_data()) {
    if (op_of(*node) != "dequant") continue;
    Record& source = nxgraph.node(node->at("x").as_text());
    settle_axis(*node);
    if (source.contains("quant_scale") && source.contains("zero_point")) continue;
    source.set("quant_scale", node->at("quant_scale"));
    source.set("zero_point", node->at("zero_point"));
    source.set("quant_axis", node->at("quant_axis"));
  }
  for (auto& [name, node] : nxgraph.nodes_with_data()) {
    if (op_of(*node) == "quant") settle_axis(*node);
  }
}

}  // namespace kestrova_qnf
