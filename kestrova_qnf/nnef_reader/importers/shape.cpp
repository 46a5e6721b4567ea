// Tensor-shape operations (concat, stack, unstack, split, slice, reshape, squeeze,
// unsqueeze, transpose). Each node is named after its result; shapes, axes and bounds
// stay in the NNEF order for the layout pass.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/nnef_reader/importer_table.hpp"
#include "kestrova_qnf/nnef_reader/importers/steps.hpp"

namespace kestrova_qnf::nnef_reader {

namespace {

// Rule texts that import_slice hands to axes_text, which joins them with the axes and the input
// shape.
constexpr const char* kLessThanRank = "All items in axes must be less than the rank of input";
constexpr const char* kNonNegative = "All items in axes must be non-negative";

// An axis counted from the end when negative, as a position of a rank-`rank` shape;
// IndexError naming the operation when it is none.
std::int64_t axis_position(std::int64_t axis, std::size_t rank, const std::string& name) {
  // For rank 4, an axis of -1 gives 3.
  return static_cast<std::int64_t>(checked_index(axis, rank, fmt::format("The axis of '{}'", name)));
}

// Operand names travel twice, inside the record under the operation's own key and in `inputs` as
// the operands of the node. Callers must keep the two in step.
void add_node_fed_by(NNEFImporter& reader, const std::string& name, Record record, const TextList& inputs) {
  model_graph::add_node_with_operands(reader.nxgraph, name, std::move(record), inputs);
}

// ---- concat, stack, unstack ----

void import_concat(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op, "value");
  const TextList names = tensor_names(reader, op.inputs, "values", true, "The operands of concat");
  std::int64_t axis = op.attribs.at("axis").to_int();
  std::vector<IntList> shapes;
  // Shapes are read from the operands' nodes, so the operations that produce them must have been
  // imported before this one. The other importers here rely on the same order.
  for (const std::string& operand : names) shapes.push_back(model_graph::output_shape_of(reader.nxgraph.node(operand)));
  // This refers into `shapes`, which must not grow from here on.
  const IntList& first = shapes.front();
  const auto rank = static_cast<std::int64_t>(first.size());
  // Kept for the error text, which shows the axis as the graph gave it even after the shift below.
  const std::int64_t given_axis = axis;
  // An axis outside [-rank, rank) is left unchanged. It then equals no i in the loop below, so the
  // dimensions are compared without exception.
  if (axis < 0 && axis >= -rank) axis += rank;  // counted from the end

  // The rule that failed, with the first operand's shape and the one that breaks it.
  const auto fail = [&](const char* rule, std::size_t k) {
    raise_shape_propagation_error(reader.nxgraph, name, names,
                                  fmt::format("{}: '{}' is {}, '{}' is {} (axis {})", rule, names.front(),
                                              list_text(first), names[k], list_text(shapes[k]), given_axis));
  };
  for (std::int64_t i = 0; i < rank; ++i) {
    // The joined dimension is the one place where operands may differ.
    if (i == axis) continue;
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      const IntList& shape = shapes[k];
      // Must precede the comparison below, which would otherwise read past the end of a shorter
      // shape.
      if (static_cast<std::int64_t>(shape.size()) <= i) fail("The rank of values[i] must all be the same", k);
      if (shape[static_cast<std::size_t>(i)] != first[static_cast<std::size_t>(i)]) {
        fail("The shapes of values[i] for all dimensions other than axis must be the same", k);
      }
    }
  }
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    // The loop above misses some rank differences. With a first operand [2, 3] and axis 1 it looks
    // at dimension 0 only, so both [2] and [2, 3, 4] get through and are caught here.
    if (static_cast<std::int64_t>(shapes[k].size()) != rank) fail("The rank of values[i] must all be the same", k);
  }

  IntList out = first;
  if (shapes.size() > 1) {
    // axis_position refuses an axis outside the shape before the loop below uses it as a plain
    // index. `joined` refers into `out`, so each addition updates the result shape: [2, 3] and [2,
    // 5] along axis 1 give [2, 8].
    std::int64_t& joined = out[static_cast<std::size_t>(axis_position(axis, out.size(), name))];
    for (std::size_t k = 1; k < shapes.size(); ++k) {
      joined = checked_add(joined, shapes[k][static_cast<std::size_t>(axis)], "Concat extent");
    }
  }
  // The node records the shifted axis: a -1 on operands of rank 4 is stored as 3.
  add_node_fed_by(reader, name, Record{{"op", "concat"}, {"values", names}, {"axis", axis}, {"output_shape", out}},
                  names);
}

