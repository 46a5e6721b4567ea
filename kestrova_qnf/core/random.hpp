#pragma once
// The process-wide random generator behind the values that readers make up for a model read
// without weights (filters, biases, statistics, variables). Readers never seed it: it starts
// from kMadeUpValuesSeed on first use, and the driver restarts it from there for every
// conversion, so that converting the same model twice writes the same file. Tests seed it
// with seed_global_random() to get other repeatable values.

#include <cstdint>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf {

// The seed every conversion's made-up values start from.
inline constexpr std::uint32_t kMadeUpValuesSeed = 7;

// The generator (created on first use).
RandomState& global_random();
// Restarts the generator from `seed` (the stream of numpy's RandomState(seed)).
void seed_global_random(std::uint32_t seed);

// float64 values drawn uniformly from [0, 1), in the given shape (an empty shape gives a
// 0-d array holding one draw).
NdArray random_sample(const Shape& shape);
// Integers drawn uniformly from [low, high), stored as `dtype` (an integer type).
NdArray random_integers(std::int64_t low, std::int64_t high, const Shape& shape,
                        DType dtype = dtypes::int64);

}  // namespace kestrova_qnf
