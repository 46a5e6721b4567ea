// BatchNormalization, Clip and Pad: nodes whose parameters are operand nodes (the epsilon
// and clip bounds as constants made here) or lists in the input's axis order.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/onnx_reader/importers/compute.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

constexpr std::string_view kMinMissing =
    "WARNING: attribute min not detected. Using default values of negative infinity.";
constexpr std::string_view kMaxMissing =
    "WARNING: attribute max not detected. Using default values of positive infinity.";
constexpr std::string_view kPadType = "Unable to support pad type %s.";
constexpr std::string_view kPadShapes = "Cannot get pad shapes for node %s.";

NdArray float32_value(double v) {
  return NdArray::from_vector(std::vector<float>{static_cast<float>(v)});
}

}  // namespace

// The epsilon becomes a one-value float32 constant that the node names. ONNX normalises
// along axis 1, the channels; the batch-normalisation layer along the last axis. So a 4-D
// input is "nchw" (a layout source, which the NCHW conversion lays out as NHWC), a 2-D
// [N, C] input already has its channels last, and a 3-D [N, C, L] input is read through a
// transpose that puts its channels last and one that puts them back. The statistics and
// the affine parameters are constants of one value per channel; inference form only.
void import_BatchNormalization(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const Record& x = operand(reader, node, 0);
  const IntList shape = shape_of(x);
  const Value datatype = x.at("datatype");
  if (shape.size() < 2 || shape.size() > 4) {
    throw ValueError(fmt::format(
        "{}: its input has {} dimensions ([{}]); the converter normalises tensors of 2, 3 or 4 "
        "dimensions",
        node_label(node), shape.size(), fmt::join(shape, ", ")));
  }
  if (attribute_int(node, "training_mode", 0) != 0) {
    throw ValueError(fmt::format(
        "{}: \"training_mode\" normalises with the statistics of the batch, which a layer of "
        "constants cannot compute",
        node_label(node)));
  }
  static constexpr const char* kRoles[] = {"", "scale", "offset", "mean", "variance"};
  for (int k = 1; k <= 4; ++k) {
    const Record& parameter = operand(reader, node, k);
    if (!parameter.contains("np_tensor")) {
      throw ValueError(fmt::format("{}: its {} '{}' is not a constant", node_label(node),
                                   kRoles[k], input_name(node, k)));
    }
    const std::int64_t count = parameter.at("np_tensor").as_array().size();
    if (shape[1] >= 0 && count != shape[1]) {
      throw ValueError(fmt::format(
          "{}: its {} '{}' holds {} values for {} channels; the converter takes one per channel",
          node_label(node), kRoles[k], input_name(node, k), count, shape[1]));
    }
  }
  Graph& g = reader.nxgraph;
  const bool three = shape.size() == 3;
  std::string input = input_name(node, 0);
  std::string layer = name;
  IntList layer_shape = shape;
  if (three) {
    // [N, C, L] -> [N, L, C], normalised, and back.
    layer_shape = {shape[0], shape[2], shape[1]};
    const std::string before = unique_name(reader, name + "_ks_channels_last");
    g.add_node(before, Record{{"op", "transpose"},
                              {"input", input},
                              {"axes", IntList{0, 2, 1}},
                              {"datatype", datatype},
                              {"format", "none"},
                              {"output_shape", layer_shape}});
    g.add_edge(input, before);
    input = before;
    layer = unique_name(reader, name + "_ks_batch_norm");
  }

  const std::string epsilon = unique_name(reader, name + "_bn_epsilon_ks");
  add_constant(reader, epsilon, float32_value(attribute_float(node, "epsilon", 1e-05)));
  g.add_node(layer, Record{{"op", "batch_normalization"},
                           {"input", input},
                           {"scale", input_name(node, 1)},
                           {"offset", input_name(node, 2)},
                           {"mean", input_name(node, 3)},
                           {"variance", input_name(node, 4)},
                           {"epsilon", epsilon},
                           {"datatype", datatype},
                           {"format", shape.size() == 4 ? "nchw" : "none"},
                           {"output_shape", layer_shape}});
  g.add_edge(input, layer);
  for (int k = 1; k <= 4; ++k) g.add_edge(input_name(node, k), layer);
  g.add_edge(epsilon, layer);
  if (three) {
    g.add_node(name, Record{{"op", "transpose"},
                            {"input", layer},
                            {"axes", IntList{0, 2, 1}},
                            {"datatype", datatype},
                            {"format", "none"},
                            {"output_shape", shape}});
    g.add_edge(layer, name);
  }
}

// Older operator sets give the bounds as the float attributes "min" and "max", newer ones
// as inputs 1 and 2, either of which may be left out. A bound that is not given becomes an
// infinite float32 constant, with a warning in the attribute form.
void import_Clip(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = reader.nxgraph.node(x_name);
  const Value datatype = x.at("datatype");
  const Value format = x.at("format");
  const IntList shape = x.at("output_shape").as_int_list();

  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::optional<std::string> bound_names[2];
  std::optional<double> bounds[2];
  if (node.input_size() == 1) {
    for (const auto& a : node.attribute()) {
      if (a.name() == "min") bounds[0] = a.f();
      if (a.name() == "max") bounds[1] = a.f();
    }
    if (!bounds[0]) {
      print_line(kMinMissing);
      bounds[0] = -kInf;
    }
    if (!bounds[1]) {
      print_line(kMaxMissing);
      bounds[1] = kInf;
    }
  } else {
    for (int k = 0; k < 2; ++k) {
      if (optional_operand(reader, node, k + 1)) {
        bound_names[k] = input_name(node, k + 1);
      } else {
        bounds[k] = k == 0 ? -kInf : kInf;
      }
    }
  }
  const char* suffixes[2] = {"_ks_min", "_ks_max"};
  for (int k = 0; k < 2; ++k) {
    if (bound_names[k]) continue;
    bound_names[k] = unique_name(reader, name + suffixes[k]);
    add_constant(reader, *bound_names[k], float32_value(*bounds[k]));
  }
  Record& clip = reader.nxgraph.add_node(name, Record{{"op", "clip"},
                                                      {"input", x_name},
                                                      {"min", *bound_names[0]},
                                                      {"max", *bound_names[1]},
                                                      {"datatype", datatype},
                                                      {"format", format},
                                                      {"output_shape", shape}});
  if (const Value* base = x.get("base_shape")) clip.set("base_shape", *base);
  reader.nxgraph.add_edge(x_name, name);
  reader.nxgraph.add_edge(*bound_names[0], name);
  reader.nxgraph.add_edge(*bound_names[1], name);
}

