// Split and Unpack: one node per output, output i named as IR references name it (the IR
// node's name, then name:1, name:2, ...): a slice of the value (Split), or a reshape of one
// (Unpack, which drops the axis). A part that no
// node reads goes after the walk (ZIdudImporter::prune_if_unread).
#include <fmt/format.h>

#include <optional>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/importers/shape.hpp"

namespace kestrova_qnf::zidud_reader {

using namespace shape_steps;

// Cuts input 1 into "num_split" equal parts along the constant axis of input 0 (a negative
// axis counts from the end); the axis constant is removed unless another node consumes
// it. An axis outside the value's dimensions, or a count that does not divide its extent
// (a count below 1 divides nothing), ends in a shape-check failure.
void import_Split(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string failure_name = reader.gen_name(dnn_node.name());
  const IntList in_shape = model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, 1));
  const std::string value = reader.gen_name(dnn_node.input(1));
  const Record& axis_record = reader.get_node_from_graph(dnn_node, 0);
  const std::string axis_name = reader.gen_name(dnn_node.input(0));
  const std::int64_t axis_value = first_int(constant_operand(axis_record, dnn_node, "axis"), dnn_node, "axis");
  remove_if_unconsumed(reader.nxgraph, axis_name);
  const std::int64_t count = attr_int(dnn_node, {"num_split"}).value_or(0);

  const auto rank = static_cast<std::int64_t>(in_shape.size());
  const std::int64_t axis = axis_value < 0 ? axis_value + rank : axis_value;
  if (axis < 0 || axis >= rank) {
    raise_shape_propagation_error(reader.nxgraph, failure_name, {value},
                                  "Split axis must be less than the rank of value");
  }
  const std::int64_t extent = in_shape[static_cast<std::size_t>(axis)];
  if (count < 1 || extent % count != 0) {
    raise_shape_propagation_error(reader.nxgraph, failure_name, {value},
                                  "num_split does not evenly divide value[axis]");
  }
  charge_nodes(count, in_shape.size(), dnn_node);
  const std::int64_t part = extent / count;
  IntList axes;
  for (std::int64_t d = 0; d < rank; ++d) axes.push_back(d);
  IntList output_shape = in_shape;
  output_shape[static_cast<std::size_t>(axis)] = part;
  for (std::int64_t i = 0; i < count; ++i) {
    IntList begin(in_shape.size(), 0);
    IntList end = in_shape;
    begin[static_cast<std::size_t>(axis)] = part * i;
    end[static_cast<std::size_t>(axis)] = part * (i + 1);
    const std::string part = output_name(reader.nxgraph, dnn_node, i, value);
    add_slice_node(reader.nxgraph, part, value, axes, begin, end, output_shape);
    reader.prune_if_unread(part);
  }
}

// Cuts input 0 into "num" one-element slices along "axis" (one integer or a list of one; a
// negative axis counts from the end), each a slice node (named after the Unpack, "_slice"
// and its position) keeping the axis as 1 and a reshape without it, under the output's name.
// A node without "num" unpacks every element of the axis ("num" 0: no output). An axis
// outside the value's dimensions, or more outputs than the axis has elements, is a
// ValueError naming the node.
void import_Unpack(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const IntList in_shape = model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, 0));
  const std::string value = reader.gen_name(dnn_node.input(0));
  const std::optional<std::int64_t> num = attr_int(dnn_node, {"num"});
  const std::int64_t axis_value = attr_int(dnn_node, {"axis"}).value_or(0);
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  const std::int64_t axis = axis_value < 0 ? axis_value + rank : axis_value;
  if (axis < 0 || axis >= rank) {
    throw OperandShapeError(fmt::format("Unpack {}: axis {} is not a dimension of its input of shape {}",
                                        dnn_node.name(), axis_value, Value(in_shape).repr()));
  }
  const std::int64_t extent = in_shape[static_cast<std::size_t>(axis)];
  // Without "num", every element of the axis: the count the operator's outputs have.
  const std::int64_t count = num.value_or(extent);
  if (count > extent) {
    throw OperandShapeError(fmt::format("Unpack {}: {} outputs from an axis of {} elements", dnn_node.name(),
                                        count, extent));
  }
  // Two nodes per output: the slice, and the reshape that drops the axis.
  charge_nodes(count, in_shape.size(), dnn_node);
  charge_nodes(count, in_shape.size(), dnn_node);
  IntList slice_shape = in_shape;
  slice_shape[static_cast<std::size_t>(axis)] = 1;
  IntList output_shape = in_shape;
  output_shape.erase(output_shape.begin() + axis);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string slice = reader.derived_node_name(dnn_node.name(), fmt::format("{}_slice{}", dnn_node.name(), i));
    const std::string part = output_name(reader.nxgraph, dnn_node, i, slice);
    add_slice_node(reader.nxgraph, slice, value, {axis}, {i}, {i + 1}, slice_shape);
    add_reshape_node(reader.nxgraph, part, slice, output_shape, false);
    reader.prune_if_unread(part);
    reader.prune_if_unread(slice);
  }
}

}  // namespace kestrova_qnf::zidud_reader
