#pragma once
// What the NCHW-to-NHWC post-pass changes on a node beyond its `output_shape`: the one
// place that knows which keys of which operations depend on the layout.

#include <string>

#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::nnef_reader {

// Operations whose four-entry `size` / `stride` lists are reordered. Shorter lists (a
// stride per spatial axis, as separable convolutions hold) are already free of the batch
// and channel axes and stay as they are.
bool converts_size(const std::string& op);
bool converts_stride(const std::string& op);
// Operations whose four-dimensional constant operands (`x`, `y`) are converted with them.
bool converts_constant_operands(const std::string& op);

// The layout-dependent keys of one node whose `output_shape` the post-pass has just
// reordered from NCHW to NHWC (the node is neither an external, a constant, a conv nor a
// transpose): a concat's `axis`, a `shape` (set to the new `output_shape`), `size`,
// `stride`, and a slice's four-entry `begin` and `end`.
void convert_layout_keys(const std::string& op, Record& node);

// A four-dimensional constant operand of an element-wise binary node: its `output_shape`
// is reordered and its array transposed so that its elements follow the NHWC layout.
void convert_binary_constant(Record& constant);

}  // namespace kestrova_qnf::nnef_reader
