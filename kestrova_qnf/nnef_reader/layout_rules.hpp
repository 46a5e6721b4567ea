#pragma once
// What the NCHW-to-NHWC post-pass changes on a node beyond its `output_shape`: the one
// place that knows which keys of which operations depend on the layout.

#include <cstdint>
#include <string>
#include <vector>

#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::nnef_reader {

// Operations whose four-entry `size` / `stride` lists are reordered. Shorter lists (a
// stride per spatial axis, as separable convolutions hold) are already free of the batch
// and channel axes and stay as they are.
bool converts_size(const std::string& op);
bool converts_stride(const std::string& op);
// The keys naming the operands whose four-dimensional constants are converted with the
// node: `x` and `y` of add, sub, mul and div, the `scales` of prelu; none for other ops.
std::vector<std::string> constant_operand_roles(const std::string& op);

// An axis of a four-dimensional tensor from its NCHW position to its NHWC position
// (0 -> 0, 1 -> 3, 2 -> 1, 3 -> 2); a negative axis counts from the end first. Any other
// value is returned as it is.
std::int64_t nhwc_axis(std::int64_t axis);

// The layout-dependent keys of one node whose `output_shape` the post-pass has just
// reordered from NCHW to NHWC (the node is neither an external, a constant, a conv nor a
// transpose): a `shape` (set to the new `output_shape`), four-entry `size` and `stride`,
// and the axes, which count the node's own dimensions: a concat's or stack's `axis`, the
// `axes` of reductions and softmax (reductions' sorted), and a slice's `axes` with their
// `begin` and `end` entries (ordered by axis).
void convert_layout_keys(const std::string& op, Record& node);

// A four-dimensional constant operand converted with its consumer: its `output_shape` and
// `shape` reordered and its array transposed from [N, C, H, W] to [N, H, W, C].
void convert_binary_constant(Record& constant);

}  // namespace kestrova_qnf::nnef_reader
