// Pad: one "pad" node with its amounts as lists in the input's axis order.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/input_shapes.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

constexpr std::string_view kPadType = "Unable to support pad type %s.";
constexpr std::string_view kPadShapes = "Cannot get pad shapes for node %s.";

}  // namespace

// Only the constant mode. The pads list holds the begin amounts of every dimension, then
// the end amounts; with an axes input (operator set 18) it covers those dimensions only.
// Before operator set 11 the pads and the fill value are attributes.
// The pads and fill-value inputs are read for their values and get no edge.
void import_Pad(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = reader.nxgraph.node(x_name);
  // The amounts name the axes of the model's shape, also of a tensor held as four.
  const IntList in_shape = shape_of(x);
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
  if (mode != "constant") {
    throw ValueError(node_label(node) + ": " + ONNXImporter::fill(kPadType, mode));
  }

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
  // A shorter list leaves the amounts it does not reach at 0; where the input's rank is the
  // default shape's, the model meant another rank, and its amounts would land on other axes.
  if (pads->size() < 2 * covered && !default_shape_inputs_reaching(reader, {x_name}).empty()) {
    refuse_operand_shapes(node, fmt::format("its pads [{}] hold {} entries, where its input '{}' of shape [{}] takes "
                                            "two for each of its {} dimensions",
                                            fmt::join(*pads, ", "), pads->size(), x_name, fmt::join(in_shape, ", "),
                                            covered));
  }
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
  // The layer pads the operand as held: a tensor held as four keeps its leading 1 (amounts
  // there would give a first extent the converted graph cannot hold, or fill it whole).
  if (held_as_fewer(in_shape) && (head.front() != 0 || tail.front() != 0)) {
    throw ValueError(ONNXImporter::fill(ONNXImporter::kFiveDimMessage, name));
  }
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", "pad"},
                                             {"input", x_name},
                                             {"head", held_entries(in_shape, head)},
                                             {"tail", held_entries(in_shape, tail)},
                                             {"value", value},
                                             {"datatype", x.at("datatype")},
                                             {"format", format},
                                             {"output_shape", std::move(out_shape)}},
                                      {x_name});
}

}  // namespace kestrova_qnf::onnx_reader
