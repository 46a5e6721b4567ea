#pragma once
// 64-bit integer arithmetic on values read from model files: an overflow is a ValueError
// naming what was computed, never a wrapped result or undefined behaviour.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

namespace detail {
[[noreturn]] inline void arithmetic_overflow(std::string_view what, std::int64_t a, char op,
                                             std::int64_t b) {
  throw ValueError(fmt::format("{} overflows: {} {} {}", what, a, op, b));
}
}  // namespace detail

inline std::int64_t checked_add(std::int64_t a, std::int64_t b,
                                std::string_view what = "Integer arithmetic") {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) detail::arithmetic_overflow(what, a, '+', b);
  return r;
}

inline std::int64_t checked_sub(std::int64_t a, std::int64_t b,
                                std::string_view what = "Integer arithmetic") {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) detail::arithmetic_overflow(what, a, '-', b);
  return r;
}

inline std::int64_t checked_mul(std::int64_t a, std::int64_t b,
                                std::string_view what = "Integer arithmetic") {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) detail::arithmetic_overflow(what, a, '*', b);
  return r;
}

}  // namespace kestrova_qnf
