// Slice and StridedSlice: "slice" nodes whose bounds are folded from constant operands.
// A slice node's begin and end are positions in the axis, 0 <= begin < end <= extent, as
// the QNF slice layer reads them: bounds that the operators count from the end, and sizes
// of -1 (to the end of the axis), are resolved here.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/importers/shape.hpp"

namespace kestrova_qnf::zidud_reader {

using namespace shape_steps;

namespace {

constexpr const char* kAxesText = "All items in axes must be less than the rank of input";

IntList leading_axes(std::size_t n) {
  IntList axes;
  for (std::size_t d = 0; d < n; ++d) axes.push_back(static_cast<std::int64_t>(d));
  return axes;
}

void add_slice(ZIdudImporter& reader, const std::string& name, const std::string& input,
               const IntList& begin, const IntList& end, const IntList& output_shape) {
  add_slice_node(reader.nxgraph, name, input, leading_axes(begin.size()), begin, end, output_shape);
}

void check_bound_lengths(const zidud_ir::NodeDef& dnn_node, const IntList& begin,
                         const IntList& other, std::string_view other_role) {
  if (other.size() != begin.size()) {
    throw ValueError(fmt::format("{} {}: begin holds {} entries and {} {}", dnn_node.op(),
                                 dnn_node.name(), begin.size(), other_role, other.size()));
  }
}

// Bit k of a mask attribute.
bool mask_bit(std::int64_t mask, std::size_t k) {
  return k < 64 && ((static_cast<std::uint64_t>(mask) >> k) & 1u) != 0;
}

}  // namespace

// Takes begin and size (constants, inputs 1 and 2; a negative begin counts from the end, a
// size of -1 runs to the end of the axis) on the leading axes of input 0, stored as the
// positions [begin, begin + size); the axes past them are taken whole. The constants stay unconnected. More axes than the input has
// dimensions end in a shape-check failure; a begin outside its axis, a size below 1 (but
// -1) or one that runs past the end of the axis is a ValueError.
void import_Slice(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const IntList in_shape = model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, 0));
  const std::string input = reader.gen_name(dnn_node.input(0));
  const IntList begin = int32_values(constant_operand(reader.get_node_from_graph(dnn_node, 1), dnn_node, "begin"));
  const IntList size = int32_values(constant_operand(reader.get_node_from_graph(dnn_node, 2), dnn_node, "size"));
  check_bound_lengths(dnn_node, begin, size, "size");
  if (begin.size() > in_shape.size()) {
    raise_shape_propagation_error(reader.nxgraph, name, {input}, kAxesText);
  }
  IntList starts, end, output_shape;
  for (std::size_t k = 0; k < begin.size(); ++k) {
    // The slice must take at least one element and stay inside the axis.
    const std::int64_t extent = in_shape[k];
    const std::int64_t start = begin[k] < 0 ? begin[k] + extent : begin[k];
    if (start < 0 || start >= extent) {
      throw OperandShapeError(fmt::format("Slice {}: begin {} is outside axis {} of extent {}", name, begin[k], k,
                                          extent));
    }
    starts.push_back(start);
    if (size[k] == -1) {
      end.push_back(extent);
      output_shape.push_back(extent - start);
    } else if (size[k] < 1) {
      throw ValueError(fmt::format("Slice {}: size {} on axis {} takes no element (a size is positive, or -1 "
                                   "for the rest of the axis)",
                                   name, size[k], k));
    } else if (size[k] > extent - start) {
      throw OperandShapeError(fmt::format("Slice {}: begin {} and size {} run past the end of axis {} of extent {}",
                                          name, begin[k], size[k], k, extent));
    } else {
      end.push_back(start + size[k]);
      output_shape.push_back(size[k]);
    }
  }
  // Axes past the listed ones are taken whole.
  output_shape.insert(output_shape.end(), in_shape.begin() + static_cast<std::ptrdiff_t>(begin.size()),
                      in_shape.end());
  check_output_shape(output_shape, dnn_node);
  add_slice(reader, name, input, starts, end, output_shape);
}

