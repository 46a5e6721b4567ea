#pragma once
// Builds small ONNX models in a few lines, for tests, fuzz seeds and examples.
//
//   ONNXModelBuilder b;
//   b.input("x", onnx::TensorProto::FLOAT, {"N", 3, 8, 8});        // "N": a symbolic dim
//   b.initializer(tensor<float>("w", {3, 1, 1}, {1, 2, 3}));       // raw_data by default
//   b.node("Add", {"x", "w"}, {"sum"});
//   b.node("LeakyRelu", {"sum"}, {"y"}, {attribute("alpha", 0.2f)});
//   b.output("y");
//   const ModelBytes bytes = b.finish();
//
// - Every message stays reachable (model(), graph(), the references that input(),
//   initializer() and node() return), so a test can make fields inconsistent on purpose:
//   dims that do not match the data, a data_type outside the schema, external data, an
//   input without a tensor type.
// - tensor<T>() stores values as raw_data, or with Storage::typed in the typed list where
//   the published schema keeps that type (float_data, double_data, int32_data for the small
//   integer types, bool and float16, int64_data, uint64_data for uint32 and uint64).
// - finish() writes IR version 8 and opset 13 of the default domain.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf::testsupport {

// One dimension of a graph input or output: a size, a symbolic name, or neither.
struct Dim {
  Dim(std::int64_t v) : value(v) {}            // NOLINT: implicit on purpose
  Dim(int v) : value(v) {}                     // NOLINT
  Dim(const char* p) : param(p) {}             // NOLINT
  static Dim unset() { return Dim(); }
  std::optional<std::int64_t> value;
  std::string param;

 private:
  Dim() = default;
};

enum class Storage { raw, typed };

// The element-type code of a storage type (float16 is not distinguished from uint16: build
// such tensors with tensor_bytes()).
template <class T>
constexpr int onnx_type_of() {
  using TP = onnx::TensorProto;
  if constexpr (std::is_same_v<T, float>) return TP::FLOAT;
  else if constexpr (std::is_same_v<T, double>) return TP::DOUBLE;
  else if constexpr (std::is_same_v<T, std::int8_t>) return TP::INT8;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return TP::UINT8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return TP::INT16;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return TP::UINT16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return TP::INT32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return TP::UINT32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return TP::INT64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return TP::UINT64;
  else if constexpr (std::is_same_v<T, bool>) return TP::BOOL;
  else static_assert(sizeof(T) == 0, "no ONNX element type for this storage type");
}

// A tensor of any data_type from its raw bytes (little-endian, row-major).
onnx::TensorProto tensor_bytes(std::string name, int data_type, std::vector<std::int64_t> dims,
                               const std::vector<std::uint8_t>& bytes);
// A tensor of T's element type.
template <class T>
onnx::TensorProto tensor(std::string name, std::vector<std::int64_t> dims,
                         const std::vector<T>& values, Storage storage = Storage::raw);

// Attributes.
onnx::AttributeProto attribute(std::string name, std::int64_t value);
onnx::AttributeProto attribute(std::string name, int value);
onnx::AttributeProto attribute(std::string name, float value);
onnx::AttributeProto attribute(std::string name, const char* value);
onnx::AttributeProto attribute(std::string name, std::string value);
onnx::AttributeProto attribute(std::string name, std::vector<std::int64_t> values);
onnx::AttributeProto attribute(std::string name, std::vector<float> values);
onnx::AttributeProto attribute(std::string name, onnx::TensorProto value);

class ONNXModelBuilder {
 public:
  ONNXModelBuilder();

  // A graph input of a tensor type; a dim is a size, a symbolic name, or Dim::unset().
  onnx::ValueInfoProto& input(std::string name, int elem_type, std::vector<Dim> dims);
  // A graph output (type and shape are optional in what the reader reads).
  onnx::ValueInfoProto& output(std::string name, int elem_type = onnx::TensorProto::FLOAT,
                               std::vector<Dim> dims = {});
  // What the model records of an inner tensor: its type and shape.
  onnx::ValueInfoProto& value_info(std::string name, int elem_type, std::vector<Dim> dims);
  onnx::TensorProto& initializer(onnx::TensorProto tensor);
  onnx::NodeProto& node(std::string op_type, std::vector<std::string> inputs,
                        std::vector<std::string> outputs,
                        std::vector<onnx::AttributeProto> attributes = {},
                        std::string domain = {});

  onnx::ModelProto& model() { return model_; }
  onnx::GraphProto& graph() { return *model_.mutable_graph(); }

  // The serialised model.
  ModelBytes finish() const;

 private:
  onnx::ModelProto model_;
};

template <class T>
onnx::TensorProto tensor(std::string name, std::vector<std::int64_t> dims,
                         const std::vector<T>& values, Storage storage) {
  using TP = onnx::TensorProto;
  constexpr int type = onnx_type_of<T>();
  if (storage == Storage::raw) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    for (std::size_t i = 0; i < values.size(); ++i) {
      const T v = values[i];
      std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof(T));
    }
    return tensor_bytes(std::move(name), type, std::move(dims), bytes);
  }
  TP t;
  t.set_name(std::move(name));
  t.set_data_type(type);
  for (const auto d : dims) t.add_dims(d);
  for (const T v : values) {
    if constexpr (type == TP::FLOAT) t.add_float_data(v);
    else if constexpr (type == TP::DOUBLE) t.add_double_data(v);
    else if constexpr (type == TP::INT64) t.add_int64_data(v);
    else if constexpr (type == TP::UINT64 || type == TP::UINT32) t.add_uint64_data(v);
    else t.add_int32_data(static_cast<std::int32_t>(v));
  }
  return t;
}

}  // namespace kestrova_qnf::testsupport