void import_stack(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op, "value");
  const TextList names = tensor_names(reader, op.inputs, "values", true, "The operands of stack");
  const std::int64_t axis = op.attribs.at("axis").to_int();
  // Holds the operands' common shape until the new axis is inserted, so the comparisons and error
  // texts below must come before that insertion.
  IntList out = model_graph::output_shape_of(reader.nxgraph.node(names.front()));
  // The result's shape is taken from the first operand: every other must have it.
  for (std::size_t i = 1; i < names.size(); ++i) {
    const IntList shape = model_graph::output_shape_of(reader.nxgraph.node(names[i]));
    if (shape != out) {
      raise_shape_propagation_error(reader.nxgraph, name, names,
                                    fmt::format("The operands of stack must have one shape: '{}' is {}, '{}' is {}",
                                                names.front(), list_text(out), names[i], list_text(shape)));
    }
  }
  // The upper bound is inclusive because stack creates an axis: operands of shape [2, 3] accept
  // axis 2, which puts the new dimension last. Negative axes are refused here, whereas concat
  // counts them from the end.
  if (axis < 0 || axis > static_cast<std::int64_t>(out.size())) {
    raise_shape_propagation_error(reader.nxgraph, name, names,
                                  fmt::format("Invalid stack axis: axis {} of operands of shape {} is not in [0, {}]",
                                              axis, list_text(out), out.size()));
  }
  // Four operands of shape [2, 3] stacked along axis 1 give [2, 4, 3].
  out.insert(out.begin() + axis, static_cast<std::int64_t>(names.size()));
  add_node_fed_by(reader, name, Record{{"op", "stack"}, {"values", names}, {"axis", axis}, {"output_shape", out}},
                  names);
}

// One node per result, named after its tensor, each fed by the operand.
void import_unstack(NNEFImporter& reader, const nnef::Operation& op) {
  const Operand value = reader.get_node_from_graph(op, "value");
  const TextList results = tensor_names(reader, op.outputs, "values", false, "The results of unstack");
  IntList out = model_graph::output_shape_of(value.node());
  // The operation has several results, so the first one stands for it in the axis error.
  const std::int64_t axis = axis_position(op.attribs.at("axis").to_int(), out.size(), results.front());
  // Copied before the erase below removes this entry from the shape.
  const std::int64_t extent = out[static_cast<std::size_t>(axis)];
  // Each result stands for one position along the axis, so their number must equal the extent
  // exactly.
  if (extent != static_cast<std::int64_t>(results.size())) {
    throw ValueError(fmt::format("unstack of '{}' along an axis of extent {} gives {} results", value.name(),
                                 extent, results.size()));
  }
  // An operand of shape [4, 3, 5] unstacked along axis 1 gives three results of shape [4, 5].
  out.erase(out.begin() + axis);
  for (const std::string& result : results) {
    add_node_fed_by(reader, result,
                    Record{{"op", "unstack"}, {"values", TextList{value.name()}}, {"axis", axis}, {"output_shape", out}},
                    {value.name()});
  }
}

// ---- split, slice ----

void add_slice(NNEFImporter& reader, const std::string& name, const std::string& input, const IntList& axes,
               const IntList& begin, const IntList& end, const IntList& shape) {
  // begin[i] and end[i] belong to axes[i], while `shape` covers all dimensions of the result.
  // Split and slice both come through here, so their nodes have the same form.
  add_node_fed_by(reader, name,
                  Record{{"op", "slice"}, {"input", input}, {"axes", axes}, {"begin", begin}, {"end", end},
                         {"output_shape", shape}},
                  {input});
}

