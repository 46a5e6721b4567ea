/*
 * Looks element types up in two fixed tables and turns integers that no data field holds into
 * int32. The constant encoder runs the conversion first and then asks for the flag of the
 * resulting array, so the recorded Datatype matches the data: an int64 array of 0 and 5 is stored
 * as int32 and flagged I32.
 */
#include "kestrova_qnf/model_writer/datatype_tables.hpp"

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/int32_range.hpp"

namespace kestrova_qnf {

const std::unordered_map<DType, ScalarKind>& type_flags() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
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

NdArray integers_the_file_stores(const NdArray& array, std::string_view tensor) {
  const DType type = array.dtype();
  if (type != dtypes::int64 && type != dtypes::uint64 && type != dtypes::uint32 && type != dtypes::uint16) {
    return array;
  }
  // Has to run before the cast: int32 cannot represent a uint32 value such as 2147483648, and the
  // error must name the original type and value.
  refuse_values_beyond_int32(array, tensor);
  return astype(array, dtypes::int32);
}

}  // namespace kestrova_qnf
