// Layers with weights: Conv, FullyConnected and BatchNorm. Their weights come from the
// weights file, or, for a model read without one, are drawn from the process-wide random
// generator (core/random.hpp). Weights of the wrong rank or size, and shapes that
// disagree with them, are refused before any node of the layer is added.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/random.hpp"
#include "kestrova_qnf/conversion_rules/pad_folding.hpp"
#include "kestrova_qnf/conversion_rules/weight_shapes.hpp"
#include "kestrova_qnf/conversion_rules/window.hpp"
#include "kestrova_qnf/zidud_reader/importers/layer_steps.hpp"

namespace kestrova_qnf::zidud_reader {

namespace {

using weight_shapes::dim_or_unknown;

std::string shape_text(const Shape& shape) { return Value(IntList(shape)).repr(); }

// ---- Conv ----

// The conv's own padding: "pads" holds the four leading amounts (NHWC), then the four
// trailing ones; no "pads" is no padding.
std::pair<IntList, IntList> conv_pads(const zidud_ir::NodeDef& dnn_node) {
  const IntList pads = attr_ints(dnn_node, "pads");
  if (pads.empty()) return {IntList(4, 0), IntList(4, 0)};
  if (pads.size() != 8) {
    throw ValueError(fmt::format("Conv {}: \"pads\" holds {} amounts; a 2-D convolution needs 8 (four leading, "
                                 "four trailing)",
                                 dnn_node.name(), pads.size()));
  }
  // The layer pads height and width only.
  if (pads[0] != 0 || pads[3] != 0 || pads[4] != 0 || pads[7] != 0) {
    throw ValueError(fmt::format("Conv {}: \"pads\" {} pad the batch or the channels; a 2-D convolution pads "
                                 "height and width only",
                                 dnn_node.name(), Value(pads).repr()));
  }
  return {IntList(pads.begin(), pads.begin() + 4), IntList(pads.begin() + 4, pads.end())};
}

bool any_nonzero(const IntList& values) {
  for (const auto v : values) {
    if (v != 0) return true;
  }
  return false;
}

void import_Conv(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  require_channels_last(dnn_node);
  auto [head, tail] = conv_pads(dnn_node);
  // Only ungrouped convolutions: a "group" that the node does not give is 1.
  const std::int64_t group = attr_int(dnn_node, {"group"}).value_or(1);
  if (group != 1) {
    throw ValueError(fmt::format("Conv {}: a grouped convolution (group {}) does not convert; the reader imports "
                                 "ungrouped convolutions only (group 1), depthwise ones not included",
                                 name, group));
  }
  const IntList strides = attr_ints(dnn_node, "strides");
  const std::string strides_what = "strides of Conv " + name;
  const IntList stride = {checked_at(strides, 1, strides_what), checked_at(strides, 2, strides_what)};
  const IntList dilations = attr_ints(dnn_node, "dilations");
  const std::string dilations_what = "dilations of Conv " + name;
  const IntList dilation = dilations.empty() ? IntList{1, 1}
                                             : IntList{checked_at(dilations, 1, dilations_what),
                                                       checked_at(dilations, 2, dilations_what)};
  // A window that does not move forward has no output size.
  for (const auto& [key, values] : {std::pair{"strides", &stride}, {"dilations", &dilation}}) {
    if ((*values)[0] < 1 || (*values)[1] < 1) {
      throw ValueError(fmt::format("Conv {}: \"{}\" {} holds a height or width entry below 1; strides and "
                                   "dilations are at least 1",
                                   name, key, Value(std::string_view(key) == "strides" ? strides : dilations).repr()));
    }
  }
  const bool use_bias = attr_flag(dnn_node, {"use_bias"}).value_or(false);

  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  std::string input = reader.gen_name(dnn_node.input(0));
  const IntList input_shape = model_graph::output_shape_of(producer);
  if (input_shape.size() != 4) {
    throw OperandShapeError(fmt::format(
        "Conv {}: its input has the shape {}; a 2-D convolution takes a 4-D (NHWC) input", name,
        Value(input_shape).repr()));
  }
  // The output channels of a model without weights come from the recorded shape; they are
  // held against the filter below.
  const std::int64_t recorded_channels = [&] {
    if (get_attr(dnn_node, "_output_shapes").list().shape().empty()) return std::int64_t{-1};
    const std::optional<IntList> recorded = ZIdudImporter::recorded_shape(dnn_node, 0);
    return recorded ? dim_or_unknown(*recorded, 3) : std::int64_t{-1};
  }();

  NdArray filter;
  std::optional<NdArray> bias;
  if (has_weights(reader)) {
    const auto& entry = weights_entry(reader, dnn_node);
    filter = weight_role(reader, dnn_node, entry, "weights");
    bias = layer_bias(reader, dnn_node, entry);
  } else {
    const IntList kernel_shape = attr_ints(dnn_node, "kernel_shape");
    if (kernel_shape.size() != 4) {
      throw ValueError(fmt::format("Conv {}: \"kernel_shape\" {} is no 4-D filter shape", name,
                                   Value(kernel_shape).repr()));
    }
    filter = random_sample(kernel_shape);
    if (use_bias) bias = random_sample({1, checked_at(kernel_shape, 3, "Conv kernel shape")});
  }
  if (filter.ndim() != 4) {
    throw ValueError(fmt::format("Conv {}: the filter has the shape {}; a 4-D filter (height, width, input "
                                 "channels, output channels) is needed",
                                 name, shape_text(filter.shape())));
  }
  weight_shapes::check_layer_channels({.op = "Conv",
                                       .node = name,
                                       .weights_out = filter.shape()[3],
                                       .weights_in = filter.shape()[2],
                                       .data_in = input_shape[3],
                                       .bias = bias ? std::optional<Shape>(bias->shape()) : std::nullopt,
                                       .recorded_out = recorded_channels});
  // The result's shape, by the layer's rule, from the input, the padding, the filter, the
  // strides and the dilations (the padding of a pad node taken over below adds the same).
  IntList computed = {input_shape[0], 0, 0, filter.shape()[3]};
  for (std::size_t axis = 1; axis <= 2; ++axis) {
    computed[axis] = window_extent(dnn_node, input_shape[axis], head[axis], tail[axis], filter.shape()[axis - 1],
                                   stride[axis - 1], dilation[axis - 1]);
  }
  const IntList& output_shape = computed;

  // A conv without padding of its own takes over the padding and the input of a pad node
  // that feeds it where the conv pads alike (pad_folding::pads_like_a_conv: height and width
  // only, nothing negative, a fill of 0); the pad node goes unless another node reads it.
  const Value* producer_op = producer.get("op");
  std::string absorbed_pad;
  if (!any_nonzero(head) && !any_nonzero(tail) && producer_op != nullptr && producer_op->is_text() &&
      producer_op->as_text() == "pad") {
    auto [pad_head, pad_tail, pad_input_shape, pad_input] = reader.get_pad_input(producer);
    if (pad_folding::pads_like_a_conv(producer, 1)) {
      head = pad_head;
      tail = pad_tail;
      absorbed_pad = input;
      input = pad_input;
    }
  }

  const std::string filter_name = reader.derived_node_name(name, name + "_filter");
  reader.add_weight(filter_name, filter, name);
  // A dilated filter stays as stored: the conv keeps its `dilation`, which the layer applies.
  Value bias_value = 0.0;
  if (bias) {
    const std::string bias_name = reader.derived_node_name(name, name + "_bias");
    reader.add_weight(bias_name, *bias, name);
    bias_value = bias_name;
  }
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", "conv"},
                                             {"input", input},
                                             {"filter", filter_name},
                                             {"stride", stride},
                                             {"dilation", dilation},
                                             {"head", head},
                                             {"tail", tail},
                                             {"groups", 1},
                                             {"bias", bias_value},
                                             {"output_shape", output_shape}},
                                      {input});
  // A pad that nothing else reads would be written as a layer whose result no layer uses.
  // A pad listed after the conv is imported again by the walk, after this: it goes once
  // the walk is done.
  if (!absorbed_pad.empty()) {
    remove_if_unconsumed(reader.nxgraph, absorbed_pad);
    reader.prune_if_unread(absorbed_pad);
  }
}

