// Activations: LeakyRelu, Softmax, Clip and the hard-swish pattern.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/stored_grid.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

constexpr std::string_view kMinMissing =
    "WARNING: attribute min not detected. Using default values of negative infinity.";
constexpr std::string_view kMaxMissing =
    "WARNING: attribute max not detected. Using default values of positive infinity.";

// A clip bound the model gives as an input, for the refusal: its value where it is a constant
// of one value of shape [] or [1] (the forms the clip-to-relu6 step reads), else what it is.
struct Bound {
  std::optional<double> value;
  std::string other;
};
Bound bound_of(const Record& bound, const std::string& name) {
  const Value* op = bound.get("op");
  if (op == nullptr || !op->is_text() || op->as_text() != "constant") {
    return {std::nullopt, fmt::format("computed by '{}'", name)};
  }
  const Value* shape = bound.get("output_shape");
  const Value* payload = bound.get("np_tensor");
  if (shape == nullptr || !shape->is_int_list() || payload == nullptr || !payload->is_array()) {
    return {std::nullopt, fmt::format("the constant '{}'", name)};
  }
  if (shape->as_int_list().size() > 1 || payload->as_array().size() != 1) {
    return {std::nullopt, fmt::format("the constant '{}' of shape [{}]", name, fmt::join(shape->as_int_list(), ", "))};
  }
  return {payload->as_array().get_double(0), {}};
}

}  // namespace

void import_LeakyRelu(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string x_name = operand_at_model_rank(reader, input_name(node, 0));
  const Record& x = reader.nxgraph.node(x_name);
  Record keys{{"op", "leaky_relu"},
              {"x", x_name},
              {"alpha", attribute_float(node, "alpha", 0.01)},
              {"datatype", x.at("datatype")},
              {"format", x.at("format")}};
  same_shape_as(x, keys);
  model_graph::add_node_with_operands(reader.nxgraph, name, keys, {x_name});
}

// The axis is stored as a position from 0. Without an "axis" attribute ONNX takes the last
// axis from operator set 13 on, and axis 1 before it; before 13 the operator also works on
// the input flattened to two dimensions at the axis, which is the softmax over that axis
// alone only when no dimension after it holds more than one entry.
void import_Softmax(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = reader.nxgraph.node(x_name);
  // The axis counts every dimension, also the leading 1 of a tensor held as four; the node's
  // axis numbers the held ones.
  const IntList& shape = shape_of(x);
  const auto rank = static_cast<std::int64_t>(shape.size());
  const bool flattening = reader.opset_version() < 13;
  const std::int64_t axis =
      normalized_axis(node, attribute_int(node, "axis", flattening ? 1 : -1), rank);
  const std::optional<std::int64_t> held = held_axis(shape, axis);
  if (!held) {
    throw ValueError(fmt::format("{}: a softmax over the leading 1 of a five-dimensional tensor",
                                 node_label(node)));
  }
  if (flattening &&
      std::any_of(shape.begin() + axis + 1, shape.end(), [](std::int64_t d) { return d != 1; })) {
    throw ValueError(fmt::format(
        "{}: before operator set 13 Softmax works on the dimensions from axis {} on together "
        "([{}]); only a softmax over one dimension can be converted",
        node_label(node), axis, fmt::join(shape, ", ")));
  }
  Record keys{{"op", "softmax"},
              {"x", x_name},
              {"axes", IntList{*held}},
              {"datatype", x.at("datatype")},
              {"format", x.at("format")}};
  same_shape_as(x, keys);
  model_graph::add_node_with_operands(reader.nxgraph, name, keys, {x_name});
}