// One slice node per piece; the ratios must divide the axis's extent.
void import_split(NNEFImporter& reader, const nnef::Operation& op) {
  const TextList names = tensor_names(reader, op.outputs, "values", false, "The results of split");
  const Operand value = reader.get_node_from_graph(op, "value");
  const IntList input_shape = model_graph::output_shape_of(value.node());
  const IntList ratios = op.attribs.at("ratios").to_int_list();
  const std::int64_t axis = axis_position(op.attribs.at("axis").to_int(), input_shape.size(), names.front());
  // Must hold before the last loop, which reads ratios[i] for every result name.
  if (ratios.size() != names.size()) {
    throw ValueError(fmt::format("split of '{}' has {} ratios for {} results", value.name(), ratios.size(),
                                 names.size()));
  }
  std::int64_t total_ratio = 0;
  for (const std::int64_t r : ratios) {
    // Positive ratios keep the sum above zero, so the remainder and the division below have a
    // valid divisor.
    if (r <= 0) throw ValueError(fmt::format("split of '{}': every ratio must be positive, not {}", value.name(), r));
    total_ratio = checked_add(total_ratio, r, "Split ratio sum");
  }
  const std::int64_t extent = input_shape[static_cast<std::size_t>(axis)];
  if (extent % total_ratio != 0) {
    throw ValueError(fmt::format("split of '{}': the extent {} is no multiple of the ratio sum {}", value.name(),
                                 extent, total_ratio));
  }
  // Extent of one ratio unit. An extent of 12 with ratios [1, 2, 3] has the sum 6 and mu 2, so the
  // pieces are 0:2, 2:6 and 6:12.
  const std::int64_t mu = extent / total_ratio;

  IntList axes(input_shape.size());
  // Every dimension is listed, not just the split one, so begin and end are full-rank and the
  // other axes run from 0 to their extent.
  for (std::size_t j = 0; j < axes.size(); ++j) axes[j] = static_cast<std::int64_t>(j);
  std::int64_t done = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    IntList begin(input_shape.size(), 0);
    IntList end = input_shape;
    IntList shape = input_shape;
    // `done` is the end of the previous piece. Reading it here before it moves on makes the pieces
    // adjoin without gap or overlap.
    begin[static_cast<std::size_t>(axis)] = done;
    done += mu * ratios[i];  // within extent: the ratios sum to extent / mu
    end[static_cast<std::size_t>(axis)] = done;
    shape[static_cast<std::size_t>(axis)] = mu * ratios[i];
    add_slice(reader, names[i], value.name(), axes, begin, end, shape);
  }
}

// The bounds begin:end on an axis of `extent` as positions 0 <= begin <= end <= extent:
// negative bounds count from the end, an end of 0 stands for the end of the axis, and both
// are held within the axis.
std::pair<std::int64_t, std::int64_t> slice_bounds(std::int64_t begin, std::int64_t end, std::int64_t extent) {
  // A negative extent is treated as an empty axis, which also keeps the clamp's upper limit from
  // falling below its lower one.
  const std::int64_t limit = std::max<std::int64_t>(extent, 0);
  const auto within = [limit](std::int64_t v) {
    if (v < 0) v = checked_add(v, limit, "Slice bound");
    // A negative bound that reaches beyond the start is still negative after the shift and lands
    // on 0: -12 on an extent of 10 becomes -2, then 0.
    return std::clamp<std::int64_t>(v, 0, limit);
  };
  const std::int64_t b = within(begin);
  // The test is on the bound as given. An end of -10 on an extent of 10 also resolves to 0, but it
  // means position 0 and not the end of the axis.
  const std::int64_t e = end == 0 ? limit : within(end);
  // Raising the end to the begin turns a reversed range into an empty one, so the extent computed
  // from it is 0 rather than negative.
  return {b, std::max(e, b)};
}