// Unit-stride slices of input 0 from the constants begin, end and strides (inputs 1 to 3,
// removed unless another node consumes them). "begin_mask" and "end_mask" take a bound to
// the start or end of its axis, bounds are clamped to the axis, and an axis of
// "shrink_axis_mask" takes the one element at its begin; such axes are then dropped by a
// reshape named as the IR node, fed by the slice (named with "_slice"). The node holds the
// positions the bounds point at. A stride other than 1 is an assertion failure;
// "ellipsis_mask" and "new_axis_mask", and a slice that leaves an axis empty, are refused.
void import_StridedSlice(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const IntList in_shape = model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, 0));
  const std::string input = reader.gen_name(dnn_node.input(0));
  std::vector<IntList> bounds;
  TextList constants;
  for (const auto& [k, role] : {std::pair{1, "begin"}, {2, "end"}, {3, "strides"}}) {
    const Record& record = reader.get_node_from_graph(dnn_node, k);
    constants.push_back(reader.gen_name(dnn_node.input(k)));
    bounds.push_back(int32_values(constant_operand(record, dnn_node, role)));
  }
  for (const auto& constant : constants) remove_if_unconsumed(reader.nxgraph, constant);
  const IntList& begins = bounds[0];
  const IntList& ends = bounds[1];
  for (const std::int64_t stride : bounds[2]) {
    if (stride != 1) {
      throw AssertionFailure(fmt::format(
          "StridedSlice {}: Slice operation uses a stride that is not one, currently "
          "unsupported. (strides [{}])",
          name, fmt::join(bounds[2], ", ")));
    }
  }
  check_bound_lengths(dnn_node, begins, ends, "end");
  const std::size_t n = begins.size();
  for (const char* mask : {"ellipsis_mask", "new_axis_mask"}) {
    const std::int64_t bits = attr_int(dnn_node, {mask}).value_or(0);
    for (std::size_t k = 0; k < n; ++k) {
      if (mask_bit(bits, k)) {
        throw ValueError(fmt::format("StridedSlice {}: {} is not supported", name, mask));
      }
    }
  }
  if (n > in_shape.size()) raise_shape_propagation_error(reader.nxgraph, name, {input}, kAxesText);

  const std::int64_t begin_mask = attr_int(dnn_node, {"begin_mask"}).value_or(0);
  const std::int64_t end_mask = attr_int(dnn_node, {"end_mask"}).value_or(0);
  const std::int64_t shrink_mask = attr_int(dnn_node, {"shrink_axis_mask"}).value_or(0);
  IntList begin(n), end(n), output_shape(n), squeezed;
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t dim = in_shape[k];
    const std::int64_t b = begins[k];
    const std::int64_t e = ends[k];
    // Where a stored bound points: negative from the end, an end of 0 the end of the axis.
    const std::int64_t b_at = b < 0 ? b + dim : b;
    const std::int64_t e_at = e == 0 ? dim : e < 0 ? e + dim : e;
    std::int64_t start = 0;
    std::int64_t stop = 0;
    if (mask_bit(shrink_mask, k)) {
      if (b_at < 0 || b_at >= dim) {
        throw OperandShapeError(fmt::format("StridedSlice {}: index {} is outside axis {} of extent {}", name,
                                            b, k, dim));
      }
      start = b_at;
      stop = b_at + 1;
    } else {
      start = mask_bit(begin_mask, k) ? 0 : std::clamp<std::int64_t>(b_at, 0, dim);
      stop = mask_bit(end_mask, k) ? dim : std::clamp<std::int64_t>(e_at, 0, dim);
      squeezed.push_back(stop - start);
    }
    if (stop <= start) {
      throw OperandShapeError(fmt::format("StridedSlice {}: the slice takes nothing from axis {}", name, k));
    }
    begin[k] = start;
    end[k] = stop;
    output_shape[k] = stop - start;
  }
  // Axes past the listed ones are taken whole.
  for (std::size_t k = n; k < in_shape.size(); ++k) {
    output_shape.push_back(in_shape[k]);
    squeezed.push_back(in_shape[k]);
  }
  if (shrink_mask == 0) {
    add_slice(reader, name, input, begin, end, output_shape);
    return;
  }
  const std::string slice_name = reader.derived_node_name(name, name + "_slice");
  add_slice(reader, slice_name, input, begin, end, output_shape);
  // Every axis shrunk: one element, of rank 0 (x[1] of a vector is a scalar).
  add_reshape_node(reader.nxgraph, name, slice_name, squeezed, false);
}

}  // namespace kestrova_qnf::zidud_reader
