/*
 * Pins down the tables behind DType: names, sizes and categories, the promotion of type pairs, and
 * the float type chosen for math functions. Expected values are written out by hand rather than
 * computed, so a row that slips out of line with the enum shows up here.
 */
#include "kestrova_qnf/core/dtype.hpp"

#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {
namespace {

TEST(DType, NamesSizesAndKinds) {
  struct Case {
    const char* name;
    std::size_t size;
    bool integer, is_unsigned, is_float;
  };
  const Case cases[] = {
      {"float32", 4, false, false, true},  {"float16", 2, false, false, true},
      {"float64", 8, false, false, true},  {"int8", 1, true, false, false},
      {"uint8", 1, true, true, false},     {"int16", 2, true, false, false},
      {"uint16", 2, true, true, false},    {"int32", 4, true, false, false},
      {"uint32", 4, true, true, false},    {"int64", 8, true, false, false},
      {"uint64", 8, true, true, false},    {"bool", 1, false, false, false},
      {"complex64", 8, false, false, false}, {"complex128", 16, false, false, false},
  };
  // Each type is looked up by name and asked for its name again, which checks the table in both
  // directions.
  for (const auto& c : cases) {
    const DType t = DType::from_name(c.name);
    EXPECT_EQ(t.name(), c.name);
    EXPECT_EQ(t.itemsize(), c.size) << c.name;
    EXPECT_EQ(t.is_integer(), c.integer) << c.name;
    EXPECT_EQ(t.is_unsigned(), c.is_unsigned) << c.name;
    EXPECT_EQ(t.is_float(), c.is_float) << c.name;
    EXPECT_EQ(std::hash<DType>()(t), std::hash<DType>()(DType::from_name(c.name)));
  }
  // object is checked apart from the table above, and only for its lookup by name.
  EXPECT_EQ(DType::from_name("object"), dtypes::object);
  EXPECT_THROW(DType::from_name("float8"), TypeError);
}

TEST(DType, PromotionFollowsNumpy) {
  using namespace dtypes;
  struct Case {
    DType a, b, expected;
  };
  // The pairs cover each branch of the rule. For instance, uint32 with int8 has the narrower type
  // signed and moves up to int64, while uint64 with int8 has no integer left to move to and
  // becomes float64.
  const Case cases[] = {
      {int8, uint8, int16},       {int64, uint64, float64},   {float32, int32, float64},
      {float16, int16, float32},  {float16, int8, float16},   {float16, uint8, float16},
      {float32, int16, float32},  {uint8, uint16, uint16},    {int16, uint32, int64},
      {int32, uint32, int64},     {uint32, int8, int64},      {bool_, int8, int8},
      {bool_, float16, float16},  {int8, int8, int8},         {float32, float64, float64},
      {complex64, float64, complex128}, {complex64, int16, complex64},
      {complex64, int32, complex128},   {uint64, int8, float64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(promote_types(c.a, c.b), c.expected) << c.a.name() << "+" << c.b.name();
    // Promotion must not depend on the order of the operands, so each pair is also tried swapped.
    EXPECT_EQ(promote_types(c.b, c.a), c.expected) << c.b.name() << "+" << c.a.name();
  }
}

// One case per result size, with bool beside int8, and a float type that must come back unchanged.
TEST(DType, FloatTypeForMathFunctions) {
  EXPECT_EQ(float_type_for(dtypes::int8), dtypes::float16);
  EXPECT_EQ(float_type_for(dtypes::bool_), dtypes::float16);
  EXPECT_EQ(float_type_for(dtypes::uint16), dtypes::float32);
  EXPECT_EQ(float_type_for(dtypes::int32), dtypes::float64);
  EXPECT_EQ(float_type_for(dtypes::float32), dtypes::float32);
}

}  // namespace
}  // namespace kestrova_qnf
