#pragma once
// Shared by the compute importers' tests: small models around one operator.

#include <numeric>

#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {

using Ints = std::vector<std::int64_t>;

inline ReaderOptions nchw() {
  ReaderOptions o;
  o.input_format = "nchw";
  return o;
}

inline std::int64_t count_of(const std::vector<std::int64_t>& shape) {
  return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
}

// Graph-input dimensions: an entry below 0 becomes the open (symbolic) dimension "N".
inline std::vector<Dim> dims_of(const std::vector<std::int64_t>& shape) {
  std::vector<Dim> out;
  for (const auto d : shape) out.push_back(d < 0 ? Dim("N") : Dim(d));
  return out;
}

// A float32 initializer of `shape` holding 1, 2, 3, ...
inline onnx::TensorProto counting(const std::string& name, const std::vector<std::int64_t>& shape) {
  std::vector<float> values(static_cast<std::size_t>(count_of(shape)));
  std::iota(values.begin(), values.end(), 1.0f);
  return tensor<float>(name, shape, values);
}

}  // namespace kestrova_qnf::onnx_reader_test
