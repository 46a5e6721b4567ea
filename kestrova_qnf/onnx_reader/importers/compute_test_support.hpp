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

// Evaluates the imported graph with the array operations, feeding the model inputs (the
// ops that the GRU and Gemm importers make).
inline std::map<std::string, NdArray> evaluate(const Graph& g, std::map<std::string, NdArray> feeds) {
  std::map<std::string, NdArray> v = std::move(feeds);
  for (const auto& name : g.topological_sort()) {
    const Record& n = g.node(name);
    const std::string& op = n.at("op").as_text();
    const auto in = [&](const char* key) { return v.at(n.at(key).as_text()); };
    if (op == "external") {
      if (!v.count(name)) ADD_FAILURE() << "no value fed for " << name;
    } else if (op == "constant") {
      v[name] = n.at("np_tensor").as_array();
    } else if (op == "slice") {
      std::vector<SliceSpec> specs;
      for (std::size_t i = 0; i < 3; ++i) {
        specs.push_back({n.at("begin").as_int_list()[i], n.at("end").as_int_list()[i],
                         n.at("strides").as_int_list()[i]});
      }
      v[name] = slice(in("input"), specs);
    } else if (op == "reshape") {
      v[name] = reshape(in("input"), n.at("output_shape").as_int_list());
    } else if (op == "transpose") {
      v[name] = transpose(in("input"), n.at("axes").as_int_list());
    } else if (op == "dense" || op == "linear") {
      const auto flag = [&](const char* key) { return n.contains(key) && n.at(key).as_bool(); };
      const NdArray a = in("A"), b = in("B");
      v[name] = matmul(flag("transposeA") ? transpose(a) : a, flag("transposeB") ? transpose(b) : b);
      if (n.contains("bias")) v[name] = add(v[name], in("bias"));
    } else if (op == "add") {
      v[name] = add(in("x"), in("y"));
    } else if (op == "sub") {
      v[name] = subtract(in("x"), in("y"));
    } else if (op == "mul") {
      v[name] = multiply(in("x"), in("y"));
    } else if (op == "sigmoid") {
      const NdArray one = NdArray::ones(dtypes::float32, {1});
      v[name] = divide(one, add(one, exp(negative(in("x")))));
    } else if (op == "tanh") {
      v[name] = tanh(in("x"));
    } else if (op == "concat") {
      std::vector<NdArray> parts;
      for (const auto& p : n.at("values").as_text_list()) parts.push_back(v.at(p));
      v[name] = concatenate(parts, n.at("axis").as_int());
    } else {
      ADD_FAILURE() << "no evaluation for " << op;
    }
  }
  return v;
}

}  // namespace kestrova_qnf::onnx_reader_test
