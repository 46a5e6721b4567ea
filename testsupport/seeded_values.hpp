#pragma once
// Deterministic values for test weights and inputs: splitmix64 with a fixed mapping to
// floats, so that a seed gives the same bits with every compiler and standard library
// (std::random distributions do not).

#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf::testsupport {

// The FNV-1a hash of a text (the seed of SeededValues(text)).
std::uint64_t text_hash(std::string_view text);

class SeededValues {
 public:
  explicit SeededValues(std::uint64_t seed) : state_(seed) {}
  // Seeded by the FNV-1a hash of a text, e.g. "<fixture>/weights".
  explicit SeededValues(std::string_view seed_text);

  std::uint64_t next();
  // Uniform in [lo, hi): 24 random bits, scaled in double, rounded to float once.
  float uniform(float lo, float hi);
  std::vector<float> uniform(std::size_t count, float lo, float hi);
  // Uniform in [lo, hi] (both included).
  std::int64_t integer(std::int64_t lo, std::int64_t hi);
  // A float32 array of uniform values in [lo, hi).
  NdArray array(const Shape& shape, float lo, float hi);

 private:
  std::uint64_t state_;
};

}  // namespace kestrova_qnf::testsupport
