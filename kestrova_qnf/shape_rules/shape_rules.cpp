/*
 * Works out an operation's output shape from plain integer lists, with checks on every index and
 * on the arithmetic. The two broadcast entry points read each record into a list that can hold
 * absent entries, test padded copies of both lists pair by pair, then pick one operand by the
 * element count of its unpadded list. The other rules start from a list, copy or rebuild it, and
 * alter only the entries their axis arguments name. Failures leave as exceptions, so a caller gets
 * a whole shape or none.
 */
#include "kestrova_qnf/shape_rules/shape_rules.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/index.hpp"

namespace kestrova_qnf::shape_rules {
namespace {

// One dimension entry of a broadcast operand; nullopt is an absent entry.
using Dim = std::optional<std::int64_t>;


IntList output_shape(const Record& node) { return node.at("output_shape").to_int_list(); }

// The record's own shape with absent entries kept: a list of values may hold none.
std::vector<Dim> output_dims(const Record& node) {
  // Only the list form can hold none, so its entries are converted one at a time; a single
  // conversion to an integer list has no way to carry an absent entry.
  const Value& shape = node.at("output_shape");
  std::vector<Dim> dims;
  if (shape.is_list()) {
    for (const Value& entry : shape.as_list()) {
      dims.push_back(entry.is_none() ? Dim{} : Dim{entry.to_int()});
    }
  } else {
    for (std::int64_t d : shape.to_int_list()) dims.emplace_back(d);
  }
  return dims;
}

// "[2, 3]"; an absent entry reads "None".
std::string list_text(const std::vector<Dim>& dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += dims[i] ? std::to_string(*dims[i]) : std::string("None");
  }
  return text + "]";
}

std::int64_t element_count(const std::vector<Dim>& dims) {
  std::int64_t count = 1;
  for (const Dim& d : dims) {
    if (!d) {
      throw TypeError(fmt::format("shape {} has an absent entry and no element count",
                                  list_text(dims)));
    }
    count = checked_mul(count, *d);
  }
  return count;
}

// Relies on element_count having accepted the same list first: value() throws on an absent entry,
// and that earlier call has already turned such a list into a TypeError.
IntList present(const std::vector<Dim>& dims) {
  IntList out;
  out.reserve(dims.size());
  for (const Dim& d : dims) out.push_back(d.value());
  return out;
}

}  // namespace

IntList calc_binary_output(const Record& node_x, const Record& node_y) {
  return define_elementwise_binary_output_shape(node_x, node_y);
}

IntList define_elementwise_binary_output_shape(const Record& x, const Record& y) {
  const std::vector<Dim> x_own = output_dims(x);
  const std::vector<Dim> y_own = output_dims(y);

  // Align at the last entry: the shorter list gains absent entries at its front.
  std::vector<Dim> x_dims = x_own;
  std::vector<Dim> y_dims = y_own;
  if (x_dims.size() > y_dims.size()) {
    y_dims.insert(y_dims.begin(), x_dims.size() - y_dims.size(), Dim{});
  } else if (y_dims.size() > x_dims.size()) {
    x_dims.insert(x_dims.begin(), y_dims.size() - x_dims.size(), Dim{});
  }

  // Runs before any element count, so a mismatch is reported even when a shape also has an absent
  // entry or a count that overflows. The message prints the unpadded lists.
  for (std::size_t i = 0; i < x_dims.size(); ++i) {
    const Dim& a = x_dims[i];
    const Dim& b = y_dims[i];
    const bool passes = a == b || a == 1 || b == 1 || !a || !b;
    if (!passes) {
      throw AssertionFailure("Binary operands could not be broadcast together with shapes " +
                             list_text(x_own) + ", " + list_text(y_own));
    }
  }

  // Element counts of the operands' own shapes decide; x wins a tie.
  const std::int64_t x_size = element_count(x_own);
  const std::int64_t y_size = element_count(y_own);
  // The winner is returned whole, not merged per axis: [6, 1] against [1, 6] counts 6 on both
  // sides and gives [6, 1], never [6, 6].
  return x_size >= y_size ? present(x_own) : present(y_own);
}

IntList fully_connected_shape(const Record& node_input, const Record& node_weights) {
  const IntList input = output_shape(node_input);
  const IntList weights = output_shape(node_weights);
  IntList out;
  // The emptiness checks guard the iterator arithmetic, since end() - 1 and begin() + 1 are
  // invalid on an empty list. Input [2, 7, 128] with weights [128, 10] gives [2, 7, 10].
  if (!input.empty()) out.assign(input.begin(), input.end() - 1);
  if (!weights.empty()) out.insert(out.end(), weights.begin() + 1, weights.end());
  return out;
}

IntList split_shape(const IntList& begin, const IntList& end, std::int64_t split_axis) {
  IntList out;
  out.reserve(end.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    // Comparing positions, instead of indexing with the axis, is what makes a negative axis match
    // nothing.
    if (static_cast<std::int64_t>(i) == split_axis) {
      out.push_back(checked_sub(end[i], checked_at(begin, split_axis, "begin")));
    } else {
      out.push_back(end[i]);
    }
  }
  return out;
}

IntList concat_shape(const std::vector<Record>& nodes, std::int64_t axis) {
  IntList out = output_shape(checked_at(nodes, 0, "nodes"));
  // The axis is checked only inside this loop, so one record never has it tested.
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    std::int64_t& entry = checked_at(out, axis, "output_shape");
    entry = checked_add(entry, checked_at(output_shape(nodes[i]), axis, "output_shape"));
  }
  return out;
}

IntList slice_shape(const IntList& input_shape, const IntList& axes, const IntList& begin,
                    const IntList& end) {
  IntList out = input_shape;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const auto pos = static_cast<std::int64_t>(i);
    const std::int64_t extent =
        checked_sub(checked_at(end, pos, "end"), checked_at(begin, pos, "begin"));
    // The dimension is looked up only after the extent passes, so an axis out of range goes
    // unnoticed when its extent is 0 or less.
    if (extent > 0) checked_at(out, axes[i], "input_shape") = extent;
  }
  return out;
}

}  // namespace kestrova_qnf::shape_rules
