// One Tensor table: a named layer parameter or a block of constant data. The Shape and the
// data field follow from the kind of the data: a text, an integer (a boolean counts as
// one), a floating-point number, an array of one of the writer's element types, or a
// uniform list of texts, integers or numbers. Numbers are stored as float32, rounded to the
// nearest: one beyond float32's range is refused (float32_range.hpp), as an integer beyond
// the 16 bits it is stored in is.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/float32_range.hpp"
#include "kestrova_qnf/model_writer/datatype_tables.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

namespace {

enum class DataKind { none, text, raw, i8, i16, i32, f32 };

// Integers are stored as int16: a value outside its range is refused, not wrapped.
std::int16_t to_int16(std::int64_t value, std::string_view tensor) {
  if (value < std::numeric_limits<std::int16_t>::min() ||
      value > std::numeric_limits<std::int16_t>::max()) {
    throw ValueError(fmt::format("Integer {} of tensor {} does not fit the 16-bit integer data",
                                 value, tensor));
  }
  return static_cast<std::int16_t>(value);
}

struct Data {
  DataKind kind = DataKind::none;
  flatbuffers::uoffset_t vector = 0;
};

Data text_vector(BetterBuilder& b, const TextList& texts) {
  std::size_t bytes = texts.size() * 4;
  for (const auto& t : texts) bytes += t.size() + 8;
  b.require_room(bytes + 8);
  return {DataKind::text, b.CreateVectorOfStrings(texts).o};
}

Data int16_vector(BetterBuilder& b, const std::vector<std::int16_t>& values) {
  b.require_room(values.size() * 2 + 8);
  return {DataKind::i16, b.CreateVector(values).o};
}

Data float32_vector(BetterBuilder& b, const std::vector<float>& values) {
  b.require_room(values.size() * 4 + 8);
  return {DataKind::f32, b.CreateVector(values).o};
}

// The elements of an array in row-major order, copied as one block; a deferred
// transposition is laid out only as the file is written.
template <class T>
flatbuffers::uoffset_t array_vector(BetterBuilder& b, const NdArray& a) {
  b.require_room(a.nbytes() + 16);
  if (a.is_deferred()) return b.CreateDeferredVector<T>(a).o;
  return b.CreateVector(a.data<T>(), static_cast<std::size_t>(a.size())).o;
}

Data array_data(BetterBuilder& b, const NdArray& a) {
  const auto& table = type_flags();
  auto it = table.find(a.dtype());
  if (it == table.end()) {
    throw ValueError("Numpy NDArray has unsupported type: " + a.dtype().name());
  }
  switch (it->second) {
    case ScalarKind::Uint8Flags: return {DataKind::raw, array_vector<std::uint8_t>(b, a)};
    case ScalarKind::Int8Flags: return {DataKind::i8, array_vector<std::int8_t>(b, a)};
    case ScalarKind::Int16Flags: return {DataKind::i16, array_vector<std::int16_t>(b, a)};
    case ScalarKind::Int32Flags: return {DataKind::i32, array_vector<std::int32_t>(b, a)};
    case ScalarKind::Float32Flags: return {DataKind::f32, array_vector<float>(b, a)};
    default: break;
  }
  // uint16, uint32, int64, uint64 and float64 have no data field.
  throw ValueError("Tensor data is unsupported: ndarray of " + a.dtype().name());
}

// A sequence: all texts (an empty one counts as such), else all integers (booleans
// included), else all floating-point numbers.
Data sequence_data(BetterBuilder& b, const Value& data, std::string_view tensor) {
  switch (data.kind()) {
    case Value::Kind::text_list: return text_vector(b, data.as_text_list());
    case Value::Kind::int_list: {
      const IntList& ints = data.as_int_list();
      if (ints.empty()) return text_vector(b, {});
      std::vector<std::int16_t> values;
      for (std::int64_t v : ints) values.push_back(to_int16(v, tensor));
      return int16_vector(b, values);
    }
    case Value::Kind::double_list: {
      const DoubleList& doubles = data.as_double_list();
      if (doubles.empty()) return text_vector(b, {});
      for (const double v : doubles) refuse_value_beyond_float32(v, tensor, "float64");
      return float32_vector(b, std::vector<float>(doubles.begin(), doubles.end()));
    }
    default: break;
  }
  const ValueList& entries = data.as_list();
  auto all = [&](auto test) { return std::all_of(entries.begin(), entries.end(), test); };
  if (all([](const Value& v) { return v.is_text(); })) {
    TextList texts;
    for (const auto& v : entries) texts.push_back(v.as_text());
    return text_vector(b, texts);
  }
  if (all([](const Value& v) { return v.is_int() || v.is_bool(); })) {
    std::vector<std::int16_t> values;
    for (const auto& v : entries) values.push_back(to_int16(v.to_int(), tensor));
    return int16_vector(b, values);
  }
  if (all([](const Value& v) { return v.is_double(); })) {
    std::vector<float> values;
    for (const auto& v : entries) {
      refuse_value_beyond_float32(v.to_double(), tensor, "float64");
      values.push_back(static_cast<float>(v.to_double()));
    }
    return float32_vector(b, values);
  }
  throw ValueError(std::string("Sequence has inconsistent or unsupported data: ") + data.kind_name());
}

std::size_t sequence_length(const Value& data) {
  switch (data.kind()) {
    case Value::Kind::text_list: return data.as_text_list().size();
    case Value::Kind::int_list: return data.as_int_list().size();
    case Value::Kind::double_list: return data.as_double_list().size();
    default: return data.as_list().size();
  }
}

}  // namespace

