#pragma once
// Checked, Python-style indexing: negative indices count from the end; anything out of
// range is an IndexError instead of an out-of-bounds read.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

// The position that `index` names in a sequence of `size` elements.
inline std::size_t checked_index(std::int64_t index, std::size_t size,
                                 std::string_view what = "list") {
  const auto n = static_cast<std::int64_t>(size);
  const std::int64_t i = index < 0 ? index + n : index;
  if (i < 0 || i >= n) {
    throw IndexError(fmt::format("{} index {} out of range (size {})", what, index, size));
  }
  return static_cast<std::size_t>(i);
}

template <class T>
const T& checked_at(const std::vector<T>& v, std::int64_t index, std::string_view what = "list") {
  return v[checked_index(index, v.size(), what)];
}

template <class T>
T& checked_at(std::vector<T>& v, std::int64_t index, std::string_view what = "list") {
  return v[checked_index(index, v.size(), what)];
}

}  // namespace kestrova_qnf
