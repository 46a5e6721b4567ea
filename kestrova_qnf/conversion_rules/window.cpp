#include "kestrova_qnf/conversion_rules/window.hpp"

#include <fmt/format.h>

#include <string>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

namespace {

// Division rounded toward minus infinity, for either sign.
std::int64_t floor_div(std::int64_t a, std::int64_t b, std::string_view what) {
  if (b == -1) return checked_mul(a, -1, what);
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

WindowAxis window_axis(std::int64_t in, std::int64_t filter, std::int64_t stride,
                       std::int64_t dilation, bool same, std::string_view source) {
  if (stride == 0) throw ValueError(fmt::format("division by zero: a {} window with stride 0", source));
  const std::string what = fmt::format("The window of a {} operator", source);
  auto mul = [&](std::int64_t a, std::int64_t b) { return checked_mul(a, b, what); };
  auto add = [&](std::int64_t a, std::int64_t b) { return checked_add(a, b, what); };
  const std::int64_t extent = add(mul(add(filter, -1), dilation), 1);
  WindowAxis w;
  if (same) {
    w.out = -floor_div(mul(in, -1), stride, what);  // in / stride rounded up
    const std::int64_t total = add(add(mul(add(w.out, -1), stride), extent), mul(in, -1));
    if (total > 0) {
      w.head = total / 2;
      w.tail = total - w.head;
    }
  } else {
    const std::int64_t span = add(in, mul(extent, -1));
    if (stride == -1) {
      w.out = add(mul(span, -1), 1);
    } else {
      w.out = add(span / stride, 1);  // C++ division truncates toward zero
    }
  }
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
    if (kernel_hw[i] < 1 || dilation_hw[i] < 1 || stride_hw[i] < 1) {
      throw ValueError(fmt::format("A pooling window of {}, dilation {} and stride {} is not valid: "
                                   "each must be at least 1",
                                   kernel_hw[i], dilation_hw[i], stride_hw[i]));
    }
    const WindowAxis axis = window_axis(in_hw[i], kernel_hw[i], stride_hw[i], dilation_hw[i], same, "pooling");
    if (axis.out < 1) {
      throw ValueError(fmt::format("A pooling window of {} does not fit an input of {} without padding",
                                   kernel_hw[i], in_hw[i]));
    }
    shape.out[i] = axis.out;
    shape.padding[i] = {axis.head, axis.tail};
  }
  return shape;
}

NdArray pad_kernel(const NdArray& filter, std::int64_t /*dilation_h*/, std::int64_t /*dilation_w*/) {
  return filter;
}

}  // namespace kestrova_qnf
