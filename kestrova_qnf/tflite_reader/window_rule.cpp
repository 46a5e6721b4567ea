// The SAME/VALID window rule shared by the convolution and pooling importers.
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf::tflite_reader {

namespace {

constexpr const char* kWindow = "The window of a TFLite operator";
std::int64_t mul(std::int64_t a, std::int64_t b) { return checked_mul(a, b, kWindow); }
std::int64_t add(std::int64_t a, std::int64_t b) { return checked_add(a, b, kWindow); }

// Division rounded toward minus infinity, for either sign.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  if (b == -1) return mul(a, -1);
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

WindowAxis window_axis(std::int64_t in, std::int64_t filter, std::int64_t stride,
                       std::int64_t dilation, bool same) {
  if (stride == 0) throw ValueError("division by zero: a TFLite window with stride 0");
  const std::int64_t extent = add(mul(add(filter, -1), dilation), 1);
  WindowAxis w;
  if (same) {
    w.out = -floor_div(mul(in, -1), stride);  // in / stride rounded up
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

IntList nhwc(std::int64_t h, std::int64_t w, std::int64_t outer) { return {outer, h, w, outer}; }

}  // namespace kestrova_qnf::tflite_reader