// Older operator sets give the bounds as the float attributes "min" and "max", newer ones
// as inputs 1 and 2, either of which may be left out. A bound that is not given becomes an
// infinite float32 constant, with a warning in the attribute form.
void import_Clip(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string x_name = operand_at_model_rank(reader, input_name(node, 0));
  const Record& x = reader.nxgraph.node(x_name);
  const Value datatype = x.at("datatype");
  const Value format = x.at("format");

  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::optional<std::string> bound_names[2];
  std::optional<double> bounds[2];
  if (node.input_size() == 1) {
    for (const auto& a : node.attribute()) {
      if (a.name() == "min") bounds[0] = a.f();
      if (a.name() == "max") bounds[1] = a.f();
    }
    if (!bounds[0]) {
      print_warning(kMinMissing);
      bounds[0] = -kInf;
    }
    if (!bounds[1]) {
      print_warning(kMaxMissing);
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
  // QNF has no clip layer: only a clip that is a relu6 converts, as a relu6 (the clean-up's
  // clip-to-relu6 step). Any other clip is refused here. On the integers of a quantised
  // tensor the bounds are stored values: the relu6 is on that grid, between the stored
  // values that stand for 0 and 6.
  std::string shown[2];
  bool known = true;
  for (int k = 0; k < 2; ++k) {
    if (bound_names[k]) {
      const Bound b = bound_of(reader.nxgraph.node(*bound_names[k]), *bound_names[k]);
      shown[k] = b.value ? fmt::format("{}", *b.value) : b.other;
      if (b.value) {
        bounds[k] = b.value;
      } else {
        known = false;
      }
    } else {
      shown[k] = fmt::format("{}", *bounds[k]);
    }
  }
  const std::optional<std::string> grid_name = stored_grid_of(reader.nxgraph, x_name);
  Record grid;  // the grid the clamped integers stay on, when they are quantised
  if (grid_name) {
    const Record& source = reader.nxgraph.node(*grid_name);
    const bool moved = *grid_name != x_name;
    if (moved && relu6_bounds_on(source).lo.size() > 1) {
      throw ValueError(fmt::format(
          "{}: it clamps the integers of '{}', stored on {} (one scale per channel) and moved "
          "by '{}'; a converted model has no clip layer, and such a Clip is not converted",
          node_label(node), *grid_name, quant_grid_text(source), x_name));
    }
    // One scale has no axis: a grid moved by a reshape or transpose keeps no axis of its own.
    model_graph::copy_quant_keys(source, grid, [&](std::int64_t a) { return moved ? 0 : a; });
  }
  if (!known || !clip_is_relu6(grid_name ? &grid : nullptr, *bounds[0], *bounds[1])) {
    if (!grid_name) {
      throw ValueError(fmt::format(
          "{}: its bounds are min {} and max {}; a converted model has no clip layer, and only a "
          "Clip between the one-element constants 0 and 6 (shape [] or [1]) converts (as a relu6 layer)",
          node_label(node), shown[0], shown[1]));
    }
    const Relu6Bounds relu6 = relu6_bounds_on(grid);
    throw ValueError(fmt::format(
        "{}: its bounds min {} and max {} are stored values of the integers of '{}' ({}){}; a "
        "converted model has no clip layer, and a Clip of quantised integers converts (as a "
        "relu6 layer) only between the one-element constants that stand for 0 and 6 on that "
        "grid (min [{}] and max [{}])",
        node_label(node), shown[0], shown[1], *grid_name, quant_grid_text(grid),
        known ? ", " + real_values_text(grid, *bounds[0], *bounds[1]) : std::string(),
        fmt::join(relu6.lo, ", "), fmt::join(relu6.hi, ", ")));
  }
  const char* suffixes[2] = {"_ks_min", "_ks_max"};
  for (int k = 0; k < 2; ++k) {
    if (bound_names[k]) continue;
    bound_names[k] = model_graph::unique_node_name(reader.nxgraph, name + suffixes[k],
                                                   reader.model_tensor_names());
    add_constant(reader, *bound_names[k], float32_value(*bounds[k]));
  }
  Record& clip = reader.nxgraph.add_node(name, Record{{"op", "clip"},
                                                      {"input", x_name},
                                                      {"min", *bound_names[0]},
                                                      {"max", *bound_names[1]},
                                                      {"datatype", datatype},
                                                      {"format", format}});
  same_shape_as(x, clip);
  // The clamped integers stay on their grid.
  if (grid_name) model_graph::copy_quant_keys(grid, clip);
  reader.nxgraph.add_edge(x_name, name);
  reader.nxgraph.add_edge(*bound_names[0], name);
  reader.nxgraph.add_edge(*bound_names[1], name);
}

// x * relu6(x + 3) / 6 from primitive nodes for float32; one hard "swish" node otherwise.
void import_TFL_HARD_SWISH(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string x_name = operand_at_model_rank(reader, input_name(node, 0));
  const Record& x = reader.nxgraph.node(x_name);
  const IntList shape = shape_of(x);
  const Value datatype = x.at("datatype");
  const Value format = x.at("format");
  Graph& g = reader.nxgraph;
  const auto operation = [&](const std::string& n, std::string_view op, const std::string& a,
                             const std::string* b) {
    Record keys{{"op", op}, {"x", a}};
    if (b) keys.set("y", *b);
    keys.set("output_shape", shape);
    keys.set("format", format);
    keys.set("datatype", datatype);
    model_graph::add_node_with_operands(g, n, keys, {a});
    if (b) g.add_edge(*b, n);
  };

  if (datatype.as_dtype() != dtypes::float32) {
    model_graph::add_node_with_operands(g, name,
                                        Record{{"op", "swish"},
                                               {"x", x_name},
                                               {"hard", 1},
                                               {"beta", 1},
                                               {"datatype", datatype},
                                               {"format", format},
                                               {"output_shape", shape}},
                                        {x_name});
    return;
  }
  // Beside an operand of rank 0 the constants have rank 0 too, so that the result keeps it.
  const Shape one = shape.empty() ? Shape{} : Shape{1};
  const std::string three =
      model_graph::unique_node_name(reader.nxgraph, name + "_ks_3", reader.model_tensor_names());
  add_constant(reader, three, NdArray::full(dtypes::float32, one, 3.0));
  const std::string plus3 = model_graph::unique_node_name(reader.nxgraph, name + "_ks_plus_3",
                                                          reader.model_tensor_names());
  operation(plus3, "add", x_name, &three);
  const std::string relu6 = model_graph::unique_node_name(reader.nxgraph, name + "_ks_relu6",
                                                          reader.model_tensor_names());
  operation(relu6, "relu6", plus3, nullptr);
  const std::string six =
      model_graph::unique_node_name(reader.nxgraph, name + "_ks_6", reader.model_tensor_names());
  add_constant(reader, six, NdArray::full(dtypes::float32, one, 6.0));
  const std::string div6 =
      model_graph::unique_node_name(reader.nxgraph, name + "_ks_div6", reader.model_tensor_names());
  operation(div6, "div", relu6, &six);
  operation(name, "mul", x_name, &div6);
}

}  // namespace kestrova_qnf::onnx_reader
