// Conv and ConvTranspose: one "conv" or "transpose_conv" node in NCHW form, its filter left
// in ONNX order (a grouped or dilated ConvTranspose reads an expanded copy of its filter).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/conversion_rules/weight_shapes.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/importers/spatial_window.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

constexpr const char* kTransposed = "The window of an ONNX ConvTranspose";

std::int64_t groups_of(const onnx::NodeProto& node) {
  const std::int64_t groups = attribute_int(node, "group", 1);
  if (groups < 1) {
    throw ValueError(
        fmt::format("{}: \"group\" is {}; it must be at least 1", node_label(node), groups));
  }
  return groups;
}

// Adds the node with its edges from input, filter and, when given, bias.
void add_conv_node(ONNXImporter& reader, const std::string& name, std::string_view op,
                   const onnx::NodeProto& node, const Window& w, std::int64_t groups,
                   const Value& datatype, IntList output_shape, const Record* bias,
                   const std::string& filter) {
  const std::string& input = input_name(node, 0);
  Graph& g = reader.nxgraph;
  model_graph::add_node_with_operands(g, name,
                                      Record{{"op", op},
                                             {"input", input},
                                             {"filter", filter},
                                             {"dilation", w.dilation},
                                             {"stride", w.stride},
                                             {"head", w.head},
                                             {"tail", w.tail},
                                             {"groups", groups},
                                             {"datatype", datatype},
                                             {"format", "nchw"},
                                             {"output_shape", std::move(output_shape)}},
                                      {input, filter});
  if (bias) {
    g.node(name).set("bias", input_name(node, 2));
    g.add_edge(input_name(node, 2), name);
  }
}

std::optional<Shape> bias_shape(const Record* bias) {
  return bias ? std::optional<Shape>(shape_of(*bias)) : std::nullopt;
}

// A grouped or dilated transposed convolution as the plain one that computes the same: the
// filter [in, out / groups, kh, kw] becomes [in, out, (kh - 1) * dh + 1, (kw - 1) * dw + 1],
// zero between the taps of a dilated kernel and outside each input channel's group, which
// the deconv2d layer (no groups, no dilation) computes exactly. Only a float32 constant
// filter can be laid out so. The new constant is the node's own and is named after it: two
// ConvTransposes that share a filter each read their own, whichever comes first.
std::string expanded_transposed_filter(ONNXImporter& reader, const onnx::NodeProto& node,
                                       const Record& filter, std::int64_t groups,
                                       const IntList& dilation) {
  const std::string& filter_name = input_name(node, 1);
  const Value* payload = filter.get("np_tensor");
  if (payload == nullptr || filter.contains("base_shape") ||
      payload->as_array().dtype() != dtypes::float32) {
    throw ValueError(fmt::format(
        "{}: with \"group\" {} and \"dilations\" [{}], its filter '{}' must be a float32 "
        "constant, which the converter lays out as the plain transposed convolution that "
        "computes the same (the layer has neither groups nor dilation)",
        node_label(node), groups, fmt::join(dilation, ", "), filter_name));
  }
  const NdArray& w = payload->as_array();
  const Shape& s = w.shape();  // [in, out / groups, kh, kw]
  const std::int64_t in = s[0], per_group = s[1], kh = s[2], kw = s[3];
  if (in % groups != 0) {
    throw ValueError(fmt::format("{}: its {} input channels do not split into {} groups",
                                 node_label(node), in, groups));
  }
  const std::int64_t out = checked_mul(per_group, groups, kTransposed);
  const std::int64_t eh = dilated_extent(kh, dilation[0]), ew = dilated_extent(kw, dilation[1]);
  NdArray e = NdArray::zeros(dtypes::float32, {in, out, eh, ew});
  const float* src = w.data<float>();
  float* dst = e.data<float>();
  const std::int64_t in_per_group = in / groups;
  for (std::int64_t ci = 0; ci < in; ++ci) {
    const std::int64_t first = (ci / in_per_group) * per_group;
    for (std::int64_t j = 0; j < per_group; ++j) {
      for (std::int64_t a = 0; a < kh; ++a) {
        for (std::int64_t b = 0; b < kw; ++b) {
          dst[((ci * out + first + j) * eh + a * dilation[0]) * ew + b * dilation[1]] =
              src[((ci * per_group + j) * kh + a) * kw + b];
        }
      }
    }
  }
  const std::string name = model_graph::unique_node_name(
      reader.nxgraph, output_name(node, 0) + "_ks_expanded_filter", reader.model_tensor_names());
  add_constant(reader, name, e);
  return name;
}

}  // namespace

Record& add_forward_conv(ONNXImporter& reader, const onnx::NodeProto& node, std::string_view op_label,
                         int filter_at, int bias_at) {
  const std::string& name = output_name(node, 0);
  const Record& input = operand(reader, node, 0);
  const Record& filter = operand(reader, node, filter_at);
  const Record* bias = optional_operand(reader, node, bias_at);
  const IntList& in_shape = shape_of(input);
  const IntList& filter_shape = shape_of(filter);

  IntList out;
  const Window w = conv_window(node, in_shape, filter_shape, out);
  const std::int64_t groups = groups_of(node);
  weight_shapes::check_layer_channels({.op = op_label,
                                       .node = name,
                                       .weights_out = filter_shape[0],
                                       .weights_in = filter_shape[1],
                                       .groups = groups,
                                       .data_in = in_shape[1],
                                       .bias = bias_shape(bias)});
  add_conv_node(reader, name, "conv", node, w, groups, input.at("datatype"),
                {in_shape[0], filter_shape[0], out[0], out[1]}, nullptr, input_name(node, filter_at));
  return reader.nxgraph.node(name);
}

