// The output shape of a two-operand element-wise operation.
#include <algorithm>
#include <optional>

#include "kestrova_qnf/tflite_reader/tflite_importer.hpp"

namespace kestrova_qnf {

namespace {

// numpy broadcasting of two shapes; -1 (a dimension left open) takes the other operand's
// size unless that is 1. Nothing when the shapes do not broadcast.
std::optional<IntList> broadcast(const IntList& x, const IntList& y) {
  const std::size_t n = std::max(x.size(), y.size());
  IntList out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t a = i < n - x.size() ? 1 : x[i - (n - x.size())];
    const std::int64_t b = i < n - y.size() ? 1 : y[i - (n - y.size())];
    if (a == b || b == 1) {
      out[i] = a;
    } else if (a == 1) {
      out[i] = b;
    } else if (a == -1 || b == -1) {
      out[i] = a == -1 ? b : a;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::int64_t volume(const IntList& shape) {
  std::int64_t v = 1;
  for (const auto d : shape) {
    if (d > 0) v = v > INT64_MAX / d ? INT64_MAX : v * d;
  }
  return v;
}

}  // namespace

IntList TFLiteImporter::calc_binary_shape(const IntList& x, const IntList& y) {
  // The result must hold the tensor, so the broadcast shape comes first; shapes that do not
  // broadcast keep the shape with more entries, or of larger volume.
  if (auto shape = broadcast(x, y)) return *shape;
  if (x.size() != y.size()) return x.size() > y.size() ? x : y;
  return volume(x) > volume(y) ? x : y;
}

}  // namespace kestrova_qnf
