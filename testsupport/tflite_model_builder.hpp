#pragma once
// Builds small, valid TFLite models in a few lines, for tests, benchmarks and examples.
//
//   TFLiteModelBuilder b;
//   const int x = b.input("x", TensorType::FLOAT32, {1, 8, 8, 3});
//   const int w = b.constant<float>("w", {8, 3, 3, 3}, weights);
//   const int y = b.tensor("y", TensorType::INT8, {1, 8, 8, 8}, Quant::per_tensor(0.5f, -3));
//   tflite_schema::Conv2DOptionsT conv;
//   conv.stride_w = conv.stride_h = 1;
//   b.op(BuiltinOperator::CONV_2D, {x, w, -1}, {y}, conv);
//   b.output(y);
//   const ModelBytes bytes = b.finish();
//
// - Tensors, buffers, operator codes and operators are numbered in the order they are added;
//   the functions return those indices. Buffer 0 is the empty sentinel every model starts with.
// - Options are the flatc object-API structs (`Conv2DOptionsT`, `AddOptionsT`, ...): any member
//   of the BuiltinOptions union can be passed to op(). Set their fields one by one: designated
//   initializers trip -Wmissing-field-initializers on the structs' empty base class.
// - Everything that finish() writes stays reachable through the *Spec structs (tensors(),
//   operators(), ...), so a test can leave out a field (no name, no shape, absent vs empty
//   quantisation vectors) or store an out-of-range index on purpose.
// - finish() writes the identifier "TFL3" and the schema version 3, and both operator-code
//   fields (the 8-bit one holds min(code, 127)).

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"
#include "tflite_generated.h"

namespace kestrova_qnf::testsupport {

using tflite_schema::BuiltinOperator;
using tflite_schema::TensorType;

// Quantisation parameters of a tensor. An absent vector (nullopt) is left out of the file;
// a present empty vector is written as an empty vector.
struct Quant {
  std::optional<std::vector<float>> scale;
  std::optional<std::vector<std::int64_t>> zero_point;
  std::int32_t quantized_dimension = 0;
  std::optional<std::vector<float>> min;
  std::optional<std::vector<float>> max;
  // A details union member to write: NONE, or CustomQuantization (with a few bytes).
  tflite_schema::QuantizationDetails details = tflite_schema::QuantizationDetails::NONE;

  static Quant per_tensor(float scale, std::int64_t zero_point);
  static Quant per_channel(std::vector<float> scales, std::vector<std::int64_t> zero_points,
                           std::int32_t axis);
};

struct TensorSpec {
  std::optional<std::string> name;  // nullopt: no name field
  TensorType type = TensorType::FLOAT32;
  std::optional<std::vector<std::int32_t>> shape;  // nullopt: no shape field
  std::uint32_t buffer = 0;
  std::optional<Quant> quantization;
  bool sparse = false;               // write an (empty) SparsityParameters table
  std::uint32_t external_buffer = 0;  // Tensor.external_buffer
  // Tensor.shape_signature (-1 marks an entry the model leaves open); nullopt: no field.
  std::optional<std::vector<std::int32_t>> shape_signature = std::nullopt;
};

// Where a buffer's data vector starts in the file.
enum class BufferAlignment {
  aligned16,   // on a 16-byte boundary, as TFLite writers place it
  misaligned,  // 4 bytes past an 8-byte boundary (8-byte elements are then misaligned)
};

struct BufferSpec {
  std::optional<std::vector<std::uint8_t>> data;  // nullopt: no data field
  BufferAlignment alignment = BufferAlignment::aligned16;
  std::uint64_t offset = 0;  // Buffer.offset and Buffer.size: data outside the FlatBuffer
  std::uint64_t size = 0;
};

struct OperatorCodeSpec {
  std::int8_t deprecated_builtin_code = 0;
  std::optional<std::int32_t> builtin_code;  // nullopt: a file from before the 32-bit field
  std::optional<std::string> custom_code;
};

struct OperatorSpec {
  std::uint32_t opcode_index = 0;
  std::vector<std::int32_t> inputs;
  std::vector<std::int32_t> outputs;
  tflite_schema::BuiltinOptionsUnion options;  // type NONE: no options table
};

// The element type of a constant's values, for constant<T>().
// clang-format off
template <class T>
constexpr TensorType tensor_type_of() {
  if constexpr (std::is_same_v<T, float>) return TensorType::FLOAT32;
  else if constexpr (std::is_same_v<T, double>) return TensorType::FLOAT64;
  else if constexpr (std::is_same_v<T, std::int8_t>) return TensorType::INT8;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return TensorType::UINT8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return TensorType::INT16;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return TensorType::UINT16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return TensorType::INT32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return TensorType::UINT32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return TensorType::INT64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return TensorType::UINT64;
  else if constexpr (std::is_same_v<T, bool>) return TensorType::BOOL;
  else static_assert(sizeof(T) == 0, "no TFLite tensor type for this element type");
}
// clang-format on

class TFLiteModelBuilder {
 public:
  TFLiteModelBuilder();

