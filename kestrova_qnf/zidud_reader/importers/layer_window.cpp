// Pooling (Pool, MaxPoolWithArgmax) and the reductions Max, Mean, Min, Prod and Sum.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/conversion_rules/window.hpp"
#include "kestrova_qnf/zidud_reader/importers/layer_steps.hpp"

namespace kestrova_qnf::zidud_reader {

namespace {

const IntList kUnitWindow = {1, 1, 1, 1};

// Pooling works on NHWC tensors only: anything else ends in the shape-check failure.
void require_4d(ZIdudImporter& reader, const std::string& name, const std::string& input, const IntList& shape) {
  if (shape.size() == 4) return;
  raise_shape_propagation_error(reader.nxgraph, name, {input},
                                fmt::format("Input to pooling is not 4D: its shape is {}", Value(shape).repr()));
}

// A window list ("kernel_shape", "ksize", "strides") of a pooling node: one entry per NHWC
// dimension, each at least 1; anything else is a ValueError naming the node.
IntList window_list(const zidud_ir::NodeDef& dnn_node, std::string_view key) {
  const IntList values = attr_ints(dnn_node, key);
  const bool positive = std::all_of(values.begin(), values.end(), [](std::int64_t v) { return v >= 1; });
  if (values.size() != 4 || !positive) {
    throw ValueError(fmt::format("{} {}: \"{}\" {} is no pooling window (four entries, N, H, W and C, each at "
                                 "least 1)",
                                 dnn_node.op(), dnn_node.name(), key, Value(values).repr()));
  }
  return values;
}

// The padding amounts of a Pool node: four leading then four trailing amounts (NHWC), none
// negative; a node without "pads" pads by 0, written out.
IntList pool_pads(const zidud_ir::NodeDef& dnn_node) {
  const IntList pads = attr_ints(dnn_node, "pads");
  if (pads.empty()) return IntList(8, 0);
  const bool non_negative = std::all_of(pads.begin(), pads.end(), [](std::int64_t v) { return v >= 0; });
  if (!(pads.empty() || pads.size() == 8) || !non_negative) {
    throw ValueError(fmt::format("Pool {}: \"pads\" {} are no padding amounts (none, or four leading and four "
                                 "trailing, none negative)",
                                 dnn_node.name(), Value(pads).repr()));
  }
  return pads;
}

// The text attribute `key` of a pooling node, one of `values`, which the IR's writers spell in
// upper case, as TensorFlow does ("max" is none of them: text values are read as written,
// here as everywhere in this reader). Absent, of another kind, or of another value: an `E`
// naming the operator, the node, the attribute and what it holds; the IR gives these
// attributes no default.
template <class E>
const std::string& pooling_text(const zidud_ir::NodeDef& dnn_node, std::string_view key,
                                std::initializer_list<std::string_view> values, std::string_view what) {
  const zidud_ir::AttrValue& attr = get_attr(dnn_node, key);
  const std::string& text = attr.s();
  if (std::find(values.begin(), values.end(), text) != values.end()) return text;
  std::string taken;
  for (const std::string_view value : values) taken += fmt::format("{}\"{}\"", taken.empty() ? "" : " or ", value);
  if (attr.value_case() == zidud_ir::AttrValue::VALUE_NOT_SET) {
    throw E(fmt::format("{} {}: Unknown {}: it gives no \"{}\", which has no default; it takes {}", dnn_node.op(),
                        dnn_node.name(), what, key, taken));
  }
  if (attr.value_case() != zidud_ir::AttrValue::kS) {
    throw E(fmt::format("{} {}: Unknown {}: its \"{}\" is no text; it takes {}", dnn_node.op(), dnn_node.name(),
                        what, key, taken));
  }
  throw E(fmt::format("{} {}: Unknown {} \"{}\" (its \"{}\"); it takes {}, which the IR's writers spell in upper "
                      "case",
                      dnn_node.op(), dnn_node.name(), what, escape_log_text(text, 64), key, taken));
}

void import_Pool(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const std::string& type = pooling_text<AttributeError>(dnn_node, "pooling_type", {"MAX", "AVG"}, "Pooling type");
  const char* op = type == "MAX" ? "max_pool" : "avg_pool";
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  const std::string input = reader.gen_name(dnn_node.input(0));
  const IntList shape = model_graph::output_shape_of(producer);
  require_4d(reader, name, input, shape);
  require_channels_last(dnn_node);
  const bool global = attr_flag(dnn_node, {"global_pooling"}).value_or(false);
  const IntList size = global ? IntList{1, shape[1], shape[2], 1} : window_list(dnn_node, "kernel_shape");
  // A global pooling has one window: its strides do not matter, and may be left out.
  const IntList strides = global && attr_ints(dnn_node, "strides").empty() ? kUnitWindow
                                                                            : window_list(dnn_node, "strides");
  const IntList pads = pool_pads(dnn_node);
  // The layer pools over height and width: a window, stride or padding over the batch or
  // the channels would be written as one it does not compute.
  if (size[0] != 1 || size[3] != 1 || strides[0] != 1 || strides[3] != 1 || pads[0] != 0 || pads[3] != 0 ||
      pads[4] != 0 || pads[7] != 0) {
    throw ValueError(fmt::format("Pool {}: its window {}, strides {} or pads {} reach over the batch or the "
                                 "channels; the pooling layer pools over height and width only",
                                 name, Value(size).repr(), Value(strides).repr(), Value(pads).repr()));
  }
  IntList computed = shape;
  for (std::size_t axis = 1; axis <= 2; ++axis) {
    computed[axis] = window_extent(dnn_node, shape[axis], pads[axis], pads[axis + 4], size[axis], strides[axis], 1);
  }
  const IntList& output_shape = computed;
  const auto split = pads.begin() + 4;
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", op},
                                             {"input", input},
                                             {"size", size},
                                             {"stride", strides},
                                             {"dilation", kUnitWindow},
                                             {"head", IntList(pads.begin(), split)},
                                             {"tail", IntList(split, pads.end())},
                                             {"output_shape", output_shape}},
                                      {input});
}

