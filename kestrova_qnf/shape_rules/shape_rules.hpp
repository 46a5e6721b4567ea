#pragma once
// Output-shape rules for outside callers: six free functions that compute the output
// shape of an operation from its operands' shapes. They keep no state, touch no graph and
// never change an argument; every result is a list made for the caller.
//
// Records are node attribute records, of which only `output_shape` is read (KeyError
// when it is missing). Where a caller's position indexes a list, a negative position
// counts from the end and a position outside the list is an IndexError. Shape arithmetic
// that would overflow a 64-bit integer is a ValueError.

#include <cstdint>
#include <vector>

#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::shape_rules {

// The two-operand broadcast result: calls define_elementwise_binary_output_shape with the
// records in the same order and returns its result unchanged (its failures pass through).
IntList calc_binary_output(const Record& node_x, const Record& node_y);

// Aligns the two shapes at their last entry and checks every pair (equal, either entry 1,
// or either entry absent); a pair that fails is an AssertionFailure naming both shapes.
// The result is a copy of the operand with the larger element count, x on a tie. An
// `output_shape` may be a list of values in which none marks an absent entry: such an
// entry passes the pair test, but its element count is a TypeError.
IntList define_elementwise_binary_output_shape(const Record& x, const Record& y);

// Every entry of the input's shape but its last, then every entry of the weights' shape
// but its first. The two dropped entries are not compared.
IntList fully_connected_shape(const Record& node_input, const Record& node_weights);

// One entry per entry of `end`: end minus begin at the position equal to `split_axis`,
// `end` unchanged elsewhere. A `split_axis` that names no position of `end` (negative, or
// not less than its length) gives a copy of `end`.
IntList split_shape(const IntList& begin, const IntList& end, std::int64_t split_axis);

// The first record's shape with the `axis` entries of every further record added to its
// `axis` entry. An empty `nodes` is an IndexError; a single record gives a copy of its
// shape whatever `axis` holds.
IntList concat_shape(const std::vector<Record>& nodes, std::int64_t axis);

// `input_shape` with, for each position i of `axes`, the entry at dimension axes[i]
// replaced by end[i] - begin[i] when that extent is greater than 0. A dimension named
// twice takes the later extent; an extent of 0 or less keeps the input's entry and
// indexes nothing.
IntList slice_shape(const IntList& input_shape, const IntList& axes, const IntList& begin,
                    const IntList& end);

}  // namespace kestrova_qnf::shape_rules
