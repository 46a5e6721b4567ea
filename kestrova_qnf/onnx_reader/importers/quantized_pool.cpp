// QLinearAveragePool and QLinearGlobalAveragePool become "avg_pool" nodes with two-entry
// window lists, carrying the output's quantisation parameters; the input receives its own.
// An NCHW pool is "nchw" whatever its input carries (a layout source, as Conv is); a
// channels-last one works over axes 1 and 2 of its input as it stands, as the pooling layer
// does ("nhwc").
#include <fmt/format.h>

#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/spatial_window.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

// Inputs of both: X, its scale and zero point, the output's scale and zero point.
void add_qlinear_pool(ONNXImporter& reader, const onnx::NodeProto& node, PooledWindow pooled,
                      bool channels_last) {
  const std::string& x_name = input_name(node, 0);
  const DType x_type = operand(reader, node, 0).at("datatype").as_dtype();
  const QuantParams x_params = quant_params(reader, node, 1, 2, x_type);
  const QuantParams y_params = quant_params(reader, node, 3, 4, x_type);
  place_quant_params(add_pool_node(reader, node, "avg_pool", pooled.window, std::move(pooled.output_shape),
                                   channels_last ? "nhwc" : "nchw"),
                     y_params);
  read_operand_on_grid(reader, x_name, output_name(node, 0), x_params);
}

}  // namespace

void import_QLinearAveragePool(ONNXImporter& reader, const onnx::NodeProto& node) {
  if (attribute_int(node, "channels_last", 0) != 0) {
    throw ValueError(fmt::format("{}: a channels-last input is not supported", node_label(node)));
  }
  add_qlinear_pool(reader, node, windowed_pool(node, shape_of(operand(reader, node, 0)), true), false);
}

void import_QLinearGlobalAveragePool(ONNXImporter& reader, const onnx::NodeProto& node) {
  // The spatial axes: 1 and 2 of a channels-last input, else 2 and 3.
  const bool channels_last = attribute_int(node, "channels_last", 0) != 0;
  add_qlinear_pool(reader, node, global_pool(node, shape_of(operand(reader, node, 0)), channels_last ? 1 : 2),
                   channels_last);
}

}  // namespace kestrova_qnf::onnx_reader
