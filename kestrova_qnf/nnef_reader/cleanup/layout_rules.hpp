#pragma once
// The two forms in which the NCHW-to-NHWC post-pass holds a tensor. Which keys of which
// operations depend on the layout is the layout rule table (conversion_rules/nhwc_layout.hpp),
// which the ONNX clean-up shares.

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

}  // namespace kestrova_qnf::nnef_reader