  // ---- buffers ----
  int buffer(std::vector<std::uint8_t> bytes,
             BufferAlignment alignment = BufferAlignment::aligned16);

  // ---- tensors ----
  int tensor(TensorSpec spec);
  int tensor(std::string name, TensorType type, std::vector<std::int32_t> shape,
             std::optional<Quant> quantization = std::nullopt);
  // A tensor that is also appended to the subgraph's inputs.
  int input(std::string name, TensorType type, std::vector<std::int32_t> shape,
            std::optional<Quant> quantization = std::nullopt);
  // A constant: a tensor with its own buffer holding `values` (little-endian, row-major).
  template <class T>
  int constant(std::string name, std::vector<std::int32_t> shape, const std::vector<T>& values,
               std::optional<Quant> quantization = std::nullopt);
  int constant_bytes(std::string name, TensorType type, std::vector<std::int32_t> shape,
                     std::vector<std::uint8_t> bytes,
                     std::optional<Quant> quantization = std::nullopt,
                     BufferAlignment alignment = BufferAlignment::aligned16);
  // A FLOAT16 constant from float values (rounded to half precision).
  int constant_f16(std::string name, std::vector<std::int32_t> shape,
                   const std::vector<float>& values);
  void output(int tensor_index);

  // ---- operator codes and operators ----
  // The index of the operator code for `code` (added on first use). CUSTOM takes a name.
  int opcode(BuiltinOperator code, std::optional<std::string> custom_code = std::nullopt);
  int opcode(OperatorCodeSpec spec);  // always a new entry, written as given
  int op(BuiltinOperator code, std::vector<std::int32_t> inputs, std::vector<std::int32_t> outputs);
  template <class Options>
  int op(BuiltinOperator code, std::vector<std::int32_t> inputs, std::vector<std::int32_t> outputs,
         Options options);
  int op(OperatorSpec spec);
  int custom_op(std::string custom_code, std::vector<std::int32_t> inputs,
                std::vector<std::int32_t> outputs);

  // A further subgraph, empty (the reader imports subgraph 0 only).
  void add_empty_subgraph();

  // ---- the parts as they will be written (edit freely before finish()) ----
  std::vector<BufferSpec>& buffers() { return buffers_; }
  std::vector<TensorSpec>& tensors() { return tensors_; }
  std::vector<OperatorCodeSpec>& operator_codes() { return opcodes_; }
  std::vector<OperatorSpec>& operators() { return operators_; }
  std::vector<std::int32_t>& inputs() { return inputs_; }
  std::vector<std::int32_t>& outputs() { return outputs_; }
  std::uint32_t& version() { return version_; }

  // The model file; `with_identifier` false leaves bytes 4-7 without "TFL3".
  ModelBytes finish(bool with_identifier = true) const;

 private:
  std::vector<BufferSpec> buffers_;
  std::vector<TensorSpec> tensors_;
  std::vector<OperatorCodeSpec> opcodes_;
  std::vector<OperatorSpec> operators_;
  std::vector<std::int32_t> inputs_;
  std::vector<std::int32_t> outputs_;
  int extra_subgraphs_ = 0;
  std::uint32_t version_ = 3;
};

template <class T>
int TFLiteModelBuilder::constant(std::string name, std::vector<std::int32_t> shape,
                                 const std::vector<T>& values, std::optional<Quant> quantization) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  if constexpr (std::is_same_v<T, bool>) {
    for (std::size_t i = 0; i < values.size(); ++i) bytes[i] = values[i] ? 1 : 0;
  } else if (!values.empty()) {
    std::memcpy(bytes.data(), values.data(), bytes.size());
  }
  return constant_bytes(std::move(name), tensor_type_of<T>(), std::move(shape), std::move(bytes),
                        std::move(quantization));
}

template <class Options>
int TFLiteModelBuilder::op(BuiltinOperator code, std::vector<std::int32_t> inputs,
                           std::vector<std::int32_t> outputs, Options options) {
  OperatorSpec spec;
  spec.opcode_index = static_cast<std::uint32_t>(opcode(code));
  spec.inputs = std::move(inputs);
  spec.outputs = std::move(outputs);
  spec.options.Set(std::move(options));
  return op(std::move(spec));
}

}  // namespace kestrova_qnf::testsupport
