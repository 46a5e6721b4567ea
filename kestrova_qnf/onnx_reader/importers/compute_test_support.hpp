#pragma once
// Shared by the compute importers' tests: small models around one operator.

#include <map>
#include <numeric>
#include <string>

#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {

// A float32 initializer of `shape` holding 1, 2, 3, ...
inline onnx::TensorProto counting(const std::string& name, const std::vector<std::int64_t>& shape) {
  std::vector<float> values(static_cast<std::size_t>(count_of(shape)));
  std::iota(values.begin(), values.end(), 1.0f);
  return tensor<float>(name, shape, values);
}

// A model of one node `op` over input x of `shape` (element type `type`), output y.
inline ModelBytes unary_model(const std::string& op, const IntList& shape,
                              std::vector<onnx::AttributeProto> attrs, std::int64_t opset = 13,
                              int type = TP::FLOAT) {
  ONNXModelBuilder b;
  b.input("x", type, dims_of(shape));
  b.node(op, {"x"}, {"y"}, attrs);
  b.output("y");
  b.model().mutable_opset_import(0)->set_version(opset);
  return b.finish();
}

}  // namespace kestrova_qnf::onnx_reader_test