TensorOffset KestrovaExporter::export_tensor(BetterBuilder& builder, std::string_view name,
                                             const std::optional<IntList>& shape, const Value& data) {
  builder.require_room(name.size() + 8);
  const StringOffset name_offset = builder.CreateString(name.data(), name.size());
  std::optional<Int32VectorOffset> shape_offset;
  if (shape) shape_offset = encoder_steps::int32_vector(builder, *shape, "tensor shape entry");

  const std::string tensor(name);
  Data d;
  switch (data.kind()) {
    case Value::Kind::none:
      break;
    case Value::Kind::text:
      shape_offset = encoder_steps::int32_vector(builder, {1}, "tensor shape entry");
      d = text_vector(builder, {data.as_text()});
      break;
    case Value::Kind::boolean:
    case Value::Kind::integer:
      shape_offset = encoder_steps::int32_vector(builder, {1}, "tensor shape entry");
      d = int16_vector(builder, {to_int16(data.to_int(), tensor)});
      break;
    case Value::Kind::number:
      shape_offset = encoder_steps::int32_vector(builder, {1}, "tensor shape entry");
      refuse_value_beyond_float32(data.to_double(), tensor, "float64");
      d = float32_vector(builder, {static_cast<float>(data.to_double())});
      break;
    case Value::Kind::array: {
      const NdArray& a = data.as_array();
      if (!type_flags().count(a.dtype())) {
        throw ValueError("Numpy NDArray has unsupported type: " + a.dtype().name());
      }
      if (!shape) shape_offset = encoder_steps::int32_vector(builder, a.shape(), "tensor shape entry");
      d = array_data(builder, a);
      break;
    }
    case Value::Kind::int_list:
    case Value::Kind::double_list:
    case Value::Kind::text_list:
    case Value::Kind::list:
      shape_offset = encoder_steps::int32_vector(
          builder, {static_cast<std::int64_t>(sequence_length(data))}, "tensor shape entry");
      d = sequence_data(builder, data, tensor);
      break;
    case Value::Kind::dtype:
    case Value::Kind::bytes:
      throw ValueError(std::string("Unsupported data type: ") + data.kind_name());
  }

  builder.require_room(128);
  qnfx::TensorBuilder t(builder);
  t.add_Name(name_offset);
  if (shape_offset) t.add_Shape(*shape_offset);
  switch (d.kind) {
    case DataKind::none: break;
    case DataKind::text: t.add_DataStr(d.vector); break;
    case DataKind::raw: t.add_DataRaw(d.vector); break;
    case DataKind::i8: t.add_DataI8(d.vector); break;
    case DataKind::i16: t.add_DataI16(d.vector); break;
    case DataKind::i32: t.add_DataI32(d.vector); break;
    case DataKind::f32: t.add_DataF32(d.vector); break;
  }
  return t.Finish();
}

}  // namespace kestrova_qnf
