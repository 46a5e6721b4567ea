// Slice and Split become "slice" nodes over every dimension of their operand. Constant
// operands are cut at once. Bounds are clamped into their dimension as ONNX defines it, so
// that nothing is ever read outside an array.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/shape_slice_split.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

IntList all_axes(std::size_t rank) {
  IntList axes(rank);
  std::iota(axes.begin(), axes.end(), 0);
  return axes;
}

// A cut as ONNX defines Slice: a negative start or end counts from the end of the
// dimension once, then both are clamped into it ([0, d] for a forward step, [-1, d - 1] for
// a backward one, where -1 stands before the first position).
Cut clamped_cut(std::int64_t start, std::int64_t end, std::int64_t step, std::int64_t d) {
  Cut c;
  c.step = step;
  if (start < 0) start += d;
  if (end < 0) end += d;
  if (step > 0) {
    c.begin = std::clamp<std::int64_t>(start, 0, d);
    c.end = std::clamp<std::int64_t>(end, 0, d);
  } else {
    c.begin = std::clamp<std::int64_t>(start, -1, d - 1);
    c.end = std::clamp<std::int64_t>(end, -1, d - 1);
  }
  const std::int64_t span = step > 0 ? c.end - c.begin : c.begin - c.end;
  const std::uint64_t stride = step > 0 ? static_cast<std::uint64_t>(step)
                                        : std::uint64_t{0} - static_cast<std::uint64_t>(step);
  c.size =
      span <= 0 ? 0 : static_cast<std::int64_t>(1 + static_cast<std::uint64_t>(span - 1) / stride);
  return c;
}

// The values of a constant operand cut dimension by dimension.
NdArray cut_payload(const NdArray& payload, const std::vector<Cut>& cuts) {
  std::vector<SliceSpec> specs;
  for (std::size_t d = 0; d < cuts.size(); ++d) {
    const Cut& c = cuts[d];
    const std::int64_t extent = std::max<std::int64_t>(payload.shape()[d], 1);
    // A step longer than the dimension takes the first position only, like the dimension's
    // own length does.
    const std::int64_t step = c.step > 0 ? std::min(c.step, extent) : std::max(c.step, -extent);
    SliceSpec spec{c.begin, c.end, step};
    if (step < 0 && c.end < 0) spec.stop.reset();  // through position 0
    if (c.size == 0) spec = SliceSpec{0, 0, 1};
    specs.push_back(spec);
  }
  return slice(payload, specs);
}

// Slice bounds: attributes before operator set 10, constant inputs after it. A bound input
// that the model computes is a ValueError naming the node: slicing other positions than
// the model's would give other numbers.
struct SliceBounds {
  IntList starts, ends;
  std::optional<IntList> axes, steps;
};
SliceBounds slice_bounds(ONNXImporter& reader, const onnx::NodeProto& node) {
  SliceBounds b;
  if (node.input_size() < 2) {
    b.starts = attribute_ints(node, "starts").value_or(IntList{});
    b.ends = attribute_ints(node, "ends").value_or(IntList{});
    b.axes = attribute_ints(node, "axes");
    return b;
  }
  b.starts = constant_ints(reader, node, 1, "starts");
  b.ends = constant_ints(reader, node, 2, "ends");
  if (has_input(node, 3)) b.axes = constant_ints(reader, node, 3, "axes");
  if (has_input(node, 4)) b.steps = constant_ints(reader, node, 4, "steps");
  return b;
}

// An end at or beyond this stands for "to the end of the dimension" in exported models; it
// is the one cut that a dimension the model leaves open can take.
constexpr std::int64_t kToTheEnd = std::numeric_limits<std::int32_t>::max();

}  // namespace

