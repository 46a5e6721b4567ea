/*
 * Keeps one random generator for the whole program, created on first use with a fixed seed unless
 * seed_global_random has installed one, so sampled values depend on the order of calls.
 */
#include "kestrova_qnf/core/random.hpp"

#include <memory>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

namespace {
std::unique_ptr<RandomState>& generator() {
  static std::unique_ptr<RandomState> g;
  return g;
}
}  // namespace

RandomState& global_random() {
  auto& g = generator();
  if (!g) g = std::make_unique<RandomState>(kMadeUpValuesSeed);
  return *g;
}

// Destroys the previous generator, so a reference obtained earlier from global_random() must not
// be used afterwards.
void seed_global_random(std::uint32_t seed) { generator() = std::make_unique<RandomState>(seed); }

NdArray random_sample(const Shape& shape) { return global_random().random_sample(shape); }

NdArray random_integers(std::int64_t low, std::int64_t high, const Shape& shape, DType dtype) {
  if (!dtype.is_integer()) {
    throw TypeError("random integers need an integer element type, not " + dtype.name());
  }
  if (high <= low) throw ValueError("low >= high");
  NdArray out = NdArray::empty(dtypes::int64, shape);
  auto* p = out.data<std::int64_t>();
  RandomState& g = global_random();
  for (std::int64_t i = 0; i < out.size(); ++i) p[i] = g.randint(low, high);
  // Values are drawn as int64 and converted last, so the draws do not depend on dtype.
  return astype(out, dtype);
}

}  // namespace kestrova_qnf
