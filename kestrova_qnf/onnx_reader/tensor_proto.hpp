#pragma once
// Decoding an ONNX TensorProto (an initializer, or the value of a Constant node) into an
// array, with every size checked against the data the message holds before anything is
// allocated.

#include <memory>
#include <string_view>

#include "kestrova_qnf/core/ndarray.hpp"

namespace onnx {
class TensorProto;
}

namespace kestrova_qnf::onnx_reader {

// The tensor's values as an array of the element type that onnx_type_map gives for its
// data_type, shaped by its dims; with no dims, a one-dimensional array of all its values
// (a scalar gives shape [1]). The values come from raw_data when it is not empty (little-
// endian, viewed where aligned for the element type; `owner` keeps the message alive), else
// from the typed list where the published schema stores that type: float_data (FLOAT;
// COMPLEX64 as real/imaginary pairs), double_data (DOUBLE; COMPLEX128 as pairs), int32_data
// (INT32, and INT8, UINT8, INT16, UINT16 and BOOL converted; FLOAT16 as bit patterns),
// int64_data (INT64), uint64_data (UINT64, and UINT32 converted). Bool bytes are read as
// "not zero". BFLOAT16 values (raw, or bit patterns in int32_data) are widened to float32,
// which holds each exactly.
//
// Errors, each naming the tensor (`name`): ValueError for an element-type code outside
// onnx_type_map; TypeError for STRING tensors; ValueError for data stored outside the model
// file (external data), a negative dimension, a dimension product that overflows, raw data
// that does not hold whole elements, and a value count that differs from the product of
// the dims.
NdArray decode_tensor(const onnx::TensorProto& tensor, std::string_view name,
                      const std::shared_ptr<const void>& owner);
// The same with the tensor's raw data given apart from the message (`raw_data`, kept alive
// by `owner`) in place of the message's own.
NdArray decode_tensor(const onnx::TensorProto& tensor, std::string_view raw_data,
                      std::string_view name, const std::shared_ptr<const void>& owner);

}  // namespace kestrova_qnf::onnx_reader
