/*
 * Guards the step from float64 to float32: a finite value that would round to infinity raises a
 * ValueError naming the tensor, and the rest converts. Both checks share one test and one message,
 * and the narrowing runs the array check first, so no array is converted in part.
 */
#include "kestrova_qnf/core/float32_range.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

namespace {

// Half an ulp above float32's largest value, (2 - 2^-23) * 2^127: the midpoint between it and
// 2^128, which rounds (to even) to infinity, as does everything above it.
constexpr double kFloat32Overflow = 0x1.ffffffp127;

[[noreturn]] void refuse(double value, std::string_view tensor, std::string_view type, std::string_view about) {
  throw ValueError(fmt::format(
      "Tensor '{}'{} holds {} values, and its value {} lies beyond float32, the widest float type a QNF file "
      "stores data in (the converter stores such values as float32, each rounded to the nearest, where every "
      "finite value stays finite)",
      tensor, about.empty() ? std::string() : fmt::format(" ({})", about), type, value));
}

}  // namespace

// The finite test comes first because an infinity would pass the comparison too. The comparison
// includes the midpoint itself, since the tie rounds to infinity.
bool lies_beyond_float32(double value) { return std::isfinite(value) && std::fabs(value) >= kFloat32Overflow; }

void refuse_values_beyond_float32(const NdArray& array, std::string_view tensor, std::string_view type,
                                  std::string_view about) {
  if (array.dtype() != dtypes::float64) return;
  for (const double v : array.values<double>()) {
    // Stops at the first offender, so the message shows one value even where several lie beyond
    // the range.
    if (lies_beyond_float32(v)) refuse(v, tensor, type.empty() ? std::string_view("float64") : type, about);
  }
}

void refuse_value_beyond_float32(double value, std::string_view tensor, std::string_view type,
                                 std::string_view about) {
  if (lies_beyond_float32(value)) refuse(value, tensor, type, about);
}

NdArray float64_narrowed_to_float32(const NdArray& array, std::string_view tensor, std::string_view about) {
  if (array.dtype() != dtypes::float64) return array;
  refuse_values_beyond_float32(array, tensor, {}, about);
  return astype(array, dtypes::float32);
}

}  // namespace kestrova_qnf
