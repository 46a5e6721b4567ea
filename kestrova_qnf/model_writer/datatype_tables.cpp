#include "kestrova_qnf/model_writer/datatype_tables.hpp"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

const std::unordered_map<DType, ScalarKind>& type_flags() {
  static const std::unordered_map<DType, ScalarKind> table = {
      {dtypes::int8, ScalarKind::Int8Flags},       {dtypes::uint8, ScalarKind::Uint8Flags},
      {dtypes::int16, ScalarKind::Int16Flags},     {dtypes::uint16, ScalarKind::Uint16Flags},
      {dtypes::int32, ScalarKind::Int32Flags},     {dtypes::uint32, ScalarKind::Uint32Flags},
      {dtypes::int64, ScalarKind::Int64Flags},     {dtypes::uint64, ScalarKind::Uint64Flags},
      {dtypes::float32, ScalarKind::Float32Flags}, {dtypes::float64, ScalarKind::Float64Flags},
  };
  return table;
}

const std::unordered_map<DType, qnfx::Datatype>& dtype_flags() {
  static const std::unordered_map<DType, qnfx::Datatype> table = {
      {dtypes::int8, qnfx::Datatype::I8},     {dtypes::uint8, qnfx::Datatype::U8},
      {dtypes::int16, qnfx::Datatype::I16},   {dtypes::uint16, qnfx::Datatype::U16},
      {dtypes::int32, qnfx::Datatype::I32},   {dtypes::uint32, qnfx::Datatype::U32},
      {dtypes::int64, qnfx::Datatype::I64},   {dtypes::uint64, qnfx::Datatype::U64},
      {dtypes::float32, qnfx::Datatype::F32}, {dtypes::float64, qnfx::Datatype::F64},
  };
  return table;
}

qnfx::Datatype dtype_flag(DType type) {
  const auto& table = dtype_flags();
  auto it = table.find(type);
  if (it == table.end()) throw KeyError(type.name());
  return it->second;
}

namespace {

template <class T>
void refuse_values_beyond_int32(const NdArray& array, std::string_view tensor) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
  for (const T v : array.values<T>()) {
    const bool beyond = std::is_signed_v<T> ? (static_cast<std::int64_t>(v) < lowest ||
                                               static_cast<std::int64_t>(v) > highest)
                                            : static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(highest);
    if (beyond) {
      throw ValueError(fmt::format(
          "Tensor '{}' holds {} values, and its value {} lies beyond int32, the widest integer type a QNF file "
          "stores data in (the converter stores such integers as int32 where every value fits)",
          tensor, array.dtype().name(), v));
    }
  }
}

}  // namespace

NdArray integers_the_file_stores(const NdArray& array, std::string_view tensor) {
  const DType type = array.dtype();
  if (type == dtypes::int64) {
    refuse_values_beyond_int32<std::int64_t>(array, tensor);
  } else if (type == dtypes::uint64) {
    refuse_values_beyond_int32<std::uint64_t>(array, tensor);
  } else if (type == dtypes::uint32) {
    refuse_values_beyond_int32<std::uint32_t>(array, tensor);
  } else if (type != dtypes::uint16) {
    return array;
  }
  return astype(array, dtypes::int32);
}

}  // namespace kestrova_qnf