// ---- FullyConnected ----

// A dense layer: input (flattened to [N, P/N] when it has more than two dimensions) times
// the weights [features, units], plus the bias (zeros when the layer has none); the result
// is [N, units].
void import_FullyConnected(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  // The name is taken after the producer's import, so that an identity imported on
  // demand resolves to its source.
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  const std::string input = reader.gen_name(dnn_node.input(0));
  const IntList input_shape = model_graph::output_shape_of(producer);
  // "units", where the node gives it, is the layer's output count: at least 1.
  const std::optional<std::int64_t> units = attr_int(dnn_node, {"units"});
  if (units && *units < 1) {
    throw ValueError(fmt::format("FullyConnected {}: \"units\" is {}; a dense layer has at least one output", name,
                                 *units));
  }
  // The recorded shape, [N, U] or [N, 1, 1, U] (its batch often -1), gives the units that
  // the weights must have (an entry below 0 gives none); the result is [N, U] with the
  // input's batch.
  const std::optional<IntList> recorded = ZIdudImporter::recorded_shape(dnn_node, 0);  // IndexError without one
  const std::int64_t recorded_units = recorded ? dim_or_unknown(*recorded, -1) : -1;

  // Flattening keeps the batch: [N, d1, ..., dk] becomes [N, d1 · ... · dk].
  std::optional<IntList> flat;
  std::int64_t features = -1;
  if (input_shape.size() > 2) {
    const std::int64_t batch = input_shape[0];
    if (batch < 1) {
      throw OperandShapeError(fmt::format("FullyConnected {}: an input of shape {} has no batch to keep", name,
                                          Value(input_shape).repr()));
    }
    features = checked_numel(input_shape) / batch;
    flat = IntList{batch, features};
  } else if (input_shape.size() == 2) {
    features = input_shape[1];
  }

  // A layer without a bias adds zeros, one per output: as many as the weights have columns.
  NdArray weights;
  std::optional<NdArray> bias;
  if (has_weights(reader)) {
    const auto& entry = weights_entry(reader, dnn_node);
    weights = weight_role(reader, dnn_node, entry, "weights");
    bias = layer_bias(reader, dnn_node, entry);
  } else {
    if (features < 0) {
      throw OperandShapeError(fmt::format("FullyConnected {}: an input of shape {} has no features to weigh", name,
                                          Value(input_shape).repr()));
    }
    // Random weights take the units from the node, else from its recorded output shape.
    const std::int64_t columns = units ? *units : recorded_units;
    if (columns < 1) {
      throw ValueError(fmt::format("FullyConnected {}: it gives no \"units\" and its recorded output shape leaves "
                                   "the last dimension open, so without a weights file nothing says how many "
                                   "outputs the layer has",
                                   name));
    }
    weights = random_sample({features, columns});
  }
  if (weights.ndim() != 2) {
    throw ValueError(fmt::format("FullyConnected {}: the weights have the shape {}; a 2-D array (input "
                                 "features, units) is needed",
                                 name, shape_text(weights.shape())));
  }
  if (units && *units != weights.shape()[1]) {
    throw ValueError(fmt::format("FullyConnected '{}': \"units\" is {}, but the weights hold {} output columns; the "
                                 "model file is inconsistent",
                                 name, *units, weights.shape()[1]));
  }
  if (!bias) bias = NdArray::zeros(dtypes::float64, {weights.shape()[1]});
  weight_shapes::check_layer_channels({.op = "FullyConnected",
                                       .node = name,
                                       .weights_out = weights.shape()[1],
                                       .weights_in = weights.shape()[0],
                                       .data_in = features,
                                       .bias = bias->shape(),
                                       .recorded_out = recorded_units});
  if (input_shape.size() < 2) {
    throw OperandShapeError(fmt::format("FullyConnected {}: its input has the shape {}; a dense layer takes a batch of "
                                        "feature rows (two or more dimensions)",
                                        name, Value(input_shape).repr()));
  }
  const IntList out_shape = {flat ? (*flat)[0] : input_shape[0], weights.shape()[1]};

  std::string a = input;
  if (flat) {
    a = reader.derived_node_name(name, name + "_reshape");
    model_graph::add_node_with_operands(
        reader.nxgraph, a,
        Record{
            {"op", "reshape"}, {"input", input}, {"shape", *flat}, {"output_shape", *flat}, {"maintain_format", false}},
        {input});
  }
  const std::string mul = reader.derived_node_name(name, name + "_mul");
  const std::string b = reader.derived_node_name(name, name + "_b");
  const std::string bias_name = reader.derived_node_name(name, name + "_bias");
  reader.add_weight(b, weights, mul);
  reader.add_weight(bias_name, *bias, name);
  model_graph::add_node_with_operands(reader.nxgraph, mul,
                                      Record{{"op", "matmul"},
                                             {"A", a},
                                             {"B", b},
                                             {"transposeA", false},
                                             {"transposeB", false},
                                             {"output_shape", out_shape}},
                                      {a});
  model_graph::add_node_with_operands(
      reader.nxgraph, name, Record{{"op", "add"}, {"x", mul}, {"y", bias_name}, {"output_shape", out_shape}}, {mul});
}

