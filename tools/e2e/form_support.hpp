#pragma once
// What the writers of the model forms (forms.cpp, tflite_form.cpp, zidud_form.cpp,
// qnf_form.cpp) share: the forms themselves, the padding a window node works out, and the
// NHWC order in which TFLite and the ZIdud IR keep the network's 4-D (NCHW) tensors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/seeded_values.hpp"
#include "tools/e2e/forms.hpp"

namespace kestrova_qnf::e2e {

std::unique_ptr<ModelForm> make_tflite_form();
// Whether the TFLite form writes the quantised convolutions whose filters --quant-channel or
// --quant-tensor requantise (requantised_convs) on stored int8 integers, as TFLite int8 models
// hold them: the converter then requantises them as it does on the ONNX form, and the form takes
// the requantised reference (FormRequest::requantised). It does so where the request asks one
// of the options and every such convolution has that form; otherwise it writes each filter as
// stored integers read by a DEQUANTIZE (float values to the converter).
bool tflite_holds_requantised_convs(const Network& network);
std::unique_ptr<ModelForm> make_zidud_form();
// The file converted from the ONNX form, read back as a QNF model.
std::unique_ptr<ModelForm> make_qnf_form();

// The first node of an operator domain other than ONNX's own (ONNX Runtime's QLinearAdd, ...),
// which only the ONNX form writes: "QLinearAdd 'n': ..." ("" when there is none).
std::string node_of_another_domain(const Network& network);

// The draws a writer makes for one node or model input (`stream` tells the writer's streams
// apart): seeded by the network and the node's (input's) name, so that a node is written the same
// way whatever the order of the nodes (in_another_order).
testsupport::SeededValues node_draws(const Network& network, const std::string& name, std::uint64_t stream);

// A form whose writer (constructed on the network; write(dir)) finds what the format
// cannot express while it writes the model, throwing NotExpressible.
template <class Writer>
class WriterForm final : public ModelForm {
 public:
  WriterForm(std::string name, std::string heading) : name_(std::move(name)), heading_(std::move(heading)) {}
  std::string name() const override { return name_; }
  std::string refusal_heading() const override { return heading_; }
  std::string cannot_express(const Network& net) const override { return node_of_another_domain(net); }
  WrittenModel write(const Network& net, const std::filesystem::path& dir) const override {
    return Writer(net).write(dir);
  }

 private:
  std::string name_, heading_;
};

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

// ---- nodes as a format that holds 4-D tensors NHWC writes them ----

// Throws NotExpressible naming the node and what of it the format cannot hold.
[[noreturn]] void cannot(const Node& n, const std::string& why);

// A node's integer attribute (its first value) and list attribute, or the fallback.
std::int64_t int_attr(const Node& n, const char* key, std::int64_t fallback);
Dims ints_attr(const Node& n, const char* key, Dims fallback);

// A Slice on the held tensor: per held axis the first entry, the end and the step (forward
// steps only: a backward one throws NotExpressible).
struct HeldSlice {
  Dims begin, end, stride;
  bool unit_steps() const;
  Dims size() const;  // end - begin
};
HeldSlice held_slice(const Network& net, const Node& slice);

// The pick of one entry of an axis (Gather of one constant index) as a slice of one entry:
// where the axis stays (an index of shape [1]) on the held tensor, else on the network's
// element order (then the axis goes: `sliced` is the shape of the slice, `axis` the one to
// squeeze). Negative indices count from the end.
struct Pick {
  std::int64_t axis = 0;
  bool kept = false;
  Dims begin, size, sliced;
};
Pick gather_pick(const Network& net, const Node& gather);

// The axis a Softmax normalises (one axis; a softmax over several axes throws
// NotExpressible), and the permutation that moves held axis `at` of a rank-`rank` tensor
// last (its own inverse).
std::int64_t softmax_axis(const Network& net, const Node& softmax);
Dims moved_last(std::int64_t at, std::size_t rank);

// The axes of a reduction (ReduceMean, ReduceMax, ReduceMin, ReduceSum), sorted: held axes,
// or the network's own; every axis where the node gives none.
Dims mean_axes(const Node& mean, std::size_t rank, bool held);

// The [rank, 2] padding amounts of a Pad on the held tensor.
Dims held_pad_amounts(const Dims& pads, std::size_t rank);

}  // namespace kestrova_qnf::e2e
