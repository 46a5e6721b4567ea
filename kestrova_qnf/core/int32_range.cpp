/*
 * Checks wide integer arrays element by element and throws at the first value int32 cannot hold,
 * after turning the array's runtime element type into a template argument.
 */
#include "kestrova_qnf/core/int32_range.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <type_traits>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

namespace {

// An empty array passes, since the loop has nothing to test.
template <class T>
void check_each(const NdArray& array, std::string_view tensor, std::string_view type, std::string_view about) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
  for (const T v : array.values<T>()) {
    // Unsigned values are compared as uint64 against the upper end alone: cast to int64, a uint64
    // of 2^63 or more would turn negative. A uint32 of 2147483647 passes, 2147483648 throws.
    const bool beyond = std::is_signed_v<T> ? (static_cast<std::int64_t>(v) < lowest ||
                                               static_cast<std::int64_t>(v) > highest)
                                            : static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(highest);
    if (!beyond) continue;
    throw ValueError(fmt::format(
        "Tensor '{}'{} holds {} values, and its value {} lies beyond int32, the widest integer type a QNF file "
        "stores data in (the converter stores such integers as int32 where every value fits)",
        tensor, about.empty() ? std::string() : fmt::format(" ({})", about),
        type.empty() ? array.dtype().name() : std::string(type), v));
  }
}

}  // namespace

void refuse_values_beyond_int32(const NdArray& array, std::string_view tensor, std::string_view type,
                                std::string_view about) {
  const DType t = array.dtype();
  // Each template argument must match the dtype tested, as it selects both the element type read
  // and the signed or unsigned comparison.
  if (t == dtypes::int64) {
    check_each<std::int64_t>(array, tensor, type, about);
  } else if (t == dtypes::uint64) {
    check_each<std::uint64_t>(array, tensor, type, about);
  } else if (t == dtypes::uint32) {
    check_each<std::uint32_t>(array, tensor, type, about);
  }
}

}  // namespace kestrova_qnf
