#pragma once
// The two forms in which the NCHW-to-NHWC post-pass holds a tensor, and what it changes on a
// node that holds its result in NHWC beyond its `output_shape`: the one place that knows
// which keys of which operations depend on the layout.

#include <cstdint>
#include <string>
#include <vector>

#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::nnef_reader {

// How a tensor is held: as the model defines it, or (four dimensions only) the NHWC
// transposition of the model's NCHW tensor.
enum class Layout { as_is, nhwc };

// The shape in which a tensor of the model's shape `source` is held: [N, H, W, C] for
// [N, C, H, W] in NHWC.
IntList stored_shape(const IntList& source, Layout layout);

// The permutation of a four-dimensional transpose that gives the model's transpose by `perm`
// (output axis i takes input axis perm[i]; negative entries count from the end) of an
// operand held `in` as a result held `out`.
IntList stored_permutation(const IntList& perm, Layout in, Layout out);
bool is_identity(const IntList& perm);

// `shape` with entries of 1 appended up to `rank` entries: how NNEF broadcasts an operand of
// fewer dimensions.
IntList with_trailing_units(const IntList& shape, std::size_t rank);

// Operations whose four-entry `size` / `stride` lists are reordered. Shorter lists (a
// stride per spatial axis, as separable convolutions hold) are already free of the batch
// and channel axes and stay as they are.
bool converts_size(const std::string& op);
bool converts_stride(const std::string& op);

// An axis of a four-dimensional tensor from its NCHW position to its NHWC position
// (0 -> 0, 1 -> 3, 2 -> 1, 3 -> 2); a negative axis counts from the end first. Any other
// value is returned as it is.
std::int64_t nhwc_axis(std::int64_t axis);

// The layout-dependent keys of one node whose `output_shape` the post-pass has just
// reordered from NCHW to NHWC (the node is neither an external, a constant, a conv, a
// reshape nor a transpose): four-entry `size` and `stride`,
// and the axes, which count the node's own dimensions: a concat's or stack's `axis`, the
// `axes` of reductions and softmax (reductions' sorted), and a slice's `axes` with their
// `begin` and `end` entries (ordered by axis).
void convert_layout_keys(const std::string& op, Record& node);

}  // namespace kestrova_qnf::nnef_reader