void import_slice(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op);
  const Operand input = reader.get_node_from_graph(op, "input");
  const IntList input_shape = model_graph::output_shape_of(input.node());
  const IntList axes = op.attribs.at("axes").to_int_list();
  const IntList begin = op.attribs.at("begin").to_int_list();
  const IntList end = op.attribs.at("end").to_int_list();
  if (const Value* stride = op.attribs.get("stride")) {
    const IntList steps = stride->to_int_list();
    // An absent or empty stride passes, as does any list made up of ones.
    if (std::any_of(steps.begin(), steps.end(), [](std::int64_t s) { return s != 1; })) {
      throw ValueError(fmt::format("slice '{}': only steps of 1 are supported, not {}", name, list_text(steps)));
    }
  }
  // Protects the begin[i] and end[i] reads in the loop below. Longer lists are accepted, and their
  // entries past the number of axes are not read.
  if (begin.size() < axes.size() || end.size() < axes.size()) {
    throw IndexError(fmt::format("slice '{}' has {} axes but {} begin and {} end entries", name, axes.size(),
                                 begin.size(), end.size()));
  }
  const auto rank = static_cast<std::int64_t>(input_shape.size());
  const auto fail = [&](const char* rule) {
    raise_shape_propagation_error(reader.nxgraph, name, {input.name()}, axes_text(rule, axes, input_shape));
  };
  // Slice axes are not counted from the end, unlike those of split. The sign and rank tests must
  // both pass before an axis serves as an index below.
  if (std::any_of(axes.begin(), axes.end(), [](std::int64_t a) { return a < 0; })) fail(kNonNegative);
  if (std::any_of(axes.begin(), axes.end(), [&](std::int64_t a) { return a >= rank; })) fail(kLessThanRank);
  // With a repeated axis the later entry would overwrite the extent set by the earlier one, and
  // the node would hold two ranges for one dimension.
  if (std::set<std::int64_t>(axes.begin(), axes.end()).size() != axes.size()) {
    fail("All items in axes must be unique");
  }
  // The node holds the bounds as positions in the axis (what the slice layer reads).
  IntList shape = input_shape;
  IntList first(axes.size()), last(axes.size());
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const auto a = static_cast<std::size_t>(axes[i]);
    std::tie(first[i], last[i]) = slice_bounds(begin[i], end[i], input_shape[a]);
    // Dimensions not named in `axes` keep the input's extent.
    shape[a] = last[i] - first[i];
  }
  add_slice(reader, name, input.name(), axes, first, last, shape);
}

// ---- reshape, squeeze, unsqueeze: "reshape" nodes ----

// `shape` and `output_shape` hold the same list.
void add_reshape(NNEFImporter& reader, const std::string& name, const std::string& input, const IntList& shape,
                 std::optional<bool> maintain_format) {
  Record record{{"op", "reshape"}, {"input", input}, {"shape", shape}, {"output_shape", shape}};
  // The key is present only when the caller passes a value: squeeze passes false, while reshape
  // and unsqueeze leave it out.
  if (maintain_format) record.set("maintain_format", *maintain_format);
  add_node_fed_by(reader, name, std::move(record), {input});
}

