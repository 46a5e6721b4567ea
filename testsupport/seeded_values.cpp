/*
 * Turns a seed into repeatable integers, floats and arrays for tests. A text seed is hashed to the
 * starting state, and each value then comes from next(), which advances that one state. The values
 * therefore depend on the order of the draws: an extra draw shifts those after it.
 */
#include "testsupport/seeded_values.hpp"

#include <stdexcept>

namespace kestrova_qnf::testsupport {

std::uint64_t text_hash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // Through unsigned char, since a signed char of 0x80 or above would sign-extend and change the
    // hash between platforms.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

SeededValues::SeededValues(std::string_view seed_text) : state_(text_hash(seed_text)) {}

std::uint64_t SeededValues::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

float SeededValues::uniform(float lo, float hi) {
  // The top 24 bits give k from 0 to 2^24 - 1, so unit stays below 1.
  const double unit = static_cast<double>(next() >> 40) / 16777216.0;  // k / 2^24
  const auto v = static_cast<float>(static_cast<double>(lo) + (static_cast<double>(hi) - lo) * unit);
  return v < hi ? v : lo;  // rounding to float may reach hi
}

std::vector<float> SeededValues::uniform(std::size_t count, float lo, float hi) {
  std::vector<float> out(count);
  for (auto& v : out) v = uniform(lo, hi);
  return out;
}

std::int64_t SeededValues::integer(std::int64_t lo, std::int64_t hi) {
  if (hi < lo) throw std::invalid_argument("SeededValues::integer: empty range");
  const auto span = static_cast<std::uint64_t>(hi - lo) + 1;  // 0 only for the full range
  const std::uint64_t r = span == 0 ? next() : next() % span;
  return lo + static_cast<std::int64_t>(r);
}

NdArray SeededValues::array(const Shape& shape, float lo, float hi) {
  return NdArray::from_vector(uniform(static_cast<std::size_t>(checked_numel(shape)), lo, hi), shape);
}

}  // namespace kestrova_qnf::testsupport
