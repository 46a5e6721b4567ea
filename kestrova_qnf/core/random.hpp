#pragma once
// The process-wide random generator behind the values that readers make up for a model read
// without weights (filters, biases, statistics, variables). Readers never seed it: it is
// seeded from the system's random source on first use, so such values differ from one run
// to the next. Tests seed it with seed_global_random() to get repeatable values.

#include <cstdint>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf {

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