// The dimensions axis_start .. axis_start + axis_count of the input (axis_count -1: to the
// end) are replaced by `shape`: a 0 copies the input extent at its position in that range,
// and the last -1 takes what the others leave of the range's element count.
void import_reshape(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op);
  const Operand input = reader.get_node_from_graph(op, "input");
  const IntList in_shape = model_graph::output_shape_of(input.node());
  IntList target = op.attribs.at("shape").to_int_list();
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  const std::int64_t start = op.attribs.at("axis_start").to_int();
  std::int64_t count = op.attribs.at("axis_count").to_int();
  // The -1 is resolved only for a start inside the input. Otherwise the count stays negative and
  // the next test refuses it.
  if (count == -1 && start >= 0 && start <= rank) count = rank - start;
  // Comparing the count with rank - start avoids the sum start + count, which could overflow for
  // large attributes. The tests before it ensure that the difference is not negative.
  if (start < 0 || count < 0 || start > rank || count > rank - start) {
    throw ValueError(fmt::format("reshape '{}': axis_start {} and axis_count {} are no range of a rank-{} input",
                                 name, start, op.attribs.at("axis_count").to_int(), rank));
  }
  // For an input [2, 3, 4, 5] with axis_start 1 and axis_count 2 this is [3, 4].
  const IntList range(in_shape.begin() + start, in_shape.begin() + start + count);

  for (std::size_t i = 0; i < target.size(); ++i) {
    // The position counts within the range, not within the whole input: with the range [3, 4], a
    // target [0, -1] becomes [3, -1]. A 0 beyond the end of the range has no extent to copy, hence
    // the checked access.
    if (target[i] == 0) target[i] = checked_at(range, static_cast<std::int64_t>(i), "reshape input shape");
  }
  // Zeros are already replaced, so the copied extents take part in the product below. The reverse
  // iterator points into `target`, and assigning through it fills in the inferred extent.
  const auto last = std::find(target.rbegin(), target.rend(), -1);
  if (last != target.rend()) {
    std::int64_t others = 1;
    for (auto it = target.rbegin(); it != target.rend(); ++it) {
      if (*it != -1) others = checked_mul(others, *it, "Reshape element count");
    }
    // Guards the division below. An extent of 0 can still be present, copied from an input
    // dimension that is itself 0.
    if (others == 0) {
      throw ValueError(fmt::format("reshape '{}': the -1 in {} cannot be inferred beside an extent of 0", name,
                                   list_text(op.attribs.at("shape").to_int_list())));
    }
    *last = element_count(range) / others;
  }
  // Also catches a -1 that did not divide evenly: 12 elements into [5, -1] infer 12 / 5 = 2, and
  // the 10 elements of [5, 2] do not match 12.
  if (element_count(range) != element_count(target)) {
    // The error carries the message; nothing is printed on standard output.
    const char* message = "Invalid reshape, number of elements in reshape does not match original shape";
    raise_shape_propagation_error(reader.nxgraph, name, {input.name()},
                                  fmt::format("{}: {} elements of {} into {}", message, element_count(range),
                                              list_text(in_shape), list_text(target)));
  }
  // Dimensions outside the range are put back around the target: an input [2, 3, 4, 5] whose range
  // [3, 4] becomes [12] ends as [2, 12, 5].
  IntList shape(in_shape.begin(), in_shape.begin() + start);
  shape.insert(shape.end(), target.begin(), target.end());
  shape.insert(shape.end(), in_shape.begin() + start + count, in_shape.end());
  add_reshape(reader, name, input.name(), shape, std::nullopt);
}

void import_squeeze(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op);
  const Operand input = reader.get_node_from_graph(op, "input");
  const IntList in_shape = model_graph::output_shape_of(input.node());
  const IntList axes = op.attribs.at("axes").to_int_list();
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  IntList shape;
  for (std::int64_t i = 0; i < rank; ++i) {
    // Membership is tested per dimension, so the order of the axes and any repeats among them do
    // not change the result.
    if (std::find(axes.begin(), axes.end(), i) == axes.end()) shape.push_back(in_shape[static_cast<std::size_t>(i)]);
  }
  // Compares element counts instead of looking at each dropped extent: squeezing axis 1 of [2, 3]
  // leaves 2 elements of 6 and raises.
  if (element_count(in_shape) != element_count(shape)) {
    raise_shape_propagation_error(
        reader.nxgraph, name, {input.name()},
        fmt::format("Invalid reshape, number of elements in reshape does not match original shape: squeezing axes {} "
                    "of an input of shape {} drops extents other than 1",
                    list_text(axes), list_text(in_shape)));
  }
  // An axis at or beyond the rank matches no dimension in the loop above and leaves the shape
  // untouched, so it needs a test of its own.
  if (std::any_of(axes.begin(), axes.end(), [&](std::int64_t a) { return a >= rank; })) {
    raise_shape_propagation_error(reader.nxgraph, name, {input.name()},
                                  axes_text("All items in axes must be less than rank of input", axes, in_shape));
  }
  add_reshape(reader, name, input.name(), shape, false);
}