// A max pooling whose second output (the positions of the maxima) gets no node; the
// output size and padding come from the padding mode.
void import_MaxPoolWithArgmax(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const std::string& padding = pooling_text<ValueError>(dnn_node, "padding", {"SAME", "VALID"}, "padding mode");
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  const std::string input = reader.gen_name(dnn_node.input(0));
  const IntList shape = model_graph::output_shape_of(producer);
  require_4d(reader, name, input, shape);
  require_channels_last(dnn_node);
  const IntList ksize = window_list(dnn_node, "ksize");
  const IntList strides = window_list(dnn_node, "strides");
  if (ksize[0] != 1 || ksize[3] != 1 || strides[0] != 1 || strides[3] != 1) {
    throw ValueError(fmt::format("MaxPoolWithArgmax {}: its window {} or strides {} reach over the batch or the "
                                 "channels; the pooling layer pools over height and width only",
                                 name, Value(ksize).repr(), Value(strides).repr()));
  }
  HwShape hw;
  try {
    hw = calc_hw_shape({shape[1], shape[2]}, {ksize[1], ksize[2]}, {1, 1}, {strides[1], strides[2]}, padding);
  } catch (const ValueError& e) {
    throw OperandShapeError(fmt::format("MaxPoolWithArgmax {}: {} (its input has the shape {}, \"padding\" {})", name,
                                        e.what(), Value(shape).repr(), padding));
  }
  const auto& [pad_h, pad_w] = hw.padding;
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", "max_pool"},
                                             {"input", input},
                                             {"size", ksize},
                                             {"stride", strides},
                                             {"dilation", kUnitWindow},
                                             {"head", IntList{0, pad_h.first, pad_w.first, 0}},
                                             {"tail", IntList{0, pad_h.second, pad_w.second, 0}},
                                             {"output_shape", IntList{shape[0], hw.out[0], hw.out[1], shape[3]}}},
                                      {input});
}

// ---- reductions ----

