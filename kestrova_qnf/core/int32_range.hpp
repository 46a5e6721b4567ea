#pragma once
// Integers a QNF file holds: it stores integer data as int8, uint8, int16 or int32, so a
// tensor of wider integers (int64, uint64, uint32) converts only where int32 holds each of
// its values. One check, in one wording, for the readers that narrow a model's integers and
// for the writer that stores them.

#include <string_view>

#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf {

// Each value of the integer array `array` held against int32's range; the first beyond it
// is a ValueError naming the tensor, its element type and the value: `type` where the model
// names the type otherwise than the array does (an NNEF "integer"), else the array's own,
// and `about` (a label, say), when given, in parentheses behind the tensor's name. Arrays of
// other types pass.
void refuse_values_beyond_int32(const NdArray& array, std::string_view tensor, std::string_view type = {},
                                std::string_view about = {});

}  // namespace kestrova_qnf
