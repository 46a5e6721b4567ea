#pragma once
// Floats a QNF file holds: it stores float data as float32 only, so a float64 value converts
// where float32 holds it, rounded to the nearest float32 (a value too small for float32
// becomes a subnormal or 0, as float32 holds it; infinities and NaN stay what they are). A
// finite value whose magnitude rounds to float32's infinity (2^128 - 2^103 or more) is
// refused: stored, it would compute infinity where the model computes a number. One check,
// in one wording, for the readers that take float64 data into a graph and for the writer
// that stores it: the twin of the integer rule in int32_range.hpp.

#include <string_view>

#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf {

// Whether float32 cannot hold `value`: finite, and rounding to float32 gives infinity.
bool lies_beyond_float32(double value);

// Each value of the float64 array `array` held against float32's range; the first beyond it
// is a ValueError naming the tensor, its element type and the value: `type` where the model
// names the type otherwise than the array does (an NNEF "scalar"), else the array's own,
// and `about` (an attribute, a weight's role), when given, in parentheses behind the
// tensor's name. Arrays of other types pass.
void refuse_values_beyond_float32(const NdArray& array, std::string_view tensor, std::string_view type = {},
                                  std::string_view about = {});
// The same for one value the model gives as a number (a literal, an attribute).
void refuse_value_beyond_float32(double value, std::string_view tensor, std::string_view type,
                                 std::string_view about = {});

// A float64 array as the file stores it: checked as above, then each value rounded to the
// nearest float32. Arrays of other types are returned as they are.
NdArray float64_narrowed_to_float32(const NdArray& array, std::string_view tensor, std::string_view about = {});

}  // namespace kestrova_qnf
