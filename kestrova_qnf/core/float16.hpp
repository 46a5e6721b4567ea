#pragma once
// IEEE 754 binary16 values, stored as their bit pattern, with exact conversions.

#include <bit>
#include <cmath>
#include <cstdint>

namespace kestrova_qnf {

// Exact: every binary16 value is representable as a float.
inline float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1fu;
  const std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: value = mant * 2^-24.
      float v = std::ldexp(static_cast<float>(mant), -24);
      bits = std::bit_cast<std::uint32_t>(v) | sign;
    }
  } else if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + (127 - 15)) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

// Rounds to the nearest binary16 value, ties to even; overflow gives infinity, NaN stays NaN.
inline std::uint16_t float_to_half(float f) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t abs = bits & 0x7fffffffu;
  if (abs >= 0x7f800000u) {  // inf or NaN
    if (abs > 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7e00u);
    return static_cast<std::uint16_t>(sign | 0x7c00u);
  }
  if (abs >= 0x477ff000u) {  // rounds to >= 65520: overflow
    return static_cast<std::uint16_t>(sign | 0x7c00u);
  }
  if (abs < 0x38800000u) {  // below the smallest normal half (2^-14): subnormal or zero
    // value in units of 2^-24, rounded half to even.
    const float a = std::bit_cast<float>(abs);
    const float scaled = a * 16777216.0f;  // exact scaling by 2^24
    const float r = std::nearbyint(scaled);  // default rounding mode: ties to even
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(r));
  }
  // Normal range: drop 13 mantissa bits with round half to even.
  std::uint32_t m = abs + 0xc8000000u;  // rebias exponent: (e - 127 + 15) << 23
  const std::uint32_t lsb = (m >> 13) & 1u;
  m += 0x0fffu + lsb;
  return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(m >> 13));
}

}  // namespace kestrova_qnf
