// TRANSPOSE_CONV becomes one "transpose_conv" node. The operator lists its operands as
// output shape (0), filter (1), data (2) and an optional bias (3).
#include "kestrova_qnf/conversion_rules/weight_shapes.hpp"
#include "kestrova_qnf/conversion_rules/window.hpp"
#include "kestrova_qnf/tflite_reader/importers/spatial.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace spatial_ops;

void import_TRANSPOSE_CONV(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  const std::string& data = reader.input_name(op, 2);
  const Record& data_rec = reader.nxgraph.node(data);
  const std::string& filter = reader.input_name(op, 1);
  const Record& filter_rec = reader.nxgraph.node(filter);
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  const Record& shape_rec = reader.input_node(op, 0);
  const std::optional<std::string> bias = optional_input(reader, op, 3);

  IntList out_shape;
  const bool computed_shape = !TFLiteImporter::is_constant(shape_rec);
  if (!computed_shape) {
    out_shape = shape_rec.at("np_tensor").as_array().to_ints();
  } else {
    out_shape = reader.recorded_output_shape(op, out);
  }
  if (out_shape.size() != 4) {
    throw ValueError("TRANSPOSE_CONV '" + out.name + "': the output shape " +
                     shape_ops::shape_text(out_shape) + " does not have the four NHWC entries");
  }

  // The filter is [output channels, height, width, input channels]: the recorded output
  // channels, the bias and the data's channels must agree with it.
  const IntList filter_shape = output_shape_of(filter_rec);
  const IntList data_shape = output_shape_of(data_rec);
  weight_shapes::check_layer_channels(
      {.op = "TRANSPOSE_CONV",
       .node = out.name,
       .weights_out = dim(filter_shape, 0, "filter shape"),
       .weights_in = dim(filter_shape, 3, "filter shape"),
       .data_in = dim(data_shape, 3, "input shape"),
       .bias = bias ? std::optional<Shape>(output_shape_of(reader.nxgraph.node(*bias)))
                     : std::nullopt,
       .recorded_out = out_shape[3]});

  const auto& o = reader.options<ts::TransposeConvOptions>(op);
  // Newer models fuse an activation into the operator; older ones hold NONE (0) here.
  const std::string activation =
      reader.fused_activation(op, static_cast<std::int64_t>(o.fused_activation_function()));
  const std::int64_t stride[2] = {o.stride_h(), o.stride_w()};
  const bool same = static_cast<std::int64_t>(o.padding()) == 0;
  std::int64_t head[2] = {0, 0};
  std::int64_t tail[2] = {0, 0};
  // head is what the operator crops from the start of the full result (stride * (in - 1) +
  // kernel), tail what it crops from the end, so that the two give the output extent. With
  // SAME the operator crops the smaller half of the padding that a SAME convolution from the
  // output back to the input would take, and never a negative amount, at the start; with
  // VALID nothing at the start. The rest goes to the end: negative where the output is
  // larger than the full result (the output padding TensorFlow allows), those entries
  // holding the bias alone.
  for (int i = 0; i < 2; ++i) {
    const std::int64_t k = dim(filter_shape, i + 1, "filter shape");
    const std::int64_t in = dim(data_shape, i + 1, "input shape");
    const std::int64_t o_extent = dim(out_shape, i + 1, "output shape");
    // The stride is at least 1: reading the options table refused any other.
    if (k < 1 || in < 1 || o_extent < 1) {
      throw ValueError("TRANSPOSE_CONV '" + out.name + "': kernel, input and output extents must be positive");
    }
    if (computed_shape) {
      // The recorded extent must be one the convolution from the output back to the input
      // maps onto the input's extent.
      const std::int64_t back = same ? (o_extent + stride[i] - 1) / stride[i]
                                     : (o_extent >= k ? (o_extent - k) / stride[i] + 1 : 0);
      if (back != in) {
        throw ValueError(reader.describe(op) + ": the output shape the model records, " +
                         shape_ops::shape_text(out_shape) + ", does not belong to the input " +
                         shape_ops::shape_text(data_shape) + " (its " + (i == 0 ? "height" : "width") + " " +
                         std::to_string(o_extent) + " gives " + std::to_string(back) + " under " +
                         (same ? "SAME" : "VALID") + " padding with stride " +
                         std::to_string(stride[i]) + " and kernel " + std::to_string(k) + ")");
      }
    }
    head[i] = same ? window_axis(o_extent, k, stride[i], 1, true, "TFLite").head : 0;
    tail[i] = sub(sub(add(mul(stride[i], sub(in, 1)), k), o_extent), head[i]);
  }
  if (computed_shape) {
    if (out_shape[0] != dim(data_shape, 0, "input shape")) {
      throw ValueError(reader.describe(op) + ": the output shape the model records, " +
                       shape_ops::shape_text(out_shape) + ", has another batch than the input " +
                       shape_ops::shape_text(data_shape));
    }
    reader.warn_calc(op, out_shape,
                     "its output-shape operand '" + reader.input_name(op, 0) +
                         "' is computed by the model; batch, channels, height and width agree "
                         "with the input, the filter and the padding");
  }

  check_window_amounts(reader, op, nhwc(head[0], head[1], 0), nhwc(tail[0], tail[1], 0));
  Record keys{{"op", "transpose_conv"},
              {"input", data},
              {"filter", filter},
              {"dilation", nhwc(1, 1, 1)},
              {"stride", nhwc(stride[0], stride[1], 1)},
              {"head", nhwc(head[0], head[1], 0)},
              {"tail", nhwc(tail[0], tail[1], 0)},
              {"activation", activation},
              {"datatype", datatype},
              {"format", "nhwc"},
              {"output_shape", out_shape}};
  std::vector<std::string> operands{data, filter};
  if (bias) {
    keys.set("bias", *bias);
    operands.push_back(*bias);
  }
  reader.add_output_node(out, keys, operands);
  report_constant_data(reader, op, data_rec);
}

}  // namespace kestrova_qnf::tflite_reader
