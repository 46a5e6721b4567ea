// Transpose and Pad: one node named as the IR node, its constant operand folded in.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/conversion_rules/pad_folding.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/importers/shape.hpp"

namespace kestrova_qnf::zidud_reader {

using namespace shape_steps;

// Permutes input 0 by the constant of input 1 (negative entries count from the end; its
// node is removed unless another node consumes it). `axes` holds the permutation counted
// from the front, as the shuffle layer reads it. A constant that is no permutation of the
// input's dimensions -- too few or too many entries, one outside the input's dimensions, or
// one named twice -- ends in a shape-check failure naming the permutation and the shape.
void import_Transpose(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const IntList in_shape = model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, 0));
  const std::string input = reader.gen_name(dnn_node.input(0));
  const Record& perm_record = reader.get_node_from_graph(dnn_node, 1);
  const std::string perm_name = reader.gen_name(dnn_node.input(1));
  const IntList axes = constant_operand(perm_record, dnn_node, "permutation").to_ints();
  remove_if_unconsumed(reader.nxgraph, perm_name);
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  const std::string shape_text = Value(in_shape).repr();
  const auto fail = [&](const std::string& why) {
    raise_shape_propagation_error(reader.nxgraph, name, {input},
                                  fmt::format("Transpose {}: the permutation {} {}", name, Value(axes).repr(), why));
  };
  IntList permutation, output_shape;
  std::vector<bool> named(in_shape.size(), false);
  for (std::int64_t i = 0; i < rank; ++i) {
    const std::int64_t p = i < static_cast<std::int64_t>(axes.size()) ? axes[static_cast<std::size_t>(i)] : rank;
    if (p < -rank || p >= rank) {
      fail(fmt::format("names no dimension of the input of shape {} (one in [{}, {})) for its output dimension {}",
                       shape_text, -rank, rank, i));
    }
    const std::int64_t at = p < 0 ? p + rank : p;
    if (named[static_cast<std::size_t>(at)]) {
      fail(fmt::format("names dimension {} of the input of shape {} twice", at, shape_text));
    }
    named[static_cast<std::size_t>(at)] = true;
    permutation.push_back(at);
    output_shape.push_back(in_shape[static_cast<std::size_t>(at)]);
  }
  if (static_cast<std::int64_t>(axes.size()) > rank) {
    fail(fmt::format("holds {} entries for the {} dimensions of the input of shape {}", axes.size(), rank, shape_text));
  }
  model_graph::add_node_with_operands(
      reader.nxgraph, name,
      Record{{"op", "transpose"}, {"input", input}, {"axes", permutation}, {"output_shape", output_shape}}, {input});
}

namespace {

// The value a Pad fills with: its "constant_values" attribute (a number in any form
// attr_number reads) or its third operand, a constant of one value; 0 where it gives
// neither. The network's data is float, and so is the fill, whole or not (40000.0 is no
// integer). An operand the model computes or of another count of values, or an attribute
// and an operand that differ, are refused naming the node.
Value pad_fill(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const std::optional<double> attribute = attr_number(dnn_node, {"constant_values"});
  std::optional<double> operand;
  if (dnn_node.input_size() > 2 && !dnn_node.input(2).empty() && dnn_node.input(2).front() != '^') {
    const NdArray& fill = constant_operand(reader.get_node_from_graph(dnn_node, 2), dnn_node, "fill value");
    const std::string fill_name = reader.gen_name(dnn_node.input(2));
    if (fill.size() != 1) {
      throw ValueError(fmt::format("Pad {}: its fill value operand {} holds {} values of shape {}; a pad fills with "
                                   "one value",
                                   name, fill_name, fill.size(), Value(fill.shape()).repr()));
    }
    operand = fill.get_double(0);
    remove_if_unconsumed(reader.nxgraph, fill_name);
  }
  if (attribute && operand && *attribute != *operand) {
    throw ValueError(fmt::format("Pad {}: its attribute \"constant_values\" ({}) and its fill value operand ({}) "
                                 "say different things",
                                 name, *attribute, *operand));
  }
  return pad_folding::float_fill(attribute ? *attribute : operand.value_or(0.0));
}

}  // namespace

// Pads input 0 by the constant of input 1, one (before, after) row per dimension, with the
// value pad_fill gives; the constant stays, with an edge to the pad node. `head` and `tail`
// hold one entry per row, one per dimension of the input, as the pad layer reads them (a
// following conv absorbs those of a 4-D pad where it fills with 0; a pad of five or more
// dimensions stays a pad layer over every dimension). Only the constant mode: a "mode" (any spelling case) other than CONSTANT is
// refused naming the node and the mode. Rows that do not match the input's dimensions end in
// a shape-check failure; paddings that are not rows of two entries, or fewer than four rows,
// are a ValueError.
void import_Pad(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  if (const std::optional<std::string> mode = attr_text(dnn_node, {"mode"})) {
    std::string upper = *mode;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper != "CONSTANT") {
      throw ValueError(fmt::format("Pad {}: its attribute \"mode\" is \"{}\"; the converter pads with a constant "
                                   "value only (mode CONSTANT)",
                                   name, escape_log_text(*mode, 64)));
    }
  }
  IntList output_shape = model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, 0));
  const std::string input = reader.gen_name(dnn_node.input(0));
  const NdArray& paddings = constant_operand(reader.get_node_from_graph(dnn_node, 1), dnn_node, "paddings");
  const std::string paddings_name = reader.gen_name(dnn_node.input(1));
  if (paddings.ndim() != 2 || paddings.shape()[1] != 2) {
    throw ValueError(fmt::format("Pad {}: the paddings are not rows of (before, after): shape {}", name,
                                 Value(paddings.shape()).repr()));
  }
  const auto rows = static_cast<std::size_t>(paddings.shape()[0]);
  if (rows != output_shape.size()) {
    raise_shape_propagation_error(reader.nxgraph, name, {input, paddings_name},
                                  "Dimensions of padding and input do not match");
  }
  if (rows < 4) {
    throw OperandShapeError(fmt::format("Pad {}: {} rows of paddings; this reader pads tensors of four or more "
                                        "dimensions",
                                        name, rows));
  }
  const bool integral = paddings.dtype().is_integer();
  ValueList padding;
  IntList head, tail;
  for (std::size_t i = 0; i < rows; ++i) {
    const auto at = static_cast<std::int64_t>(2 * i);
    if (integral) {
      padding.emplace_back(IntList{paddings.get_int(at), paddings.get_int(at + 1)});
    } else {
      padding.emplace_back(DoubleList{paddings.get_double(at), paddings.get_double(at + 1)});
    }
    const std::int64_t before = paddings.get_int(at);
    const std::int64_t after = paddings.get_int(at + 1);
    head.push_back(before);
    tail.push_back(after);
    auto& dim = output_shape[i];
    dim = checked_add(checked_add(dim, before, "A padded dimension"), after, "A padded dimension");
  }
  check_output_shape(output_shape, dnn_node);
  const Value value = pad_fill(reader, dnn_node);
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", "pad"},
                                             {"input", input},
                                             {"padding", padding},
                                             {"head", head},
                                             {"tail", tail},
                                             {"value", value},
                                             {"output_shape", output_shape}},
                                      {input, paddings_name});
}

}  // namespace kestrova_qnf::zidud_reader