void import_Conv(ONNXImporter& reader, const onnx::NodeProto& node) {
  Record& conv = add_forward_conv(reader, node, "Conv", 1, 2);
  if (has_input(node, 2)) {
    conv.set("bias", input_name(node, 2));
    reader.nxgraph.add_edge(input_name(node, 2), output_name(node, 0));
  }
}

// The output extent follows ONNX: stride * (in - 1) + output_padding + kernel - head - tail,
// with the pads given, made by automatic padding for an output of in * stride, or made for
// the "output_shape" attribute. The node has no output padding of its own: it is taken
// off the tail (the extra rows and columns come after the data), which must stay at least 0.
// The output channels are the filter's second dimension times the groups.
void import_ConvTranspose(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const Record& input = operand(reader, node, 0);
  const Record& filter = operand(reader, node, 1);
  const Record* bias = optional_operand(reader, node, 2);
  const IntList& in_shape = shape_of(input);
  const IntList& filter_shape = shape_of(filter);
  const Value datatype = input.at("datatype");

  Window w = read_window(node, WindowKind::convolution);
  const IntList in = spatial_extents(node, in_shape, "input");
  const IntList kernel = spatial_extents(node, filter_shape, "filter");
  const std::int64_t groups = groups_of(node);
  const IntList output_padding = attribute_ints(node, "output_padding", {0, 0});
  const std::optional<IntList> given_shape = attribute_ints(node, "output_shape");
  if (given_shape && given_shape->size() != 2 && given_shape->size() != 4) {
    throw ValueError(
        fmt::format("{}: \"output_shape\" has {} entries; it takes the height and "
                    "width, or the whole NCHW shape",
                    node_label(node), given_shape->size()));
  }
  const auto add = [](std::int64_t a, std::int64_t b) { return checked_add(a, b, kTransposed); };
  const auto mul = [](std::int64_t a, std::int64_t b) { return checked_mul(a, b, kTransposed); };

  IntList out(2);
  for (std::size_t a = 0; a < 2; ++a) {
    if (kernel[a] < 1 || output_padding[a] < 0) {
      throw ValueError(
          fmt::format("{}: kernel extent {} and output padding {} describe no "
                      "window",
                      node_label(node), kernel[a], output_padding[a]));
    }
    const std::int64_t k = dilated_extent(kernel[a], w.dilation[a]);
    const bool known = in[a] >= 0;
    // Everything but the pads: the extent of the whole transposed result, plus the padding.
    const std::int64_t full =
        known ? add(add(mul(w.stride[a], add(in[a], -1)), output_padding[a]), k) : -1;
    if (given_shape || same_padding(w.auto_pad)) {
      if (!known) {
        throw ValueError(
            fmt::format("{}: padding for a requested output extent needs a known "
                        "input extent",
                        node_label(node)));
      }
      const std::int64_t target =
          given_shape ? (*given_shape)[given_shape->size() - 2 + a] : mul(in[a], w.stride[a]);
      const std::int64_t total = add(full, -target);
      if (total < 0) {
        throw ValueError(fmt::format("{}: an output extent of {} would need padding of {}",
                                     node_label(node), target, total));
      }
      // The odd unit goes after the data under SAME_UPPER, before it otherwise.
      const std::int64_t half = total / 2;
      const bool upper = w.auto_pad == "SAME_UPPER";
      w.head[a] = upper ? half : total - half;
      w.tail[a] = upper ? total - half : half;
    }
    w.tail[a] = add(w.tail[a], -output_padding[a]);
    if (w.tail[a] < 0) {
      throw ValueError(
          fmt::format("{}: an output padding of {} exceeds the padding after the "
                      "data ({}), which the layer cannot express",
                      node_label(node), output_padding[a], w.tail[a] + output_padding[a]));
    }
    out[a] = known ? add(full, -add(add(w.head[a], w.tail[a]), output_padding[a])) : -1;
    if (known && out[a] < 1) {
      throw ValueError(
          fmt::format("{}: the pads leave an output extent of {}", node_label(node), out[a]));
    }
  }
  const std::int64_t channels = mul(filter_shape[1], groups);
  weight_shapes::check_layer_channels(
      {.op = "ConvTranspose",
       .node = name,
       .weights_out = channels,
       .weights_in = filter_shape[0],
       .data_in = in_shape[1],
       .bias = bias_shape(bias),
       .recorded_out = given_shape && given_shape->size() == 4 ? (*given_shape)[1] : -1});
  std::string filter_name = input_name(node, 1);
  if (groups != 1 || w.dilation != IntList{1, 1}) {
    filter_name = expanded_transposed_filter(reader, node, filter, groups, w.dilation);
    w.dilation = {1, 1};
  }
  add_conv_node(reader, name, "transpose_conv", node, w, 1, datatype,
                {in_shape[0], channels, out[0], out[1]}, bias, filter_name);
}

}  // namespace kestrova_qnf::onnx_reader
