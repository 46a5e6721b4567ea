// pow_to_mult_optimization: pow 2 becomes a mul of the base with itself.

#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"
#include "testsupport/graph_values.hpp"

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

// A base of rank 0 to the power of a [1] exponent is [1]: x times x would be [].
TEST_F(PowToMul, AnExponentThatWidensTheResultStays) {
  external("t", {});
  constant("two", f32({2.0f}));
  node("p", {{"op", "pow"}, {"x", "t"}, {"y", "two"}, {"output_shape", IntList{1}}});
  run(&K::pow_to_mult_optimization);
  EXPECT_EQ(op("p"), "pow");
  EXPECT_TRUE(g().has_edge("two", "p"));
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

// A quantised exponent is read by its real value, scale · (q − zero): a stored 2 on a grid of
// step 0.5 is the power 1, and a stored 6 with zero point 2 is the power 2.
TEST_F(PowToMul, AQuantisedExponentIsReadByItsRealValue) {
  struct Case {
    const char* what;
    std::int8_t stored;
    std::int64_t zero;
    bool folds;
  };
  const Case cases[] = {
      {"stored 2, real 1", 2, 0, false},
      {"stored 6, zero point 2, real 2", 6, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    external("t", {1, 4});
    constant("e", NdArray::from_vector(std::vector<std::int8_t>{c.stored}, Shape{1}), IntList{1},
             Record{{"datatype", dtypes::int8}, {"quant_scale", f32({0.5f})},
                    {"zero_point", NdArray::from_ints(dtypes::int64, {c.zero})}});
    node("p", {{"op", "pow"}, {"x", "t"}, {"y", "e"}, {"output_shape", IntList{1, 4}}});
    outputs_ = {"p"};
    GraphPasses& d = build();
    const std::map<std::string, NdArray> in{{"t", f32({-1.5f, 0.5f, 2.0f, 3.0f}, Shape{1, 4})}};
    const NdArray before = pass_values::evaluate(d, in, {"p"}).at("p");
    d.pow_to_mult_optimization();
    EXPECT_EQ(op("p"), c.folds ? "mul" : "pow");
    testsupport::expect_close(pass_values::evaluate(d, in, {"p"}).at("p"), before, c.what);
  }
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
