#pragma once
// Sliding-window geometry shared by the readers: the output extent of a window (the one
// place it is computed), the SAME/VALID window rule, the window function of pooling operators that state a padding mode (calc_hw_shape), and
// pad_kernel, which returns a dilated convolution's filter unchanged (see below).

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf {

// How the output extent of a window rounds the number of strides that fit the input.
enum class WindowRounding {
  toward_zero,  // C++ division: a window short of the input by less than a stride gives 1
  down,         // toward minus infinity (pooling)
  up,           // toward plus infinity (pooling that rounds up, the SAME rule's in / stride)
};

// (filter - 1) * dilation + 1: the input extent covered by a window of `filter` taps placed
// `dilation` apart. An overflow is a ValueError naming `what` ("The window of ...").
std::int64_t dilated_window(std::int64_t filter, std::int64_t dilation, std::string_view what);

// `a` / `b` rounded as asked; `b` is not 0. An overflow (-2^63 / -1) is a ValueError naming
// `what`.
std::int64_t divide_rounded(std::int64_t a, std::int64_t b, WindowRounding rounding,
                            std::string_view what);

// The output extent of a window sliding over `padded` input entries (the padding counted):
// (padded - dilated_window) / stride, rounded as asked, plus 1. Below 1 when the window does
// not fit. `stride` is not 0; an overflow is a ValueError naming `what`.
std::int64_t window_output(std::int64_t padded, std::int64_t filter, std::int64_t stride,
                           std::int64_t dilation, WindowRounding rounding, std::string_view what);

// One spatial axis of a sliding window (convolution or pooling) under the SAME or VALID
// rule: the output extent and the padding before (head) and after (tail) it.
struct WindowAxis {
  std::int64_t out = 0;
  std::int64_t head = 0;
  std::int64_t tail = 0;
};
// `in` input extent, `filter` window size, `stride`, `dilation` (1 for pooling).
// SAME: out = ceil(in / stride); the total padding (out - 1) * stride + dilated filter - in,
// when positive, is split with the odd unit at the tail. VALID: out = (in - dilated filter) /
// stride truncated toward zero, plus 1; no padding. A zero stride, or a result beyond 64
// bits, is a ValueError; `source` names the format in its text ("a TFLite window").
WindowAxis window_axis(std::int64_t in, std::int64_t filter, std::int64_t stride,
                       std::int64_t dilation, bool same, std::string_view source);

// The SAME rule of window_axis alone, with `what` naming the computation in an overflow's
// ValueError; `stride` is not 0.
WindowAxis same_window(std::int64_t in, std::int64_t filter, std::int64_t stride,
                       std::int64_t dilation, std::string_view what);

// Output height and width, and the (leading, trailing) padding of height, then width.
struct HwShape {
  std::array<std::int64_t, 2> out{};
  std::array<std::pair<std::int64_t, std::int64_t>, 2> padding{};
};
// The window function of a pooling operator that gives a padding mode instead of amounts:
// window_axis per axis, with the mode "SAME" or "VALID" (exactly those bytes). Any other
// mode, a window, dilation or stride below 1, or a window larger than a VALID input (no
// output at all) is a ValueError.
HwShape calc_hw_shape(std::array<std::int64_t, 2> in_hw, std::array<std::int64_t, 2> kernel_hw,
                      std::array<std::int64_t, 2> dilation_hw, std::array<std::int64_t, 2> stride_hw,
                      std::string_view padding);

// The filter that a convolution importer stores for a dilated convolution: the filter as
// it is, in whatever layout the reader holds it (HWIO in the ZIdud reader, OIHW in the NNEF
// reader), sharing its storage. The conv node keeps its `dilation`, which the writer
// records and the runtime applies; spreading the kernel taps out with zeros here as well
// would dilate the convolution twice.
NdArray pad_kernel(const NdArray& filter, std::int64_t dilation_h, std::int64_t dilation_w);

}  // namespace kestrova_qnf
