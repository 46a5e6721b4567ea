// BatchNormalization, Clip and Pad: nodes whose parameters are operand nodes (the epsilon
// and clip bounds as constants made here) or lists in the input's axis order.
#include <fmt/format.h>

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
constexpr std::string_view kPadValue = "WARNING: Unable to determine pad value. Defaulting to 0.";

NdArray float32_value(double v) {
  return NdArray::from_vector(std::vector<float>{static_cast<float>(v)});
}

}  // namespace

// The epsilon becomes a one-value float32 constant that the node names.
void import_BatchNormalization(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const Record& x = operand(reader, node, 0);
  for (int k = 1; k <= 4; ++k) operand(reader, node, k);  // scale, B, mean, var
  const Value datatype = x.at("datatype");
  const Value format = x.at("format");
  const IntList shape = x.at("output_shape").as_int_list();

  const std::string epsilon = unique_name(reader, name + "_bn_epsilon_ks");
  add_constant(reader, epsilon, float32_value(attribute_float(node, "epsilon", 1e-05)));
  reader.nxgraph.add_node(name, Record{{"op", "batch_normalization"},
                                       {"input", input_name(node, 0)},
                                       {"scale", input_name(node, 1)},
                                       {"offset", input_name(node, 2)},
                                       {"mean", input_name(node, 3)},
                                       {"variance", input_name(node, 4)},
                                       {"epsilon", epsilon},
                                       {"datatype", datatype},
                                       {"format", format},
                                       {"output_shape", shape}});
  for (int k = 0; k <= 4; ++k) reader.nxgraph.add_edge(input_name(node, k), name);
  reader.nxgraph.add_edge(epsilon, name);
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
  reader.nxgraph.add_node(name, Record{{"op", "clip"},
                                       {"input", x_name},
                                       {"min", *bound_names[0]},
                                       {"max", *bound_names[1]},
                                       {"datatype", datatype},
                                       {"format", format},
                                       {"output_shape", shape}});
  reader.nxgraph.add_edge(x_name, name);
  reader.nxgraph.add_edge(*bound_names[0], name);
  reader.nxgraph.add_edge(*bound_names[1], name);
}

// Only the constant mode. The pads list holds the begin amounts of every dimension, then
// the end amounts; with an axes input (operator set 18) it covers those dimensions only.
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

  Value value = 0;
  if (const Record* fill = optional_operand(reader, node, 2)) {
    if (const Value* payload = fill->get("np_tensor")) {
      const NdArray& a = payload->as_array();
      if (a.empty()) {
        throw IndexError(fmt::format("{}: its fill value '{}' holds no element", node_label(node),
                                     input_name(node, 2)));
      }
      value = a.dtype().is_float() || a.dtype().is_complex() ? Value(a.get_double(0))
                                                             : Value(a.get_int(0));
    } else {
      print_line(kPadValue);
    }
  }

  const std::string mode = attribute_text(node, "mode", "constant");
  if (const std::optional<IntList> given = attribute_ints(node, "pads")) pads = given;
  if (mode != "constant") throw ValueError(ONNXImporter::fill(kPadType, mode));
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
