/*
 * Collects the parts of a TFLite model as plain specs and turns them into FlatBuffer bytes at the
 * end. The adding functions append to vectors and return positions, which later calls use as
 * references; nothing here checks them, so a wrong index reaches the file. finish() walks the
 * vectors without changing them, so it can be called again after an edit. It writes children
 * before the tables that point to them, because FlatBuffers cannot start a string or vector inside
 * an open table.
 */
#include "testsupport/tflite_model_builder.hpp"

#include <algorithm>
#include <memory>

#include "kestrova_qnf/core/float16.hpp"

namespace kestrova_qnf::testsupport {

namespace ts = tflite_schema;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// min and max stay nullopt, so the file has no such fields, and the axis keeps its default of 0.
Quant Quant::per_tensor(float scale, std::int64_t zero_point) {
  Quant q;
  q.scale = std::vector<float>{scale};
  q.zero_point = std::vector<std::int64_t>{zero_point};
  return q;
}

// The lengths of the two vectors are not compared, so a test can store a mismatch.
Quant Quant::per_channel(std::vector<float> scales, std::vector<std::int64_t> zero_points,
                         std::int32_t axis) {
  Quant q;
  q.scale = std::move(scales);
  q.zero_point = std::move(zero_points);
  q.quantized_dimension = axis;
  return q;
}

// Takes index 0, which is also the default of TensorSpec::buffer, so a tensor without data refers
// to this entry and the first buffer added later gets index 1.
TFLiteModelBuilder::TFLiteModelBuilder() { buffers_.push_back(BufferSpec{}); }

int TFLiteModelBuilder::buffer(std::vector<std::uint8_t> bytes, BufferAlignment alignment) {
  buffers_.push_back(BufferSpec{std::move(bytes), alignment});
  return static_cast<int>(buffers_.size()) - 1;
}

int TFLiteModelBuilder::tensor(TensorSpec spec) {
  tensors_.push_back(std::move(spec));
  return static_cast<int>(tensors_.size()) - 1;
}

int TFLiteModelBuilder::tensor(std::string name, TensorType type, std::vector<std::int32_t> shape,
                               std::optional<Quant> quantization) {
  return tensor(TensorSpec{std::move(name), type, std::move(shape), 0, std::move(quantization)});
}

int TFLiteModelBuilder::input(std::string name, TensorType type, std::vector<std::int32_t> shape,
                              std::optional<Quant> quantization) {
  const int t = tensor(std::move(name), type, std::move(shape), std::move(quantization));
  inputs_.push_back(t);
  return t;
}

int TFLiteModelBuilder::constant_bytes(std::string name, TensorType type,
                                       std::vector<std::int32_t> shape,
                                       std::vector<std::uint8_t> bytes,
                                       std::optional<Quant> quantization,
                                       BufferAlignment alignment) {
  // The buffer comes first, as the tensor stores its index. Equal bytes are not shared: each
  // constant gets a buffer of its own.
  const int b = buffer(std::move(bytes), alignment);
  return tensor(TensorSpec{std::move(name), type, std::move(shape), static_cast<std::uint32_t>(b),
                           std::move(quantization)});
}

int TFLiteModelBuilder::constant_f16(std::string name, std::vector<std::int32_t> shape,
                                     const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t h = float_to_half(values[i]);
    // Low byte first, as the file is little-endian whatever the host: 1.0f becomes 0x3c00 and is
    // stored as 00 3c.
    bytes[2 * i] = static_cast<std::uint8_t>(h & 0xff);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  return constant_bytes(std::move(name), TensorType::FLOAT16, std::move(shape), std::move(bytes));
}

void TFLiteModelBuilder::output(int tensor_index) { outputs_.push_back(tensor_index); }

int TFLiteModelBuilder::opcode(BuiltinOperator code, std::optional<std::string> custom_code) {
  const auto value = static_cast<std::int32_t>(code);
  for (std::size_t i = 0; i < opcodes_.size(); ++i) {
    // Both fields have to match, so two custom operators with different names get separate
    // entries. An entry with no builtin_code does not match, as nullopt differs from a value.
    if (opcodes_[i].builtin_code == value && opcodes_[i].custom_code == custom_code) {
      return static_cast<int>(i);
    }
  }
  // The old field has 8 bits, so a code of 150 is stored there as 127 and in full in the 32-bit
  // field.
  return opcode(OperatorCodeSpec{static_cast<std::int8_t>(std::min(value, 127)), value,
                                 std::move(custom_code)});
}

int TFLiteModelBuilder::opcode(OperatorCodeSpec spec) {
  opcodes_.push_back(std::move(spec));
  return static_cast<int>(opcodes_.size()) - 1;
}

int TFLiteModelBuilder::op(BuiltinOperator code, std::vector<std::int32_t> inputs,
                           std::vector<std::int32_t> outputs) {
  OperatorSpec spec;
  // Operators of the same kind share one operator code, and options stay NONE in this overload.
  spec.opcode_index = static_cast<std::uint32_t>(opcode(code));
  spec.inputs = std::move(inputs);
  spec.outputs = std::move(outputs);
  return op(std::move(spec));
}

int TFLiteModelBuilder::op(OperatorSpec spec) {
  operators_.push_back(std::move(spec));
  return static_cast<int>(operators_.size()) - 1;
}

int TFLiteModelBuilder::custom_op(std::string custom_code, std::vector<std::int32_t> inputs,
                                  std::vector<std::int32_t> outputs) {
  OperatorSpec spec;
  spec.opcode_index =
      static_cast<std::uint32_t>(opcode(BuiltinOperator::CUSTOM, std::move(custom_code)));
  spec.inputs = std::move(inputs);
  spec.outputs = std::move(outputs);
  return op(std::move(spec));
}

void TFLiteModelBuilder::add_empty_subgraph() { ++extra_subgraphs_; }

namespace {

// A null offset makes the generated Create functions leave the field out, while a present empty
// vector is written with length 0.
template <class T>
Offset<flatbuffers::Vector<T>> optional_vector(FlatBufferBuilder& fbb,
                                               const std::optional<std::vector<T>>& v) {
  return v ? fbb.CreateVector(*v) : 0;
}

Offset<flatbuffers::Vector<std::uint8_t>> buffer_data(FlatBufferBuilder& fbb,
                                                      const BufferSpec& spec) {
  if (!spec.data) return 0;
  const std::size_t n = spec.data->size();
  if (spec.alignment == BufferAlignment::misaligned) {
    // After the data the builder stands 4 bytes past an 8-byte boundary; the 4-byte length
    // then completes it, so the data itself starts at 4 mod 8 from the buffer's start.
    fbb.PreAlign(n + 4, 8);
  } else {
    // Pads so that the data, not its length prefix, lands on a 16-byte boundary. It has to come
    // right before CreateVector, since anything written in between would move the data.
    fbb.ForceVectorAlignment(n, 1, 16);
  }
  return fbb.CreateVector(*spec.data);
}

Offset<ts::QuantizationParameters> quantization(FlatBufferBuilder& fbb, const Quant& q) {
  const auto min = optional_vector(fbb, q.min);
  const auto max = optional_vector(fbb, q.max);
  const auto scale = optional_vector(fbb, q.scale);
  const auto zero_point = optional_vector(fbb, q.zero_point);
  Offset<void> details = 0;
  if (q.details == ts::QuantizationDetails::CustomQuantization) {
    const auto custom = fbb.CreateVector(std::vector<std::uint8_t>{1, 2, 3});
    details = ts::CreateCustomQuantization(fbb, custom).Union();
  }
  return ts::CreateQuantizationParameters(fbb, min, max, scale, zero_point, q.details, details,
                                          q.quantized_dimension);
}

}  // namespace

ModelBytes TFLiteModelBuilder::finish(bool with_identifier) const {
  FlatBufferBuilder fbb(1024);

  std::vector<Offset<ts::Buffer>> buffers;
  for (const auto& b : buffers_) {
    const auto data = buffer_data(fbb, b);
    buffers.push_back(ts::CreateBuffer(fbb, data, b.offset, b.size));
  }

  std::vector<Offset<ts::Tensor>> tensors;
  for (const auto& t : tensors_) {
    const auto shape = optional_vector(fbb, t.shape);
    const auto name = t.name ? fbb.CreateString(*t.name) : 0;
    const auto quant = t.quantization ? quantization(fbb, *t.quantization) : 0;
    const auto sparsity = t.sparse ? ts::CreateSparsityParameters(fbb) : 0;
    const auto signature = optional_vector(fbb, t.shape_signature);
    tensors.push_back(ts::CreateTensor(fbb, shape, t.type, t.buffer, name, quant, false, sparsity,
                                       signature, false, 0, t.external_buffer));
  }

  std::vector<Offset<ts::Operator>> operators;
  for (const auto& o : operators_) {
    const auto inputs = fbb.CreateVector(o.inputs);
    const auto outputs = fbb.CreateVector(o.outputs);
    const auto options = o.options.Pack(fbb);
    operators.push_back(
        ts::CreateOperator(fbb, o.opcode_index, inputs, outputs, o.options.type, options));
  }

  std::vector<Offset<ts::SubGraph>> subgraphs;
  // The nested calls finish before CreateSubGraph opens its table, but C++ leaves their order
  // open, so the layout of the file may differ between compilers while the offsets stay right.
  subgraphs.push_back(ts::CreateSubGraph(fbb, fbb.CreateVector(tensors), fbb.CreateVector(inputs_),
                                         fbb.CreateVector(outputs_), fbb.CreateVector(operators),
                                         fbb.CreateString("main")));
  // Added after the main graph, which keeps index 0; these have no fields at all, not even a
  // tensor list.
  for (int i = 0; i < extra_subgraphs_; ++i) {
    subgraphs.push_back(ts::CreateSubGraph(fbb));
  }

  std::vector<Offset<ts::OperatorCode>> opcodes;
  for (const auto& c : opcodes_) {
    // Has to precede the OperatorCodeBuilder, whose constructor already opens the table.
    const auto custom = c.custom_code ? fbb.CreateString(*c.custom_code) : 0;
    ts::OperatorCodeBuilder ob(fbb);
    ob.add_deprecated_builtin_code(c.deprecated_builtin_code);
    if (custom.o != 0) ob.add_custom_code(custom);
    ob.add_version(1);
    if (c.builtin_code) {
      // Written even when 0 (ADD), so that the field is present as newer writers leave it.
      fbb.ForceDefaults(true);
      ob.add_builtin_code(static_cast<ts::BuiltinOperator>(*c.builtin_code));
      // Off again at once, so later tables go on leaving out default values. The 8-bit field was
      // added before the switch, so for ADD it is absent and reads as 0.
      fbb.ForceDefaults(false);
    }
    opcodes.push_back(ob.Finish());
  }

  const auto model =
      ts::CreateModel(fbb, version_, fbb.CreateVector(opcodes), fbb.CreateVector(subgraphs),
                      fbb.CreateString("kestrova_qnf test model"), fbb.CreateVector(buffers));
  fbb.Finish(model, with_identifier ? ts::ModelIdentifier() : nullptr);
  // Copied out, as the builder's memory goes away with fbb on return.
  return std::make_shared<const std::vector<std::uint8_t>>(fbb.GetBufferPointer(),
                                                           fbb.GetBufferPointer() + fbb.GetSize());
}

}  // namespace kestrova_qnf::testsupport
