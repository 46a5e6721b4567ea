// Steps shared by the element-wise and tensor-shape importers (steps.hpp).
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/nnef_reader/importers/steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/broadcast.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"

namespace kestrova_qnf::nnef_reader {


// The product starts at 1, so [1, 3, 8] gives 24, the empty shape gives 1 and a single extent of 0
// gives 0. Each step goes through checked_mul because a plain 64-bit product of signed extents
// could overflow, which is undefined behaviour in C++.
std::int64_t element_count(const IntList& shape) {
  std::int64_t count = 1;
  for (const std::int64_t d : shape) count = checked_mul(count, d, "Element count");
  return count;
}

std::string list_text(const IntList& list) { return fmt::format("[{}]", fmt::join(list, ", ")); }

std::string axes_text(std::string_view rule, const IntList& axes, const IntList& input_shape) {
  return fmt::format("{}: axes {} of an input of shape {}", rule, list_text(axes), list_text(input_shape));
}

IntList define_elementwise_binary_output_shape(const NNEFImporter& /*reader*/, const IntList& x,
                                               const IntList& y) {
  // Leading alignment pairs the first entries: for x = [4, 3, 8] and y = [4], y counts as [4, 1,
  // 1] and the result is [4, 3, 8]. Aligning at the end would pair 8 with 4 and reject the same
  // operands. An empty optional means that no common shape exists.
  std::optional<IntList> out =
      broadcast_shape(x, y, {BroadcastPolicy::Align::leading, BroadcastPolicy::Open::none});
  if (!out) {
    throw AssertionFailure("Binary operands could not be broadcast together with shapes " + list_text(x) +
                           ", " + list_text(y));
  }
  return std::move(*out);
}

IntList calc_binary_output(NNEFImporter& reader, const std::string& node_name, const IntList& x,
                           const IntList& y, const std::string& x_name, const std::string& y_name) {
  // Only AssertionFailure is turned into a failure of the node; other exceptions pass through
  // unchanged. The handler returns no value, so this relies on raise_shape_propagation_error
  // leaving by an exception.
  try {
    return define_elementwise_binary_output_shape(reader, x, y);
  } catch (const AssertionFailure& failure) {
    raise_shape_propagation_error(reader.nxgraph, node_name, {x_name, y_name}, failure.what());
  }
}

std::string add_constant_node(NNEFImporter& reader, const std::string& base, const NdArray& array) {
  const IntList shape(array.shape().begin(), array.shape().end());
  const std::string name = reader.new_node_name(base);
  // Both shape keys start from the array's own shape, so the record and its payload agree when the
  // node enters the graph. Code that reshapes the payload has to update both keys, as
  // operand_beside does.
  reader.nxgraph.add_node(name, Record{{"op", "constant"},
                                       {"shape", shape},
                                       {"output_shape", shape},
                                       {"np_tensor", array},
                                       {"np_dtype", array.dtype()}});
  return name;
}

std::string literal_constant(NNEFImporter& reader, const std::string& base, const Value& literal) {
  NdArray array;
  if (literal.is_bool()) {
    array = NdArray::full(dtypes::bool_, {1}, literal.as_bool() ? 1.0 : 0.0);
  } else if (literal.is_int()) {
    const std::int64_t v = literal.as_int();
    // The range is tested on the 64-bit value, before an int32 array is built from it: 2147483647
    // is accepted, while 2147483648 is a ValueError instead of a silently changed number.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      throw ValueError(fmt::format("The literal {} of '{}' does not fit 32 bits", v, base));
    }
    array = NdArray::from_ints(dtypes::int32, {v});
  } else if (literal.is_double()) {
    array = NdArray::full(dtypes::float32, {1}, literal.to_double());
  } else {
    throw TypeError(fmt::format("The operand {} of '{}' is neither a tensor nor a number",
                                literal.repr(), base));
  }
  return add_constant_node(reader, base, array);
}

// A tensor operand leaves the graph untouched, but each call with a literal adds another constant
// node. Call it once per operand and keep the returned name, as import_binary does.
std::string operand_node(NNEFImporter& reader, const Operand& operand, const std::string& base) {
  if (operand.is_node()) return operand.name();
  return literal_constant(reader, base, operand.value());
}

TextList tensor_names(const NNEFImporter& reader, const Record& record, std::string_view param,
                      bool must_exist, std::string_view what) {
  const Value& list = record.at(param);
  TextList names;
  // The parameter may be held in two forms. A text list is taken whole, since its entries are
  // already text; a general list is tested entry by entry, and the first entry that is not text
  // ends the read.
  if (list.is_text_list()) {
    names = list.as_text_list();
  } else if (list.is_list()) {
    for (const Value& entry : list.as_list()) {
      if (!entry.is_text()) throw KeyError(entry.repr());
      names.push_back(entry.as_text());
    }
  } else {
    throw TypeError(fmt::format("{} is {}, not a list of tensors", what, list.repr()));
  }
  if (names.empty()) throw IndexError(fmt::format("{} is an empty list", what));
  if (must_exist) {
    // The returned node is not used; the lookup is made for the exception it raises on an unknown
    // name. Without must_exist the names are returned without being compared with the graph.
    for (const std::string& name : names) reader.nxgraph.node(name);
  }
  return names;
}

