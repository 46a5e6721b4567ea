#pragma once
// What the writers of the model forms (forms.cpp, tflite_form.cpp, zidud_form.cpp,
// qnf_form.cpp) share: the forms themselves, the padding a window node works out, and the
// NHWC order in which TFLite and the ZIdud IR keep the network's 4-D (NCHW) tensors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/e2e/forms.hpp"

namespace kestrova_qnf::e2e {

std::unique_ptr<ModelForm> make_tflite_form();
std::unique_ptr<ModelForm> make_zidud_form();
// The file converted from the ONNX form, read back as a QNF model.
std::unique_ptr<ModelForm> make_qnf_form();

using Dims = std::vector<std::int64_t>;

std::int64_t element_count(const Dims& dims);

std::int64_t normalised_axis(std::int64_t axis, std::size_t rank);

// The explicit padding of a Conv, ConvTranspose or pooling node, [top, left, bottom,
// right] (auto_pad worked out from the shapes).
Dims window_pads(const Node& n, const Tensor& in, const Tensor& out);

// The padding TensorFlow's SAME gives a window over `in` ([top, left, bottom, right]), or
// nothing when the node's output is not the size SAME gives.
std::optional<Dims> same_pads(const Dims& in_hw, const Dims& out_hw, const Dims& kernel, const Dims& strides,
                              const Dims& dilations);

// A constant's values as `a` 64-bit integers ("to the end of the axis" is the largest).
std::vector<std::int64_t> int64_values(const Tensor& t);

// A Concat that stacks tensors along a new axis: each of its operands an Unsqueeze of that
// one axis that only this Concat reads and that is no model output. Returns the stacked
// tensors (the Unsqueezes' operands), or nothing.
std::optional<std::vector<std::string>> stacked_operands(const Network& net, const Node& concat);
// An Unsqueeze that such a Concat reads (a format that stacks writes no node for it).
bool stacked_unsqueeze(const Network& net, const Node& node);

// ---- NHWC ----
// A 4-D tensor [N, C, H, W] of the network is held [N, H, W, C]; other ranks as they are.
constexpr std::int64_t kNhwcAxisOfNchw[4] = {0, 3, 1, 2};
constexpr std::int64_t kNchwAxisOfNhwc[4] = {0, 2, 3, 1};
const Dims kToNhwc{0, 2, 3, 1};  // the permutation from NCHW to NHWC
const Dims kToNchw{0, 3, 1, 2};

Dims nhwc_dims(const Dims& dims);
// The held position of the network's axis `axis` (negative counts from the end) of a
// tensor of rank `rank`.
std::int64_t held_axis(std::int64_t axis, std::size_t rank);
// The permutation of held tensors that a Transpose `perm` of the network is.
Dims held_perm(const Dims& perm);

// Row-major `values` of `dims` transposed by `perm` (output axis i is input axis perm[i]).
std::vector<double> transposed(const std::vector<double>& values, const Dims& dims, const Dims& perm);
Dims permuted(const Dims& dims, const Dims& perm);

}  // namespace kestrova_qnf::e2e