void import_unsqueeze(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op);
  const Operand input = reader.get_node_from_graph(op, "input");
  IntList shape = model_graph::output_shape_of(input.node());
  const IntList axes = op.attribs.at("axes").to_int_list();
  for (const std::int64_t a : axes) {
    // Taken anew for each axis, since positions refer to the shape as grown so far. Axes [0, 3] on
    // [4, 5] give [1, 4, 5] and then [1, 4, 5, 1].
    const auto length = static_cast<std::int64_t>(shape.size());
    std::int64_t at = a;
    // Together with the next line this keeps the position within [0, length], as the insert needs
    // a valid iterator. An axis that is really too large is reported after the loop.
    if (a > length) at = length;
    if (a < 0) at = std::max<std::int64_t>(length + a, 0);
    shape.insert(shape.begin() + at, 1);
  }
  // Axes are judged against the output's rank, known only after all insertions. Axis 3 on [4, 5]
  // was placed at the end above, but the output has rank 3, so it raises here.
  const auto out_rank = static_cast<std::int64_t>(shape.size());
  if (std::any_of(axes.begin(), axes.end(), [&](std::int64_t a) { return a >= out_rank; })) {
    // The message reads the input's shape from its node again because `shape` has already grown.
    raise_shape_propagation_error(
        reader.nxgraph, name, {input.name()},
        fmt::format("All items in axes must be less than rank of output: axes {} of an input of shape {} give an "
                    "output of {} dimensions",
                    list_text(axes), list_text(model_graph::output_shape_of(input.node())), out_rank));
  }
  add_reshape(reader, name, input.name(), shape, std::nullopt);
}

// ---- transpose ----

// Output axis i takes input axis axes[i] (negative entries count from the end); an `axes`
// shorter than the rank leaves the trailing axes in place, and the node holds the whole
// permutation, every entry counted from the start.
void import_transpose(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op);
  const Operand input = reader.get_node_from_graph(op, "input");
  const IntList in_shape = model_graph::output_shape_of(input.node());
  const IntList given = op.attribs.at("axes").to_int_list();
  // `given` stays untouched for the error text, while this copy is shifted and completed.
  IntList axes = given;
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  for (std::int64_t& a : axes) {
    // Entries outside [-rank, rank) stay as they are and fail the permutation test below.
    if (a < 0 && a >= -rank) a += rank;
  }
  // For an input of rank 3, [1, 0] becomes [1, 0, 2].
  for (auto i = static_cast<std::int64_t>(axes.size()); i < rank; ++i) axes.push_back(i);
  // Sorted as a copy, because the order of `axes` is the permutation itself.
  IntList sorted = axes;
  std::sort(sorted.begin(), sorted.end());
  // Shorter lists were completed above, so only one with more entries than the rank fails here.
  bool permutation = static_cast<std::int64_t>(sorted.size()) == rank;
  // A permutation sorts to 0, 1, 2 and so on. A repeat such as [0, 0, 2] breaks this at position
  // 1.
  for (std::int64_t i = 0; permutation && i < rank; ++i) permutation = sorted[static_cast<std::size_t>(i)] == i;
  if (!permutation) {
    raise_shape_propagation_error(reader.nxgraph, name, {input.name()},
                                  fmt::format("The axes {} are no permutation of the {} dimensions of the input of "
                                              "shape {}",
                                              list_text(given), rank, list_text(in_shape)));
  }
  IntList shape;
  // An input of shape [2, 3, 4] with axes [2, 0, 1] gives [4, 2, 3].
  for (std::int64_t i = 0; i < rank; ++i) shape.push_back(checked_at(in_shape, axes[static_cast<std::size_t>(i)]));
  add_node_fed_by(reader, name,
                  Record{{"op", "transpose"}, {"input", input.name()}, {"axes", axes}, {"output_shape", shape}},
                  {input.name()});
}

}  // namespace

// Maps NNEF operation names to the importers above. Those have internal linkage, so other files
// reach them through this table, and a new importer needs the same signature and an entry here.
ImporterTable shape_importers() {
  return {
      {"concat", &import_concat},       {"stack", &import_stack},     {"unstack", &import_unstack},
      {"split", &import_split},         {"slice", &import_slice},     {"reshape", &import_reshape},
      {"squeeze", &import_squeeze},     {"unsqueeze", &import_unsqueeze}, {"transpose", &import_transpose},
  };
}

}  // namespace kestrova_qnf::nnef_reader