// Adds one "slice" node over every dimension of `x_name` and, for a constant operand, its cut
// values. The node takes the operand's format unless `format` is given. Of an operand held as
// four the layer cuts the held dimensions (the cut of the leading 1 that leaves an entry takes
// all of it); the node keeps the model's lists as base_axes, base_begin and base_end.
void add_slice(ONNXImporter& reader, const std::string& name, const std::string& x_name,
               const std::vector<Cut>& cuts, bool with_strides,
               std::optional<std::string> format) {
  const Record& x = reader.nxgraph.node(x_name);
  IntList begin, end, strides, shape;
  for (std::size_t d = 0; d < cuts.size(); ++d) {
    begin.push_back(cuts[d].begin);
    end.push_back(cuts[d].end);
    strides.push_back(cuts[d].step);
    shape.push_back(cuts[d].size);
  }
  std::optional<NdArray> fold;
  if (x.contains("np_tensor")) fold = cut_payload(full_payload(x), cuts);
  const IntList& in_shape = shape_of(x);
  Record keys{{"op", "slice"},
              {"input", x_name},
              {"axes", all_axes(held_shape(in_shape).size())},
              {"begin", held_entries(in_shape, begin)},
              {"end", held_entries(in_shape, end)}};
  if (with_strides) keys.set("strides", held_entries(in_shape, strides));
  keys.set("datatype", x.at("datatype"));
  keys.set("format", format ? Value(*format) : x.at("format"));
  keys.set("output_shape", shape);
  if (held_as_fewer(in_shape)) {
    keys.set("base_axes", all_axes(cuts.size()));
    keys.set("base_begin", begin);
    keys.set("base_end", end);
  }
  Record& record = model_graph::add_node_with_operands(reader.nxgraph, name, keys, {x_name});
  if (fold) store_payload(record, *fold);
}

// The whole of dimension d as a cut (an open dimension stays open: its end is -1 until the
// batch size closes it).
Cut whole(std::int64_t d) { return Cut{0, d, 1, d}; }

void import_Slice(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = operand(reader, node, 0);
  const IntList in_shape = shape_of(x);
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  const std::optional<SliceBounds> bounds = slice_bounds(reader, node);
  const std::size_t n = bounds->starts.size();
  // Without axes the bounds name the leading dimensions.
  const IntList axes = bounds->axes.value_or(all_axes(n));
  const IntList steps = bounds->steps.value_or(IntList(n, 1));
  if (bounds->ends.size() != n || axes.size() != n || steps.size() != n) {
    throw ValueError(fmt::format(
        "Slice node '{}' gives {} starts, {} ends, {} axes and {} steps; they must be as many",
        name, n, bounds->ends.size(), axes.size(), steps.size()));
  }
  std::vector<Cut> cuts;
  for (const std::int64_t d : in_shape) cuts.push_back(whole(d));
  std::vector<bool> cut(in_shape.size(), false);
  for (std::size_t k = 0; k < n; ++k) {
    const auto a = static_cast<std::size_t>(normalized_axis(node, axes[k], rank));
    if (cut[a]) {
      throw ValueError(fmt::format("Slice node '{}' cuts axis {} twice", name, a));
    }
    cut[a] = true;
    const std::int64_t d = in_shape[a];
    const std::int64_t step = steps[k];
    if (step == 0) throw ValueError(fmt::format("Slice node '{}': a step of 0", name));
    if (d < 0) {
      // The model leaves the dimension open: only the whole of it can be taken.
      if (step != 1 || bounds->starts[k] != 0 || bounds->ends[k] < kToTheEnd) {
        throw ValueError(
            fmt::format("Slice node '{}' cuts axis {}, which the model leaves open", name, a));
      }
      continue;
    }
    if (step < 0 && !x.contains("np_tensor")) {
      throw ValueError(fmt::format(
          "Slice node '{}': backward steps are supported on constant values only", name));
    }
    cuts[a] = clamped_cut(bounds->starts[k], bounds->ends[k], step, d);
  }
  add_slice(reader, name, x_name, cuts, true);
}