void import_unary(NNEFImporter& reader, const nnef::Operation& operation, const std::string& op_name) {
  const std::string& name = NNEFImporter::output_name(operation, "y");
  const Operand x = reader.get_node_from_graph(operation, "x");
  const IntList shape = model_graph::output_shape_of(x.node());
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", op_name}, {"x", x.name()}, {"output_shape", shape}}, {x.name()});
}

std::string operand_beside(NNEFImporter& reader, const std::string& name, bool literal, const std::string& other) {
  Graph& g = reader.nxgraph;
  const Record& c = g.node(name);
  const Value* payload = c.get("np_tensor");
  // The copy is made only for a literal constant of shape [1] beside an operand of rank 0. Beside
  // a [4, 3] tensor the [1] constant broadcasts without changing the result's rank, so its name is
  // returned as it is. The null test on the payload has to come before is_array().
  if (!literal || !model_graph::output_shape_of(g.node(other)).empty() ||
      model_graph::output_shape_of(c) != IntList{1} || payload == nullptr || !payload->is_array() ||
      !model_graph::op_is(c, "constant")) {
    return name;
  }
  // The predicate also looks in reader.graph.tensors, so that a tensor name of the model counts as
  // used even when the graph has no node for it yet.
  const std::string scalar = model_graph::unique_node_name(
      g, name + "_rank0", [&](const std::string& n) { return reader.graph.tensors.count(n) != 0; });
  // The edits go to a separate record, so the [1] constant stays in the graph unchanged. The
  // reference c is last read here, before add_node changes the graph.
  Record copy = c;
  // A shape with no extents still holds one element, so the single value fits it.
  copy.set("np_tensor", reshape(payload->as_array(), {}));
  copy.set("shape", IntList{});
  copy.set("output_shape", IntList{});
  g.add_node(scalar, std::move(copy));
  return scalar;
}

void import_binary(NNEFImporter& reader, const nnef::Operation& operation, const std::string& op_name) {
  const std::string& name = NNEFImporter::output_name(operation, "z");
  const Operand x = reader.get_node_from_graph(operation, "x");
  const Operand y = reader.get_node_from_graph(operation, "y");
  // Both operands must be nodes before operand_beside runs, because it reads the shape of the
  // other one from the graph. For a result named z, a literal x becomes a constant based on the
  // name z_x.
  const std::string x_operand = operand_node(reader, x, name + "_x");
  const std::string y_operand = operand_node(reader, y, name + "_y");
  // With x a tensor of shape [] and y the literal 2.0, y is replaced by its rank 0 copy and the
  // result is [] rather than [1]. Two literals both stay at [1], since neither has rank 0.
  const std::string x_name = operand_beside(reader, x_operand, !x.is_node(), y_operand);
  const std::string y_name = operand_beside(reader, y_operand, !y.is_node(), x_operand);
  // The shapes are read under the final names, so a rank 0 copy takes part in the broadcast in
  // place of its [1] source.
  const IntList shape = calc_binary_output(reader, name, model_graph::output_shape_of(reader.nxgraph.node(x_name)),
                                           model_graph::output_shape_of(reader.nxgraph.node(y_name)), x_name, y_name);
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", op_name}, {"x", x_name}, {"y", y_name}, {"output_shape", shape}},
                                      {x_name, y_name});
}

void check_axes(NNEFImporter& reader, const std::string& node_name, const std::string& input, const IntList& axes,
                const IntList& in_shape) {
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  // The rules are tried in order and the first broken one is reported. For rank 3, [-1] breaks the
  // first, [3] the second, and [1, 1] the third, as its set has one entry against two in the list.
  // An empty list passes, while a rank 0 input rejects any axis.
  const char* failed = nullptr;
  if (std::any_of(axes.begin(), axes.end(), [](std::int64_t a) { return a < 0; })) {
    failed = "All items in axes must be non-negative";
  } else if (std::any_of(axes.begin(), axes.end(), [&](std::int64_t a) { return a >= rank; })) {
    failed = "All items in axes must be less than the rank of input";
  } else if (std::set<std::int64_t>(axes.begin(), axes.end()).size() != axes.size()) {
    failed = "All items in axes must be unique";
  }
  if (failed) raise_shape_propagation_error(reader.nxgraph, node_name, {input}, axes_text(failed, axes, in_shape));
}

void import_reduce(NNEFImporter& reader, const nnef::Operation& operation, const std::string& op_name) {
  const std::string& name = NNEFImporter::output_name(operation);
  const Operand input = reader.get_node_from_graph(operation, "input");
  const IntList in_shape = model_graph::output_shape_of(input.node());
  const IntList axes = operation.attribs.at("axes").to_int_list();
  check_axes(reader, name, input.name(), axes, in_shape);

  IntList shape = in_shape;
  // The axes index the shape directly, so check_axes must have run first: axis 3 of a rank 3 shape
  // would write past its end. For [1, 3, 8, 8] and axes [2, 3] the result is [1, 3, 1, 1].
  for (const std::int64_t a : axes) shape[static_cast<std::size_t>(a)] = 1;
  model_graph::add_node_with_operands(
      reader.nxgraph, name, Record{{"op", op_name}, {"input", input.name()}, {"axes", axes}, {"output_shape", shape}},
      {input.name()});
}

}  // namespace kestrova_qnf::nnef_reader
