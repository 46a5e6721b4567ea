// CONV_2D and DEPTHWISE_CONV_2D become one "conv" node each, in NHWC form. A data operand
// that is a "space_to_batch" node (the front of a dilated convolution) is absorbed.
#include <fmt/format.h>

#include <string>

#include "kestrova_qnf/conversion_rules/weight_shapes.hpp"
#include "kestrova_qnf/tflite_reader/importers/spatial.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace spatial_ops;
using shape_ops::add_inner_node;

namespace {

// The fields that the two options tables share.
struct ConvOptions {
  std::int64_t padding = 0;
  std::int64_t stride_h = 1;
  std::int64_t stride_w = 1;
  std::int64_t dilation_h = 1;
  std::int64_t dilation_w = 1;
  std::int64_t activation = 0;
  std::int64_t depth_multiplier = 1;
};

template <class T>
ConvOptions read_options(const T& o) {
  ConvOptions c;
  c.padding = static_cast<std::int64_t>(o.padding());
  c.stride_h = o.stride_h();
  c.stride_w = o.stride_w();
  c.dilation_h = o.dilation_h_factor();
  c.dilation_w = o.dilation_w_factor();
  c.activation = static_cast<std::int64_t>(o.fused_activation_function());
  return c;
}

ConvOptions conv_options(const TFLiteImporter& reader, const ts::Operator& op, bool depthwise) {
  if (!depthwise) return read_options(reader.options<ts::Conv2DOptions>(op));
  const auto& o = reader.options<ts::DepthwiseConv2DOptions>(op);
  ConvOptions c = read_options(o);
  c.depth_multiplier = o.depth_multiplier();
  return c;
}

// groups of a depthwise convolution: output channels / depth multiplier, which must divide.
std::int64_t depthwise_groups(const TFLiteImporter& reader, const ts::Operator& op, std::int64_t out_channels,
                              std::int64_t multiplier, const IntList& in_shape) {
  if (multiplier < 1 || out_channels % multiplier != 0) {
    throw ValueError(reader.describe(op) + ": its depth multiplier " + std::to_string(multiplier) +
                     " does not give its output channels " + std::to_string(out_channels) +
                     " from the input channels " + std::to_string(dim(in_shape, 3, "input shape")) +
                     " (a depth multiplier is at least 1 and divides the output channels)");
  }
  return out_channels / multiplier;
}

// A CONV_2D whose filter [out, h, w, in / groups] takes a part of the input's channels is a
// grouped convolution, as TFLite's kernel reads it (groups = input channels / filter input
// channels, which must divide the input channels, and the groups the output channels). The
// converter takes a grouped convolution only as a DEPTHWISE_CONV_2D: refused naming the
// operator and the groups. Other counts that disagree are left to check_layer_channels (the
// model file is inconsistent).
void refuse_grouped_conv(const TFLiteImporter& reader, const ts::Operator& op, const IntList& filter_shape,
                         const IntList& in_shape) {
  const std::int64_t channels = dim(in_shape, 3, "input shape");
  const std::int64_t per_group = dim(filter_shape, 3, "filter shape");
  const std::int64_t out_channels = dim(filter_shape, 0, "filter shape");
  if (channels < 1 || per_group < 1 || per_group >= channels || channels % per_group != 0) return;
  const std::int64_t groups = channels / per_group;
  if (out_channels % groups != 0) return;
  throw ValueError(fmt::format(
      "{}: a grouped convolution of {} groups (its filter takes {} of the input's {} channels in each) does not "
      "convert; the converter takes grouped convolutions only where they are depthwise (DEPTHWISE_CONV_2D)",
      reader.describe(op), groups, per_group, channels));
}

// A depthwise convolution of a single input channel has groups 1, so later stages read its
// filter as a plain conv filter. Its TFLite layout [1, h, w, out] is turned into the plain
// layout [out, h, w, 1] in a constant of its own, which the reader's filter pass then lays
// out like any other conv filter. Returns the name of the filter the conv is to read.
std::string plain_filter(TFLiteImporter& reader, const OutputTensor& out,
                         const std::string& filter) {
  const Record& rec = reader.nxgraph.node(filter);
  if (!TFLiteImporter::is_constant(rec)) return filter;  // the filter pass warns about it
  const NdArray array = transpose(reader.constant_value(filter), {3, 1, 2, 0});
  const std::string name = reader.unique_name(out.name + "_ks_conv_filter");
  Record keys{{"op", "constant"},
              {"datatype", rec.at("datatype")},
              {"output_shape", IntList(array.shape())},
              {"np_tensor", array}};
  // The filter's axes 0 and 3 trade places.
  model_graph::copy_quant_keys(rec, keys, [](std::int64_t axis) -> std::int64_t {
    return axis == 3 ? 0 : axis == 0 ? 3 : axis;
  });
  reader.nxgraph.add_node(name, keys);
  return name;
}

}  // namespace

