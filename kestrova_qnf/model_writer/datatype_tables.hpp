#pragma once
// The writer's two tables from graph element types to the terms of the QNF file:
// type_flags gives the FlatBuffers scalar kind of an element type (export_tensor picks a
// Tensor data field by it), dtype_flags the Datatype member recorded on a layer. Both
// hold the same ten element types; any other type is not a key.

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/model_writer/writer_types.hpp"

namespace kestrova_qnf {

// The FlatBuffers scalar kinds, named as the FlatBuffers number types name them.
enum class ScalarKind {
  Int8Flags,
  Uint8Flags,
  Int16Flags,
  Uint16Flags,
  Int32Flags,
  Uint32Flags,
  Int64Flags,
  Uint64Flags,
  Float32Flags,
  Float64Flags,
};

const std::unordered_map<DType, ScalarKind>& type_flags();
const std::unordered_map<DType, qnfx::Datatype>& dtype_flags();

// dtype_flags lookup; an element type outside the table is a KeyError naming it.
qnfx::Datatype dtype_flag(DType type);

// The array of a constant or variable `tensor` as the file stores it. Integers of a type
// that no Tensor data field holds (int64, uint64, uint32, uint16) are stored as int32, which
// holds them exactly where every value lies within its range; a value beyond it is a
// ValueError naming the tensor, its element type and the value. Every other array is
// returned as it is.
NdArray integers_the_file_stores(const NdArray& array, std::string_view tensor);

}  // namespace kestrova_qnf
