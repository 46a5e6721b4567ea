// QLinearConv becomes a "conv" node in NCHW form carrying the output's quantisation
// parameters; its input and filter receive theirs, and its bias the product of the input
// and filter scales, on a copy of its own when another node already reads that bias.
#include <fmt/format.h>

#include "kestrova_qnf/conversion_rules/weight_shapes.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/spatial_window.hpp"

namespace kestrova_qnf::onnx_reader {

// Inputs: x, its scale and zero point, w, its scale and zero point, the output's scale and
// zero point, and optionally the bias B.
void import_QLinearConv(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const std::string& w_name = input_name(node, 3);
  const Record& x = operand(reader, node, 0);
  const Record& w = operand(reader, node, 3);
  const IntList& x_shape = shape_of(x);
  const IntList& w_shape = shape_of(w);
  const std::int64_t groups = attribute_int(node, "group", 1);
  if (groups < 1) {
    throw ValueError(
        fmt::format("{}: \"group\" is {}; it must be at least 1", node_label(node), groups));
  }
  IntList extents;
  const Window window = conv_window(node, x_shape, w_shape, extents);
  const bool has_bias = has_input(node, 8);
  std::optional<Shape> bias_shape;
  if (has_bias) bias_shape = operand(reader, node, 8).at("output_shape").as_int_list();
  weight_shapes::check_layer_channels({.op = "QLinearConv",
                                       .node = name,
                                       .weights_out = w_shape[0],
                                       .weights_in = w_shape[1],
                                       .groups = groups,
                                       .data_in = x_shape[1],
                                       .bias = bias_shape});
  const DType x_type = x.at("datatype").as_dtype();
  const QuantParams x_params = quant_params(reader, node, 1, 2, x_type);
  // One filter scale for all output channels, or one per output channel (axis 0).
  const QuantParams w_params =
      quant_params(reader, node, 4, 5, w.at("datatype").as_dtype(), w_shape[0], 0);
  const QuantParams y_params = quant_params(reader, node, 6, 7, x_type);

  Record keys{{"op", "conv"},
              {"input", x_name},
              {"filter", w_name},
              {"dilation", window.dilation},
              {"stride", window.stride},
              {"head", window.head},
              {"tail", window.tail},
              {"groups", groups},
              {"datatype", x_type},
              {"format", "nchw"},
              {"output_shape", IntList{x_shape[0], w_shape[0], extents[0], extents[1]}}};
  place_quant_params(keys, y_params);
  Record& conv = model_graph::add_node_with_operands(reader.nxgraph, name, keys, {x_name, w_name});

  if (has_bias) {
    std::string bias = input_name(node, 8);
    // A bias that another node reads already gets a copy of its own for this conv, since
    // its quantisation parameters are this conv's.
    if (reader.nxgraph.out_degree(bias) > 0) {
      const std::string copy =
          model_graph::unique_node_name(reader.nxgraph, bias, reader.model_tensor_names());
      const Record source = reader.nxgraph.node(bias);
      reader.nxgraph.add_node(copy, source);
      bias = copy;
    }
    conv.set("bias", bias);
    reader.nxgraph.add_edge(bias, name);
    Record& b = reader.nxgraph.node(bias);
    const NdArray scale = multiply(x_params.scale, w_params.scale);
    b.set("quant_scale", scale);
    b.set("zero_point", NdArray::zeros(b.at("datatype").as_dtype(), {scale.size()}));
    b.set("quant_axis", 0);
  }
  place_quant_params(reader.nxgraph.node(x_name), x_params);
  place_quant_params(reader.nxgraph.node(w_name), w_params);
}

}  // namespace kestrova_qnf::onnx_reader