// A reduction over the constant axes of input 1. Mean and Max over height and width of an
// NHWC tensor become a pooling over the whole plane. When the reduction drops dimensions,
// the reducing node keeps them as 1 (named the IR name + "_" + the operator in lower case)
// and a reshape under the IR node's name gives the reduced shape. A reduction over no axes
// (an empty axes constant) is its input itself: an identity node that name resolution
// looks through, as an Identity's. keep_dims (or keepdims) is a flag, a bool or 0 or 1.
void import_reduce(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node, std::string_view op_name) {
  const std::string& ir_name = dnn_node.name();
  std::string suffix = "_" + dnn_node.op();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  // The data's shape is copied before the axes' import, which may change the graph.
  const IntList input_shape = model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, 0));
  const std::string input = reader.gen_name(dnn_node.input(0));
  const Record& axes_node = reader.get_node_from_graph(dnn_node, 1);
  const std::string axes_name = reader.gen_name(dnn_node.input(1));
  const auto n = static_cast<std::int64_t>(input_shape.size());
  const std::vector<std::int64_t> raw = constant_operand(axes_node, dnn_node, "axes").to_ints();

  for (const auto v : raw) {
    if (v < -n || v >= n) {
      raise_shape_propagation_error(
          reader.nxgraph, ir_name, {input},
          fmt::format("All items in axes must be in the range [-rank(input), rank(input)): axis {} of an input of "
                      "rank {} is not",
                      v, n));
    }
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (std::find(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(i), raw[i]) != raw.begin() + static_cast<std::ptrdiff_t>(i)) {
      raise_shape_propagation_error(reader.nxgraph, ir_name, {input}, "All items in axes must be unique");
    }
  }
  IntList axes;
  for (const auto v : raw) {
    const std::int64_t axis = v < 0 ? n + v : v;
    if (std::find(axes.begin(), axes.end(), axis) == axes.end()) axes.push_back(axis);
  }
  std::sort(axes.begin(), axes.end());
  remove_if_unconsumed(reader.nxgraph, axes_name);
  const bool keep = attr_flag(dnn_node, {"keep_dims", "keepdims"}).value_or(false);
  if (axes.empty()) {
    model_graph::add_node_with_operands(reader.nxgraph, ir_name,
                                        Record{{"op", "idn"}, {"x", input}, {"output_shape", input_shape}}, {input});
    reader.prune_if_unread(ir_name);
    return;
  }

  IntList kept = input_shape;
  IntList reduced;
  for (std::int64_t i = 0; i < n; ++i) {
    const bool on_axis = std::find(axes.begin(), axes.end(), i) != axes.end();
    if (on_axis) kept[static_cast<std::size_t>(i)] = 1;
    if (!on_axis) reduced.push_back(input_shape[static_cast<std::size_t>(i)]);
  }
  // Over every axis without keep_dims the result has rank 0, as the model gives it.
  // The reshape is needed when the number of dimensions changes.
  const bool reshape = !keep && static_cast<std::int64_t>(reduced.size()) != n;
  const std::string node = reshape ? reader.derived_node_name(ir_name, ir_name + suffix) : ir_name;
  const IntList& node_shape = keep || reshape ? kept : reduced;

  if ((op_name == "mean_reduce" || op_name == "max_reduce") && n == 4 && axes == IntList{1, 2}) {
    reader.nxgraph.add_node(node, Record{{"op", op_name == "mean_reduce" ? "avg_pool" : "max_pool"},
                                         {"input", input},
                                         {"size", IntList{1, input_shape[1], input_shape[2], 1}},
                                         {"stride", kUnitWindow},
                                         {"dilation", kUnitWindow},
                                         {"output_shape", node_shape}});
  } else {
    reader.nxgraph.add_node(node, Record{{"op", op_name}, {"input", input}, {"axes", axes}, {"output_shape", node_shape}});
  }
  reader.nxgraph.add_edge(input, node);
  if (reshape) {
    model_graph::add_node_with_operands(reader.nxgraph, ir_name,
                                        Record{{"op", "reshape"},
                                               {"input", node},
                                               {"shape", reduced},
                                               {"output_shape", reduced},
                                               {"maintain_format", false}},
                                        {node});
  }
}

template <const char* Op>
void reduce(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  import_reduce(reader, dnn_node, Op);
}
constexpr char kMax[] = "max_reduce", kMean[] = "mean_reduce", kMin[] = "min_reduce", kProd[] = "prod_reduce",
               kSum[] = "sum_reduce";

}  // namespace

ImporterTable window_layer_importers() {
  return {{"Pool", &import_Pool},
          {"MaxPoolWithArgmax", &import_MaxPoolWithArgmax},
          {"Max", &reduce<kMax>},
          {"Mean", &reduce<kMean>},
          {"Min", &reduce<kMin>},
          {"Prod", &reduce<kProd>},
          {"Sum", &reduce<kSum>}};
}

}  // namespace kestrova_qnf::zidud_reader
