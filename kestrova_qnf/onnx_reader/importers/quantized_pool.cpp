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
void add_qlinear_pool(ONNXImporter& reader, const onnx::NodeProto& node, const Window& window,
                      IntList output_shape, bool channels_last) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = operand(reader, node, 0);
  const DType x_type = x.at("datatype").as_dtype();
  const QuantParams x_params = quant_params(reader, node, 1, 2, x_type);
  Record keys{{"op", "avg_pool"},
              {"input", x_name},
              {"size", window.size},
              {"stride", window.stride},
              {"head", window.head},
              {"tail", window.tail},
              {"datatype", x_type},
              {"format", channels_last ? "nhwc" : "nchw"},
              {"output_shape", std::move(output_shape)}};
  place_quant_params(keys, quant_params(reader, node, 3, 4, x_type));
  model_graph::add_node_with_operands(reader.nxgraph, name, keys, {x_name});
  place_quant_params(reader.nxgraph.node(x_name), x_params);
}

}  // namespace

void import_QLinearAveragePool(ONNXImporter& reader, const onnx::NodeProto& node) {
  if (attribute_int(node, "channels_last", 0) != 0) {
    throw ValueError(fmt::format("{}: a channels-last input is not supported", node_label(node)));
  }
  const IntList& in_shape = shape_of(operand(reader, node, 0));
  IntList extents;
  const Window window = pool_window(node, in_shape, true, extents);
  IntList output_shape = in_shape;
  output_shape[2] = extents[0];
  output_shape[3] = extents[1];
  add_qlinear_pool(reader, node, window, std::move(output_shape), false);
}

void import_QLinearGlobalAveragePool(ONNXImporter& reader, const onnx::NodeProto& node) {
  const IntList& in_shape = shape_of(operand(reader, node, 0));
  spatial_extents(node, in_shape, "input");
  // The spatial axes: 1 and 2 of a channels-last input, else 2 and 3.
  const bool channels_last = attribute_int(node, "channels_last", 0) != 0;
  const std::size_t first = channels_last ? 1 : 2;
  Window window;
  window.size = {in_shape[first], in_shape[first + 1]};
  IntList output_shape = in_shape;
  output_shape[first] = 1;
  output_shape[first + 1] = 1;
  add_qlinear_pool(reader, node, window, std::move(output_shape), channels_last);
}

}  // namespace kestrova_qnf::onnx_reader
