// LeakyRelu, Softmax, ReduceMean and the hard-swish pattern.
#include <fmt/format.h>

#include <algorithm>

#include "kestrova_qnf/onnx_reader/importers/compute.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

// Sorted positions of `axes` over `rank` dimensions; a repeated axis is a ValueError.
IntList normalized_axes(const onnx::NodeProto& node, const IntList& axes, std::int64_t rank) {
  IntList out;
  out.reserve(axes.size());
  for (const std::int64_t a : axes) out.push_back(normalized_axis(node, a, rank));
  std::sort(out.begin(), out.end());
  if (std::adjacent_find(out.begin(), out.end()) != out.end()) {
    throw ValueError(fmt::format("{}: axes [{}] name a dimension twice", node_label(node),
                                 fmt::join(axes, ", ")));
  }
  return out;
}

}  // namespace

void import_LeakyRelu(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = reader.nxgraph.node(x_name);
  Record keys{{"op", "leaky_relu"},
              {"x", x_name},
              {"alpha", attribute_float(node, "alpha", 0.01)},
              {"datatype", x.at("datatype")},
              {"format", x.at("format")},
              {"output_shape", x.at("output_shape").as_int_list()}};
  // A tensor held under the five-dimension rule gives one held alike.
  if (const Value* base = x.get("base_shape")) keys.set("base_shape", *base);
  reader.nxgraph.add_node(name, keys);
  reader.nxgraph.add_edge(x_name, name);
}

// The axis is stored as a position from 0. Without an "axis" attribute ONNX takes the last
// axis from operator set 13 on, and axis 1 before it; before 13 the operator also works on
// the input flattened to two dimensions at the axis, which is the softmax over that axis
// alone only when no dimension after it holds more than one entry.
void import_Softmax(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = reader.nxgraph.node(x_name);
  // The axis counts every dimension, also the leading 1 of a tensor held under the
  // five-dimension rule; the node's axis numbers the held ones.
  const IntList& shape = shape_of(x);
  const auto rank = static_cast<std::int64_t>(shape.size());
  const bool flattening = reader.opset_version() < 13;
  const std::int64_t axis =
      normalized_axis(node, attribute_int(node, "axis", flattening ? 1 : -1), rank);
  const bool held = x.contains("base_shape");
  if (held && axis == 0) {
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
              {"axes", IntList{held ? axis - 1 : axis}},
              {"datatype", x.at("datatype")},
              {"format", x.at("format")},
              {"output_shape", x.at("output_shape").as_int_list()}};
  if (held) keys.set("base_shape", shape);
  reader.nxgraph.add_node(name, keys);
  reader.nxgraph.add_edge(x_name, name);
}

// Axes come from the "axes" attribute, or (operator set 18) from a constant second input;
// without either every axis is reduced, unless "noop_with_empty_axes" asks for none. Axes
// count every dimension of the input, also the leading 1 of a tensor held under the
// five-dimension rule; the node's `axes` number the dimensions of its input's
// `output_shape`, and its `output_shape` is the result's (itself under the rule when it
// keeps five dimensions). Reducing nothing but the leading 1 is a reshape.
void import_ReduceMean(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& in_name = input_name(node, 0);
  const Record& in = reader.nxgraph.node(in_name);
  const IntList& in_shape = shape_of(in);
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  const bool shortened = in.contains("base_shape");

  std::optional<IntList> given = attribute_ints(node, "axes");
  if (!given) {
    if (const Record* axes = optional_operand(reader, node, 1)) {
      if (!axes->contains("np_tensor")) {
        throw ValueError(fmt::format("{}: its axes input '{}' is not a constant", node_label(node),
                                     input_name(node, 1)));
      }
      given = axes->at("np_tensor").as_array().to_ints();
    }
  }
  IntList axes;
  if (given && !given->empty()) {
    axes = normalized_axes(node, *given, rank);
  } else if (attribute_int(node, "noop_with_empty_axes", 0) == 0) {
    for (std::int64_t a = 0; a < rank; ++a) axes.push_back(a);
  }
  const bool keep_dims = attribute_int(node, "keepdims", 1) != 0;

  IntList out_shape = in_shape;
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    if (keep_dims) {
      out_shape[static_cast<std::size_t>(*it)] = 1;
    } else {
      out_shape.erase(out_shape.begin() + *it);
    }
  }
  // The axes of the input as the graph holds it.
  IntList held_axes;
  for (const std::int64_t a : axes) {
    if (!shortened) {
      held_axes.push_back(a);
    } else if (a > 0) {
      held_axes.push_back(a - 1);
    }
  }
  Graph& g = reader.nxgraph;
  if (held_axes.empty() && !axes.empty()) {
    // Only the leading 1 of a shortened tensor: the same values in another shape.
    g.add_node(name, Record{{"op", "reshape"},
                            {"input", in_name},
                            {"datatype", in.at("datatype")},
                            {"format", "none"},
                            {"output_shape", std::move(out_shape)}});
    g.add_edge(in_name, name);
    apply_five_dim_rule(reader, name);
    return;
  }
  const bool four = keep_dims && rank == 4 && !shortened;
  g.add_node(name, Record{{"op", "mean_reduce"},
                          {"input", in_name},
                          {"axes", held_axes},
                          {"keep_dims", keep_dims},
                          {"datatype", in.at("datatype")},
                          {"format", four ? in.at("format") : Value("none")},
                          {"output_shape", std::move(out_shape)}});
  g.add_edge(in_name, name);
  if (apply_five_dim_rule(reader, name) || (shortened && keep_dims)) {
    // A kept-dimension result of a shortened input: the reduction keeps its axes in the
    // held numbering, so the reduced shape follows from its input's held shape.
    Record& r = g.node(name);
    IntList held = in.at("output_shape").as_int_list();
    for (const std::int64_t a : held_axes) held[static_cast<std::size_t>(a)] = 1;
    if (r.at("output_shape").as_int_list() != held) {
      throw ValueError(fmt::format("{}: its result [{}] cannot be held as [{}]", node_label(node),
                                   fmt::join(shape_of(r), ", "), fmt::join(held, ", ")));
    }
  }
}

// x * relu6(x + 3) / 6 from primitive nodes for float32; one hard "swish" node otherwise.
void import_TFL_HARD_SWISH(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = reader.nxgraph.node(x_name);
  const IntList shape = x.at("output_shape").as_int_list();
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
    g.add_node(n, keys);
    g.add_edge(a, n);
    if (b) g.add_edge(*b, n);
  };

  if (datatype.as_dtype() != dtypes::float32) {
    g.add_node(name, Record{{"op", "swish"},
                            {"x", x_name},
                            {"hard", 1},
                            {"beta", 1},
                            {"datatype", datatype},
                            {"format", format},
                            {"output_shape", shape}});
    g.add_edge(x_name, name);
    return;
  }
  const std::string three = unique_name(reader, name + "_ks_3");
  add_constant(reader, three, NdArray::full(dtypes::float32, {1}, 3.0));
  const std::string plus3 = unique_name(reader, name + "_ks_plus_3");
  operation(plus3, "add", x_name, &three);
  const std::string relu6 = unique_name(reader, name + "_ks_relu6");
  operation(relu6, "relu6", plus3, nullptr);
  const std::string six = unique_name(reader, name + "_ks_6");
  add_constant(reader, six, NdArray::full(dtypes::float32, {1}, 6.0));
  const std::string div6 = unique_name(reader, name + "_ks_div6");
  operation(div6, "div", relu6, &six);
  operation(name, "mul", x_name, &div6);
}

}  // namespace kestrova_qnf::onnx_reader
