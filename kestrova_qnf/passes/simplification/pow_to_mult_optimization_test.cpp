// pow_to_mult_optimization: pow 2 becomes a mul of the base with itself.

#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

class PowToMul : public SimplifyTest {};

TEST_F(PowToMul, SquareBecomesMulOfTheBaseWithItself) {
  external("t", {1, 4});
  constant("two", f32({2.0f}));
  node("p", {{"op", "pow"}, {"x", "t"}, {"y", "two"}, {"output_shape", IntList{1, 4}}});
  run(&K::pow_to_mult_optimization);
  EXPECT_EQ(op("p"), "mul");
  EXPECT_EQ(at("p").at("x").as_text(), "t");
  EXPECT_EQ(at("p").at("y").as_text(), "t");
  EXPECT_EQ(g().in_edges("p"), (Edges{{"t", "p"}}));
  EXPECT_FALSE(has("two"));
}

TEST_F(PowToMul, OtherExponentsStay) {
  struct Case {
    NdArray exponent;
    IntList shape;
  };
  const Case cases[] = {
      {f32({3.0f}), {1}},
      {NdArray::scalar(dtypes::float32, 2.0), {}},
      {f32({2.0f}), {1, 1}},
      {f32({}), {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    reset();
    external("t", {1, 4});
    constant("e", c.exponent, c.shape);
    node("p", {{"op", "pow"}, {"x", "t"}, {"y", "e"}, {"output_shape", IntList{1, 4}}});
    run(&K::pow_to_mult_optimization);
    EXPECT_EQ(op("p"), "pow");
    EXPECT_TRUE(g().has_edge("e", "p"));
  }
}

TEST_F(PowToMul, SharedExponentGoesWithTheLastPow) {
  external("t", {1, 4});
  constant("two", NdArray::from_ints(dtypes::int32, {2}));
  node("p1", {{"op", "pow"}, {"x", "t"}, {"y", "two"}, {"output_shape", IntList{1, 4}}});
  node("p2", {{"op", "pow"}, {"x", "p1"}, {"y", "two"}, {"output_shape", IntList{1, 4}}});
  run(&K::pow_to_mult_optimization);
  EXPECT_EQ(op("p1"), "mul");
  EXPECT_EQ(op("p2"), "mul");
  EXPECT_FALSE(has("two"));
}

// The base is the exponent: the mul still reads it, so its edge and node stay.
TEST_F(PowToMul, ExponentThatIsAlsoTheBaseStays) {
  constant("two", f32({2.0f}));
  node("p", {{"op", "pow"}, {"x", "two"}, {"y", "two"}, {"output_shape", IntList{1}}});
  run(&K::pow_to_mult_optimization);
  EXPECT_EQ(op("p"), "mul");
  EXPECT_TRUE(has("two"));
  EXPECT_TRUE(g().has_edge("two", "p"));
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