// ---- BatchNorm ----

void import_BatchNorm(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& n = dnn_node.name();
  const std::string format = attr_text(dnn_node, {"data_format"}).value_or("");
  const Bytes data_format(format.begin(), format.end());
  const bool use_scale = attr_flag(dnn_node, {"scale"}).value_or(false);
  const bool use_offset = attr_flag(dnn_node, {"bias"}).value_or(false);
  const double epsilon = attr_number(dnn_node, {"epsilon"}).value_or(0.0);

  // The layer normalises along the last axis. "NCHW" (channels on axis 1) goes in through a
  // transpose that moves axis 1 last and comes out through the transpose back; from rank 3
  // on, the two axes differ.
  if (!(format.empty() || format == "NHWC" || format == "NCHW")) {
    throw ValueError(fmt::format("BatchNorm {}: data_format \"{}\" is neither NHWC nor NCHW", n,
                                 escape_log_text(format, 64)));
  }
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  std::string input = reader.gen_name(dnn_node.input(0));
  const IntList input_shape = model_graph::output_shape_of(producer);
  if (input_shape.empty()) {
    throw OperandShapeError(fmt::format("BatchNorm '{}': its input has the shape []; a batch normalisation takes "
                                        "channels along an axis of an input of one or more dimensions",
                                        n));
  }
  const bool channels_first = format == "NCHW" && input_shape.size() > 2;
  IntList to_last, to_first;  // the permutations in and out
  IntList output_shape = input_shape;
  if (channels_first) {
    const auto rank = static_cast<std::int64_t>(input_shape.size());
    to_last = {0};
    for (std::int64_t d = 2; d < rank; ++d) to_last.push_back(d);
    to_last.push_back(1);
    to_first = {0, rank - 1};
    for (std::int64_t d = 1; d < rank - 1; ++d) to_first.push_back(d);
    output_shape.clear();
    for (const auto d : to_last) output_shape.push_back(input_shape[static_cast<std::size_t>(d)]);
  }

  NdArray scale, offset, mean, var;
  if (has_weights(reader)) {
    // The statistics give the channel count; the input's last dimension must agree.
    const auto& entry = weights_entry(reader, dnn_node);
    mean = weight_role(reader, dnn_node, entry, "mean");
    var = weight_role(reader, dnn_node, entry, "var");
    const std::int64_t channels = mean.size();
    scale = use_scale ? weight_role(reader, dnn_node, entry, "scale") : NdArray::ones(dtypes::float64, {channels});
    offset = use_offset ? weight_role(reader, dnn_node, entry, "bias") : NdArray::zeros(dtypes::float64, {channels});
    const std::int64_t input_channels = dim_or_unknown(output_shape, -1);
    for (const auto& [role, array] : {std::pair{"var", &var}, {"scale", &scale}, {"bias", &offset}}) {
      if (array->size() != channels) {
        throw ValueError(fmt::format("BatchNorm '{}': \"{}\" holds {} values, but \"mean\" holds {}; the model "
                                     "file is inconsistent",
                                     n, role, array->size(), channels));
      }
    }
    if (input_channels >= 0 && input_channels != channels) {
      throw OperandShapeError(fmt::format("BatchNorm '{}': the input has {} channels, but the statistics hold {} "
                                          "values; the model file is inconsistent",
                                          n, input_channels, channels));
    }
  } else {
    // Without weights the channel count is the input's entry 1 (NCHW), or its last entry
    // (NHWC) of an input of four or more dimensions.
    const auto last = std::max<std::int64_t>(3, static_cast<std::int64_t>(output_shape.size()) - 1);
    const std::int64_t channels = format == "NCHW" ? checked_at(input_shape, 1, "BatchNorm input shape")
                                                   : checked_at(output_shape, last, "BatchNorm input shape");
    scale = NdArray::ones(dtypes::float64, {channels});
    offset = NdArray::zeros(dtypes::float64, {channels});
    mean = random_sample({channels});
    var = random_sample({channels});
  }

  const std::string scale_name = reader.derived_node_name(n, n + "_scale");
  const std::string offset_name = reader.derived_node_name(n, n + "_offset");
  const std::string mean_name = reader.derived_node_name(n, n + "_mean");
  const std::string var_name = reader.derived_node_name(n, n + "_var");
  const std::string eps_name = reader.derived_node_name(n, n + "_eps");
  // With the transposes, the normalisation takes a name of its own and the transpose back the
  // IR node's, which consumers read.
  const std::string norm = channels_first ? reader.derived_node_name(n, n + "_channels_last") : n;
  if (channels_first) {
    const std::string in = reader.derived_node_name(n, n + "_to_channels_last");
    model_graph::add_node_with_operands(
        reader.nxgraph, in,
        Record{{"op", "transpose"}, {"input", input}, {"axes", to_last}, {"output_shape", output_shape}}, {input});
    input = in;
  }
  reader.add_weight(scale_name, scale, norm);
  reader.add_weight(offset_name, offset, norm);
  reader.add_weight(mean_name, mean, norm);
  reader.add_weight(var_name, var, norm);
  reader.add_weight(eps_name, NdArray::from_doubles(dtypes::float64, {epsilon}), norm);
  model_graph::add_node_with_operands(reader.nxgraph, norm,
                                      Record{{"op", "batch_normalization"},
                                             {"input", input},
                                             {"mean", mean_name},
                                             {"variance", var_name},
                                             {"offset", offset_name},
                                             {"scale", scale_name},
                                             {"epsilon", eps_name},
                                             {"output_shape", output_shape},
                                             // the layout the node computes in: channels last
                                             // behind the transpose
                                             {"data_format", channels_first ? Bytes{'N', 'H', 'W', 'C'} : data_format}},
                                      {input});
  if (channels_first) {
    model_graph::add_node_with_operands(
        reader.nxgraph, n, Record{{"op", "transpose"}, {"input", norm}, {"axes", to_first}, {"output_shape", input_shape}},
        {norm});
  }
}

}  // namespace