void import_Split(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& x_name = input_name(node, 0);
  const Record& x = operand(reader, node, 0);
  const IntList in_shape = shape_of(x);
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  const auto axis =
      static_cast<std::size_t>(normalized_axis(node, attribute_int(node, "axis", 0), rank));
  const std::int64_t d = in_shape[axis];
  const auto outputs = static_cast<std::int64_t>(node.output_size());
  IntList sizes = attribute_ints(node, "split").value_or(IntList{});
  if (sizes.empty() && has_input(node, 1)) sizes = constant_ints(reader, node, 1, "split sizes");
  // From operator set 18 "num_outputs" may give the parts instead of the sizes (not both): as
  // many parts as the node has outputs, each of the axis' extent divided by their number and
  // rounded up, the last one the rest, which must hold at least one entry.
  const bool parts = reader.opset_version() >= 18 &&
                     std::any_of(node.attribute().begin(), node.attribute().end(),
                                 [](const onnx::AttributeProto& a) { return a.name() == "num_outputs"; });
  if (parts) {
    if (has_input(node, 1) || !sizes.empty()) {
      throw ValueError(fmt::format("{} gives both the sizes of its parts and \"num_outputs\"; it takes one of them",
                                   node_label(node)));
    }
    if (const std::int64_t given = attribute_int(node, "num_outputs", 0); given != outputs) {
      throw ValueError(
          fmt::format("{}: \"num_outputs\" is {}, but the node has {} outputs", node_label(node), given, outputs));
    }
    if (d < 0) {
      throw ValueError(fmt::format("{}: axis {} of its input is left open; \"num_outputs\" cuts an axis of known "
                                   "extent",
                                   node_label(node), axis));
    }
    const std::int64_t part = outputs > 0 ? d / outputs + (d % outputs != 0 ? 1 : 0) : 0;
    const std::int64_t rest = outputs > 0 ? d - checked_mul(part, outputs - 1, "Split parts") : 0;
    if (outputs == 0 || rest < 1) {
      refuse_operand_shapes(node, fmt::format("its input '{}' of shape [{}] has {} entries on axis {}, which "
                                              "\"num_outputs\" {} cannot cut: parts of {} entries leave {} for the "
                                              "last",
                                              x_name, fmt::join(in_shape, ", "), d, axis, outputs, part, rest));
    }
    sizes.assign(static_cast<std::size_t>(outputs), part);
    sizes.back() = rest;
  }
  if (sizes.empty()) {
    // Equal parts.
    if (outputs == 0 || d < 0) {
      throw ValueError(
          fmt::format("Split node '{}': axis {} of size {} does not split into {} "
                      "equal parts",
                      output_name(node, 0), axis, d, outputs));
    }
    if (d % outputs != 0) {
      refuse_operand_shapes(node, fmt::format("its input '{}' of shape [{}] has {} entries on axis {}, which do not "
                                              "split into {} equal parts",
                                              x_name, fmt::join(in_shape, ", "), d, axis, outputs));
    }
    sizes.assign(static_cast<std::size_t>(outputs), d / outputs);
  }
  std::int64_t total = 0;
  for (const std::int64_t z : sizes) {
    if (z < 0)
      throw ValueError(fmt::format("Split node '{}': a size of {}", output_name(node, 0), z));
    total = checked_add(total, z, "Split sizes");
  }
  if (static_cast<std::int64_t>(sizes.size()) != outputs) {
    throw ValueError(
        fmt::format("Split node '{}': sizes [{}] do not cover axis {} of size {} in {} parts",
                    output_name(node, 0), fmt::join(sizes, ", "), axis, d, outputs));
  }
  if (d >= 0 && total != d) {
    refuse_operand_shapes(node, fmt::format("its input '{}' of shape [{}] has {} entries on axis {}, which the "
                                            "sizes [{}] of its {} parts do not cover",
                                            x_name, fmt::join(in_shape, ", "), d, axis, fmt::join(sizes, ", "),
                                            outputs));
  }
  std::int64_t start = 0;
  for (int i = 0; i < node.output_size(); ++i) {
    const std::int64_t z = sizes[static_cast<std::size_t>(i)];
    std::vector<Cut> cuts;
    for (const std::int64_t e : in_shape) cuts.push_back(whole(e));
    cuts[axis] = Cut{start, start + z, 1, z};
    start += z;
    if (node.output(i).empty()) continue;  // an output the model does not use
    add_slice(reader, node.output(i), x_name, cuts, false);
  }
}

}  // namespace kestrova_qnf::onnx_reader