void import_CONV(TFLiteImporter& reader, const ts::Operator& op, bool depthwise) {
  const OutputTensor out = reader.output_tensor(op);
  const std::string& data = reader.input_name(op, 0);
  const Record& data_rec = reader.nxgraph.node(data);
  const bool absorbing = data_rec.at("op") == Value("space_to_batch");
  const std::string input = absorbing ? data_rec.at("input").as_text() : data;
  const IntList in_shape = output_shape_of(data_rec);
  std::string filter = reader.input_name(op, 1);
  const IntList filter_shape = output_shape_of(reader.nxgraph.node(filter));
  // A convolution without bias (index -1, or no third input) gets no bias key: the driver
  // gives it a zero bias later.
  const std::optional<std::string> bias = optional_input(reader, op, 2);
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);

  const std::int64_t out_channels = dim(filter_shape, depthwise ? 3 : 0, "filter shape");
  const ConvOptions o = conv_options(reader, op, depthwise);
  const std::string activation = reader.fused_activation(op, o.activation);
  const std::int64_t groups =
      depthwise ? depthwise_groups(reader, op, out_channels, o.depth_multiplier, in_shape) : 1;
  const std::int64_t filter_h = dim(filter_shape, 1, "filter shape");
  const std::int64_t filter_w = dim(filter_shape, 2, "filter shape");
  const AbsorbedWindow absorbed =
      absorbing ? absorbed_window(reader, op, out.index, data_rec, filter_h, filter_w, o.stride_h, o.stride_w,
                                  o.padding == 0)
                : AbsorbedWindow{sliding_window(in_shape, filter_h, filter_w, o.stride_h, o.stride_w, o.dilation_h,
                                                o.dilation_w, o.padding == 0),
                                 std::nullopt};
  const Window& w = absorbed.window;
  check_window_amounts(reader, op, w.head, w.tail);
  // A VALID window larger than the input (its taps spread by the dilation) has no position
  // inside it.
  for (const auto& [extent, out_extent] : {std::pair{in_shape[1], w.out_h}, std::pair{in_shape[2], w.out_w}}) {
    if (!absorbing && o.padding != 0 && extent >= 0 && out_extent < 1) {
      throw ValueError(fmt::format("{}: its {}x{} VALID window, dilated by {} x {}, is larger than its {}x{} input",
                                   reader.describe(op), filter_h, filter_w, o.dilation_h, o.dilation_w, in_shape[1],
                                   in_shape[2]));
    }
  }
  if (!depthwise) refuse_grouped_conv(reader, op, filter_shape, in_shape);
  // The filter is [output channels, height, width, input channels]; a depthwise one is
  // [1, height, width, output channels], one input channel per group.
  weight_shapes::check_layer_channels(
      {.op = depthwise ? "DEPTHWISE_CONV_2D" : "CONV_2D",
       .node = out.name,
       .weights_out = out_channels,
       .weights_in = dim(filter_shape, depthwise ? 0 : 3, "filter shape"),
       .groups = groups,
       .data_in = dim(in_shape, 3, "input shape"),
       .bias = bias ? std::optional<Shape>(output_shape_of(reader.nxgraph.node(*bias)))
                     : std::nullopt});

  const IntList out_shape{dim(in_shape, 0, "input shape"), w.out_h, w.out_w, out_channels};

  if (depthwise && groups == 1 && out_channels != 1) filter = plain_filter(reader, out, filter);
  Record keys{{"op", "conv"}, {"input", input}, {"filter", filter}};
  std::vector<std::string> operands{input, filter};
  if (bias) {
    keys.set("bias", *bias);
    operands.push_back(*bias);
  }
  keys.update(Record{{"dilation", w.dilation},
                     {"stride", w.stride},
                     {"head", w.head},
                     {"tail", w.tail},
                     {"groups", groups},
                     {"activation", activation},
                     {"datatype", datatype},
                     {"format", "nhwc"},
                     {"output_shape", out_shape}});
  if (absorbed.kept) {
    // Crops that cut into the dilated convolution's result: the convolution under a name of
    // its own, and a slice of the part kept under the output's name (on the output's grid).
    const auto& kept = *absorbed.kept;
    const std::string whole = reader.unique_name(out.name + "_ks_uncropped");
    add_inner_node(reader, whole, keys, operands, *out.tensor);
    reader.add_output_node(out,
                           Record{{"op", "slice"},
                                  {"input", whole},
                                  {"axes", IntList{1, 2}},
                                  {"begin", IntList{kept[0], kept[2]}},
                                  {"end", IntList{kept[1], kept[3]}},
                                  {"datatype", datatype},
                                  {"output_shape", IntList{out_shape[0], kept[1] - kept[0], kept[3] - kept[2],
                                                           out_channels}}},
                           {whole});
  } else {
    reader.add_output_node(out, keys, operands);
  }

  report_constant_data(reader, op, data_rec);
  if (absorbing) drop_absorbed(reader, op, data);
}

void import_CONV_2D(TFLiteImporter& reader, const ts::Operator& op) {
  import_CONV(reader, op, false);
}

void import_DEPTHWISE_CONV_2D(TFLiteImporter& reader, const ts::Operator& op) {
  import_CONV(reader, op, true);
}

}  // namespace kestrova_qnf::tflite_reader
