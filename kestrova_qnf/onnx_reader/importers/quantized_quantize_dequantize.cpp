// QuantizeLinear and DequantizeLinear become "quant" and "dequant" nodes carrying the scale
// and zero point of their constant inputs.
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

void import_quantization(ONNXImporter& reader, const onnx::NodeProto& node, bool quantize) {
  const std::string& name = output_name(node, 0);
  // The result has the operand's rank in the model (a scalar's is 0).
  const std::string x_name = operand_at_model_rank(reader, input_name(node, 0));
  const Record& x = reader.nxgraph.node(x_name);
  const Record& scale = operand(reader, node, 1);
  const IntList shape = shape_of(x);
  // Without a zero point ONNX takes 0: uint8 for a quantize (the output's type), int32 here
  // for a dequantize.
  NdArray zero_point = NdArray::zeros(quantize ? dtypes::uint8 : dtypes::int32, {1});
  DType datatype = quantize ? dtypes::uint8 : dtypes::float32;
  const bool has_zero_point = has_input(node, 2);
  if (has_zero_point) {
    const Record& zp = operand(reader, node, 2);
    if (!zp.contains("np_tensor")) {
      throw ValueError(ONNXImporter::fill("Cannot retrieve zero point for node %s.", name));
    }
    zero_point = zp.at("np_tensor").as_array();
    if (quantize) datatype = zp.at("datatype").as_dtype();
  }
  if (!scale.contains("np_tensor")) {
    throw ValueError(ONNXImporter::fill("Cannot retrieve scale for node %s.", name));
  }
  const NdArray& scale_values = scale.at("np_tensor").as_array();
  // The channel axis counts the model's shape (the node walk numbers it in the held shape of a
  // tensor held as four). A per-tensor scale ignores it, so the default 1
  // need not name a dimension there; one scale per channel needs an axis within the shape,
  // whose extent is the number of scales.
  std::int64_t axis = attribute_int(node, "axis", 1);
  const auto rank = static_cast<std::int64_t>(shape.size());
  std::int64_t channels = 1;
  if (axis < 0 || scale_values.size() != 1) {
    axis = normalized_axis(node, axis, rank);
    if (scale_values.size() != 1) channels = shape[static_cast<std::size_t>(axis)];
  }
  check_quant_lengths(node, 1, scale_values, 2, has_zero_point ? &zero_point : nullptr, channels);

  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", quantize ? "quant" : "dequant"},
                                             {"x", x_name},
                                             {"quant_scale", scale.at("np_tensor")},
                                             {"zero_point", zero_point},
                                             {"quant_axis", axis},
                                             {"datatype", datatype},
                                             {"format", x.at("format")},
                                             {"output_shape", shape}},
                                      {x_name});
}

}  // namespace

void import_QuantizeLinear(ONNXImporter& reader, const onnx::NodeProto& node) {
  import_quantization(reader, node, true);
}

void import_DequantizeLinear(ONNXImporter& reader, const onnx::NodeProto& node) {
  import_quantization(reader, node, false);
}

}  // namespace kestrova_qnf::onnx_reader
