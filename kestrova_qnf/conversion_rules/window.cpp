/*
 * Computes output extents and padding of sliding windows in 64-bit integers, turning overflow into
 * a ValueError. The dilated extent of the filter comes first, then a division by the stride with a
 * chosen rounding, and the SAME rule derives its padding from that output. The pooling entry point
 * validates its arguments, then runs the per-axis rule on height and width.
 */
#include "kestrova_qnf/conversion_rules/window.hpp"

#include <fmt/format.h>

#include <string>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

// A filter of 3 with dilation 2 covers (3 - 1) * 2 + 1 = 5 entries; a filter of 1 covers 1
// whatever the dilation.
std::int64_t dilated_window(std::int64_t filter, std::int64_t dilation, std::string_view what) {
  return checked_add(checked_mul(checked_add(filter, -1, what), dilation, what), 1, what);
}

std::int64_t divide_rounded(std::int64_t a, std::int64_t b, WindowRounding rounding,
                            std::string_view what) {
  if (b == -1) return checked_mul(a, -1, what);  // the one quotient that overflows
  // For -7 / 2 this gives -3 with remainder -1: rounding down steps to -4, while rounding up keeps
  // -3, because truncation has already gone up for a negative quotient.
  std::int64_t q = a / b;  // toward zero
  const bool inexact = a % b != 0;
  const bool negative = (a < 0) != (b < 0);
  if (inexact && rounding == WindowRounding::down && negative) --q;
  if (inexact && rounding == WindowRounding::up && !negative) ++q;
  return q;
}

std::int64_t window_output(std::int64_t padded, std::int64_t filter, std::int64_t stride,
                           std::int64_t dilation, WindowRounding rounding, std::string_view what) {
  // Negative when the window is larger than the input: 2 entries and a filter of 3 give -1. With
  // stride 2 that yields an output of 1 toward zero, but 0 rounded down.
  const std::int64_t span = checked_add(padded, checked_mul(dilated_window(filter, dilation, what), -1, what), what);
  return checked_add(divide_rounded(span, stride, rounding, what), 1, what);
}

WindowAxis same_window(std::int64_t in, std::int64_t filter, std::int64_t stride,
                       std::int64_t dilation, std::string_view what) {
  auto mul = [&](std::int64_t a, std::int64_t b) { return checked_mul(a, b, what); };
  auto add = [&](std::int64_t a, std::int64_t b) { return checked_add(a, b, what); };
  const std::int64_t extent = dilated_window(filter, dilation, what);
  WindowAxis w;
  // Negating before and after a division rounded down rounds up: for 7 / 2, -7 / 2 gives -4, so
  // the output is 4.
  w.out = -divide_rounded(mul(in, -1), stride, WindowRounding::down, what);  // in / stride rounded up
  // What the last window needs beyond the input: 224 entries, filter 3 and stride 2 give 111 * 2 +
  // 3 - 224 = 1, so head is 0 and tail 1.
  const std::int64_t total = add(add(mul(add(w.out, -1), stride), extent), mul(in, -1));
  // A stride larger than the filter can make the total negative; head and tail then stay 0.
  if (total > 0) {
    w.head = total / 2;
    w.tail = total - w.head;
  }
  return w;
}

WindowAxis window_axis(std::int64_t in, std::int64_t filter, std::int64_t stride,
                       std::int64_t dilation, bool same, std::string_view source) {
  // Tested before the branch because both rules divide by the stride.
  if (stride == 0) throw ValueError(fmt::format("division by zero: a {} window with stride 0", source));
  const std::string what = fmt::format("The window of a {} operator", source);
  if (same) return same_window(in, filter, stride, dilation, what);
  WindowAxis w;
  w.out = window_output(in, filter, stride, dilation, WindowRounding::toward_zero, what);
  return w;
}

HwShape calc_hw_shape(std::array<std::int64_t, 2> in_hw, std::array<std::int64_t, 2> kernel_hw,
                      std::array<std::int64_t, 2> dilation_hw, std::array<std::int64_t, 2> stride_hw,
                      std::string_view padding) {
  const bool same = padding == "SAME";
  if (!same && padding != "VALID") {
    throw ValueError(fmt::format("Padding mode '{}' is not supported: use SAME or VALID",
                                 std::string(padding.substr(0, 64))));
  }
  HwShape shape;
  for (std::size_t i = 0; i < 2; ++i) {
    // Must precede window_axis, which itself rejects only a zero stride and would compute with
    // negative values.
    if (kernel_hw[i] < 1 || dilation_hw[i] < 1 || stride_hw[i] < 1) {
      throw ValueError(fmt::format("A pooling window of {}, dilation {} and stride {} is not valid: "
                                   "each must be at least 1",
                                   kernel_hw[i], dilation_hw[i], stride_hw[i]));
    }
    const WindowAxis axis = window_axis(in_hw[i], kernel_hw[i], stride_hw[i], dilation_hw[i], same, "pooling");
    // A VALID window that is larger than the input has no position inside it, whatever the
    // stride (a window short by less than a stride still gives one output by the rule).
    const bool larger = !same && in_hw[i] < dilated_window(kernel_hw[i], dilation_hw[i], "The window of a pooling");
    // The extent alone misses some oversized windows: input 2, kernel 3 and stride 2 give 1. Under
    // SAME, an empty input gives 0 and is refused here.
    if (axis.out < 1 || larger) {
      throw ValueError(fmt::format("A pooling window of {} does not fit an input of {} without padding",
                                   kernel_hw[i], in_hw[i]));
    }
    shape.out[i] = axis.out;
    shape.padding[i] = {axis.head, axis.tail};
  }
  return shape;
}

}  // namespace kestrova_qnf