bool has_weights(const ZIdudImporter& reader) { return !reader.weights.empty() || !reader.weights_path.empty(); }

void check_weights_cover_layers(ZIdudImporter& reader) {
  if (!has_weights(reader)) return;
  constexpr std::size_t kNamed = 5;
  std::vector<std::string> missing;
  std::size_t count = 0;
  for (const auto& node : reader.graph->node()) {
    const std::string& op = node.op();
    if (op != "Conv" && op != "FullyConnected" && op != "BatchNorm") continue;
    if (find_user_method<ZIdudPluginImporter>(reader.user_ops, "import_" + op) != nullptr) continue;
    if (reader.weights.count(node.name()) != 0) continue;
    if (++count <= kNamed) missing.push_back(fmt::format("{} '{}'", op, escape_log_text(node.name(), 256)));
  }
  if (count == 0) return;
  std::string named;
  for (std::size_t i = 0; i < missing.size(); ++i) named += (i ? ", " : "") + missing[i];
  if (count > missing.size()) named += fmt::format(" and {} more", count - missing.size());
  throw ValueError(fmt::format("The weights file{} holds no weights for {}{}; a layer without its weights would "
                               "compute something else",
                               reader.weights_path.empty() ? std::string() : " '" + reader.weights_path + "'", named,
                               reader.weights.empty() ? " (it holds no entries at all)" : ""));
}

ImporterTable weighted_layer_importers() {
  return {{"Conv", &import_Conv}, {"FullyConnected", &import_FullyConnected}, {"BatchNorm", &import_BatchNorm}};
}

}  // namespace kestrova_qnf::zidud_reader
