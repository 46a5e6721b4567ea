// QLinearConv becomes a "conv" node in NCHW form carrying the output's quantisation
// parameters; its input and filter receive theirs, and its bias the product of the input
// and filter scales, on a copy of its own when another node already reads that bias.
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"

namespace kestrova_qnf::onnx_reader {

// Inputs: x, its scale and zero point, w, its scale and zero point, the output's scale and
// zero point, and optionally the bias B.
void import_QLinearConv(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const std::string& w_name = input_name(node, 3);
  const bool has_bias = has_input(node, 8);
  add_forward_conv(reader, node, "QLinearConv", 3, 8);
  const Record& w = operand(reader, node, 3);
  const DType x_type = operand(reader, node, 0).at("datatype").as_dtype();
  const QuantParams x_params = quant_params(reader, node, 1, 2, x_type);
  // One filter scale for all output channels, or one per output channel (axis 0).
  const QuantParams w_params =
      quant_params(reader, node, 4, 5, w.at("datatype").as_dtype(), shape_of(w)[0], 0);
  const QuantParams y_params = quant_params(reader, node, 6, 7, x_type);
  place_quant_params(reader.nxgraph.node(name), y_params);

  if (has_bias) {
    const std::string bias =
        quantised_bias(reader, input_name(node, 8), x_params.scale, w_params.scale);
    reader.nxgraph.node(name).set("bias", bias);
    reader.nxgraph.add_edge(bias, name);
  }
  read_operand_on_grid(reader, x_name, name, x_params);
  read_operand_on_grid(reader, w_name, name, w_params);
}

}  // namespace kestrova_qnf::onnx_reader