// Only the constant mode. The pads list holds the begin amounts of every dimension, then
// the end amounts; with an axes input (operator set 18) it covers those dimensions only.
// Before operator set 11 the pads and the fill value are attributes.
// The pads and fill-value inputs are read for their values and get no edge.
void import_Pad(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = reader.nxgraph.node(x_name);
  const IntList& in_shape = x.at("output_shape").as_int_list();
  const auto n = static_cast<std::int64_t>(in_shape.size());

  std::optional<IntList> pads;
  const Record* pads_input = optional_operand(reader, node, 1);
  if (!pads_input) {
    pads = IntList(static_cast<std::size_t>(2 * n), 0);
  } else if (const Value* payload = pads_input->get("np_tensor")) {
    pads = payload->as_array().to_ints();
  }
  const Value format = x.at("format");

  const std::string mode = attribute_text(node, "mode", "constant");
  if (mode != "constant") throw ValueError(ONNXImporter::fill(kPadType, mode));

  Value value = 0;
  if (const Record* fill = optional_operand(reader, node, 2)) {
    const Value* payload = fill->get("np_tensor");
    if (payload == nullptr) {
      throw ValueError(fmt::format("{}: its fill value '{}' is computed by the model, not a constant",
                                   node_label(node), input_name(node, 2)));
    }
    const NdArray& a = payload->as_array();
    if (a.empty()) {
      throw IndexError(fmt::format("{}: its fill value '{}' holds no element", node_label(node),
                                   input_name(node, 2)));
    }
    value = a.dtype().is_float() || a.dtype().is_complex() ? Value(a.get_double(0))
                                                           : Value(a.get_int(0));
  }

  if (const std::optional<IntList> given = attribute_ints(node, "pads")) pads = given;
  if (reader.opset_version() < 11) {
    // Before operator set 11 the pads and the fill value are attributes ("paddings" in
    // operator set 1).
    if (const std::optional<IntList> given = attribute_ints(node, "paddings")) {
      if (!attribute_ints(node, "pads")) pads = given;
    }
    value = attribute_float(node, "value", 0.0);
  }
  if (!pads) throw ValueError(ONNXImporter::fill(kPadShapes, name));

  // The dimensions the list covers: all, or those of a constant axes input.
  IntList axes;
  if (const Record* axes_input = optional_operand(reader, node, 3)) {
    const Value* payload = axes_input->get("np_tensor");
    if (!payload) {
      throw ValueError(fmt::format("{}: its axes input '{}' is not a constant", node_label(node),
                                   input_name(node, 3)));
    }
    for (const std::int64_t a : payload->as_array().to_ints()) {
      axes.push_back(normalized_axis(node, a, n));
    }
    IntList sorted = axes;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() ||
        pads->size() != 2 * axes.size()) {
      throw ValueError(fmt::format("{}: pads [{}] do not fit axes [{}]", node_label(node),
                                   fmt::join(*pads, ", "), fmt::join(axes, ", ")));
    }
  } else {
    for (std::int64_t a = 0; a < n; ++a) axes.push_back(a);
  }
  const std::size_t covered = axes.size();
  IntList head(static_cast<std::size_t>(n), 0);
  IntList tail(static_cast<std::size_t>(n), 0);
  for (std::size_t i = 0; i < pads->size(); ++i) {
    if (i >= 2 * covered) {
      throw IndexError(
          fmt::format("{}: pads [{}] hold more than two entries for each of the "
                      "{} dimensions",
                      node_label(node), fmt::join(*pads, ", "), covered));
    }
    const auto at = static_cast<std::size_t>(axes[i < covered ? i : i - covered]);
    (i < covered ? head : tail)[at] = (*pads)[i];
  }

  IntList out_shape(in_shape.size());
  for (std::size_t i = 0; i < in_shape.size(); ++i) {
    if (in_shape[i] < 0) {  // open: stays open
      out_shape[i] = in_shape[i];
      continue;
    }
    out_shape[i] =
        checked_add(checked_add(in_shape[i], head[i], "Pad extent"), tail[i], "Pad extent");
    if (out_shape[i] < 0) {
      throw ValueError(fmt::format("{}: pads [{}] cut dimension {} of extent {} below 0",
                                   node_label(node), fmt::join(*pads, ", "), i, in_shape[i]));
    }
  }
  reader.nxgraph.add_node(name, Record{{"op", "pad"},
                                       {"input", x_name},
                                       {"head", std::move(head)},
                                       {"tail", std::move(tail)},
                                       {"value", value},
                                       {"datatype", x.at("datatype")},
                                       {"format", format},
                                       {"output_shape", std::move(out_shape)}});
  reader.nxgraph.add_edge(x_name, name);
}

}  // namespace kestrova_qnf::onnx_reader
