#pragma once
// Shared by the tests of the quantised and layout importers: small models around one
// operator, and checks on folded values.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test::layout_test {

// A float32 initializer of `shape` holding 0, 1, 2, ...
inline onnx::TensorProto counting(const std::string& name, const Ints& shape) {
  std::vector<float> values(static_cast<std::size_t>(count_of(shape)));
  std::iota(values.begin(), values.end(), 0.0f);
  return tensor<float>(name, shape, values);
}

// A one-dimensional int64 initializer.
inline onnx::TensorProto int64s(const std::string& name, const Ints& values) {
  return tensor<std::int64_t>(name, {static_cast<std::int64_t>(values.size())}, values);
}

// A float32 scale and a zero point of type T, one value each, as initializers named
// prefix + "_scale" and prefix + "_zp".
template <class T>
void quantization(ONNXModelBuilder& b, const std::string& prefix, float scale, T zero_point) {
  b.initializer(tensor<float>(prefix + "_scale", {1}, {scale}));
  b.initializer(tensor<T>(prefix + "_zp", {1}, {zero_point}));
}

// [0, 1, ..., n - 1]
inline Ints all_axes_of(std::size_t n) {
  Ints axes(n);
  std::iota(axes.begin(), axes.end(), 0);
  return axes;
}

inline std::vector<double> values_of(const Record& record) {
  return record.at("np_tensor").as_array().to_doubles();
}

}  // namespace kestrova_qnf::onnx_reader_test::layout_test
