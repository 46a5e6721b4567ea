#pragma once
// Whether two nodes store their integers on one quantisation grid: the test a rewrite makes
// before a node reads a quantised tensor in place of a dequantize (or quantize) node of it.

#include <cstdint>
#include <optional>
#include <string>

#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

// Whether the record carries a grid: a `quant_scale` and a `zero_point`.
bool has_quant_grid(const Record& node);

// Whether `a` and `b` carry the same grid: equal scales and equal zero points (a single
// entry stands for as many equal entries as the other holds), and, where either has more
// than one scale, the same `quant_axis`. False when either carries no grid.
bool same_quant_grid(const Record& a, const Record& b);

// Whether `node` keeps the grid `source` stores on: it carries no grid of its own, or the
// same one (a dequantize that reads its input as stored, a reshape or pad that moves values
// without requantising them).
bool keeps_grid_of(const Record& node, const Record& source);

// The axis of a reshape's result `out` that holds the entries of axis `axis` of its operand
// `in`, alone and in order: the extents before it hold as many entries on both sides, and it
// has the axis' extent. nothing where the reshape splits or merges that axis, or an extent it
// needs is open.
std::optional<std::int64_t> reshaped_axis(const IntList& in, const IntList& out, std::int64_t axis);

// "scale [0.1], zero point [128]" (and ", axis 0" for more than one scale): a grid in a message.
std::string quant_grid_text(const Record& node);

}  // namespace kestrova_qnf
