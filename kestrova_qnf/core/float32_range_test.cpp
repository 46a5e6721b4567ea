#include "kestrova_qnf/core/float32_range.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLargestFloat = std::numeric_limits<float>::max();  // (2 - 2^-23) * 2^127
constexpr double kMidpoint = 0x1.ffffffp127;                          // halfway to 2^128

// The edge of float32's range: what rounds to its largest value converts (to that value), what
// rounds to infinity is refused naming the tensor and the value; infinities and NaN given as
// such, and values too small for float32 (a subnormal, 0), convert as float32 holds them.
TEST(Float32Range, AFloat64ConvertsWhereItsNearestFloat32IsFinite) {
  struct Case {
    double value;
    bool beyond;
    double stored;  // the float32 it is narrowed to (as a double), where it converts
  };
  const double below_midpoint = std::nextafter(kMidpoint, 0.0);
  const Case cases[] = {
      {kLargestFloat, false, kLargestFloat},
      {below_midpoint, false, kLargestFloat},
      {-below_midpoint, false, -kLargestFloat},
      {kMidpoint, true, 0},
      {-kMidpoint, true, 0},
      {1e300, true, 0},
      {-std::numeric_limits<double>::max(), true, 0},
      {kInf, false, kInf},
      {-kInf, false, -kInf},
      {0.1, false, static_cast<double>(0.1f)},
      {1e-40, false, static_cast<double>(1e-40f)},  // a float32 subnormal
      {1e-50, false, 0.0},
      {-1e-300, false, -0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(lies_beyond_float32(c.value), c.beyond);
    const NdArray array = NdArray::from_vector(std::vector<double>{0.5, c.value});
    if (c.beyond) {
      try {
        float64_narrowed_to_float32(array, "w", "label 'lw'");
        ADD_FAILURE() << "converted";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("Tensor 'w' (label 'lw') holds float64 values, and its value {} lies beyond float32, "
                              "the widest float type a QNF file stores data in (the converter stores such values as "
                              "float32, each rounded to the nearest, where every finite value stays finite)",
                              c.value));
      }
      EXPECT_THROW(refuse_value_beyond_float32(c.value, "k", "scalar"), ValueError);
      continue;
    }
    const NdArray stored = float64_narrowed_to_float32(array, "w");
    EXPECT_EQ(stored.dtype(), dtypes::float32);
    EXPECT_EQ(stored.get_double(1), c.stored);
    EXPECT_EQ(std::signbit(stored.get_double(1)), std::signbit(c.stored));
    EXPECT_NO_THROW(refuse_value_beyond_float32(c.value, "k", "scalar"));
  }
  // NaN stays NaN; arrays of other types pass as they are.
  const NdArray nan = float64_narrowed_to_float32(NdArray::from_vector(std::vector<double>{std::nan("")}), "w");
  EXPECT_TRUE(std::isnan(nan.get_double(0)));
  const NdArray ints = NdArray::from_vector(std::vector<std::int64_t>{1LL << 40});
  EXPECT_EQ(float64_narrowed_to_float32(ints, "w").dtype(), dtypes::int64);
  EXPECT_NO_THROW(refuse_values_beyond_float32(ints, "w"));
}

}  // namespace
}  // namespace kestrova_qnf
