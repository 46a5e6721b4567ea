// prelu_to_relu_optimization: a prelu with zero slopes becomes a relu.

#include <limits>

#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

// Each test records a small graph, runs the pass on it and checks the prelu's op, its scales key
// and whether the slope constant is still in the graph. The tests of widening and of quantised
// slopes also evaluate p before and after, so that a wrong rewrite shows in the values as well.
class PreluToRelu : public SimplifyTest {};

TEST_F(PreluToRelu, SlopesThatAreAllZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> slopes;
    bool relu;
  };
  // One non-zero entry among zeros, as in {0, 0.1}, is enough to keep the prelu. The slope counts
  // need not fit x's three columns, because this test inspects the graph only and evaluates
  // nothing.
  const Case cases[] = {
      {{0.0f, 0.0f, 0.0f}, true}, {{-0.0f}, true}, {{}, true},
      {{0.0f, 0.1f}, false},      {{nan}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.slopes));
    reset();
    external("t", {1, 3});
    constant("s", f32(c.slopes));
    node("p", {{"op", "prelu"}, {"x", "t"}, {"scales", "s"}, {"output_shape", IntList{1, 3}}});
    run(&K::prelu_to_relu_optimization);
    EXPECT_EQ(op("p"), c.relu ? "relu" : "prelu");
    EXPECT_EQ(at("p").contains("scales"), !c.relu);
    // The prelu is the constant's sole reader here, so the constant must go exactly when the
    // rewrite drops that edge.
    EXPECT_EQ(has("s"), !c.relu);
    EXPECT_EQ(at("p").at("x").as_text(), "t");
  }
}

// Zero slopes of more entries than x widen the result (x [1, 3], slopes [2, 3]: [2, 3]); a
// relu's result has x's shape, so the prelu stays.
TEST_F(PreluToRelu, ZeroSlopesThatWidenTheResultStay) {
  external("t", {1, 3});
  constant("s", f32({0, 0, 0, 0, 0, 0}, Shape{2, 3}));
  // The pass compares this [2, 3] with t's [1, 3] and skips the node before it reads a single
  // slope.
  node("p", {{"op", "prelu"}, {"x", "t"}, {"scales", "s"}, {"output_shape", IntList{2, 3}}});
  build();
  // With zero slopes both result rows are [0, 1, 0]. A relu would return one such row, so the
  // comparison below would catch a rewrite.
  const std::map<std::string, NdArray> inputs{{"t", f32({-2.0f, 1.0f, -0.5f}, Shape{1, 3})}};
  const NdArray before = pass_values::evaluate(*driver_, inputs, {"p"}).at("p");
  run(&K::prelu_to_relu_optimization);
  EXPECT_EQ(op("p"), "prelu");
  EXPECT_TRUE(has("s"));
  testsupport::expect_close(pass_values::evaluate(*driver_, inputs, {"p"}).at("p"), before, "widened");
}

// Both prelus match and each drops its own edge from s, but the mul still reads s as a plain
// factor. The check for an unused constant therefore has to leave s in place after either rewrite,
// with the edge to m as the only one left.
TEST_F(PreluToRelu, SlopesStayWhileAnotherNodeReadsThem) {
  external("t", {1, 3});
  constant("s", f32({0, 0, 0}));
  node("p1", {{"op", "prelu"}, {"x", "t"}, {"scales", "s"}, {"output_shape", IntList{1, 3}}});
  node("m", {{"op", "mul"}, {"x", "t"}, {"y", "s"}, {"output_shape", IntList{1, 3}}});
  node("p2", {{"op", "prelu"}, {"x", "m"}, {"scales", "s"}, {"output_shape", IntList{1, 3}}});
  run(&K::prelu_to_relu_optimization);
  EXPECT_EQ(op("p1"), "relu");
  EXPECT_EQ(op("p2"), "relu");
  EXPECT_EQ(g().out_edges("s"), (Edges{{"s", "m"}}));
}

// When p1 is rewritten, s still has its edge to p2 and must survive, since the pass looks s up
// again for p2. Only the second rewrite takes the last edge away and lets the constant go.
TEST_F(PreluToRelu, TwoPreluOnOneSlopeConstantRemoveItAfterTheLast) {
  external("t", {1, 3});
  constant("s", f32({0, 0, 0}));
  node("p1", {{"op", "prelu"}, {"x", "t"}, {"scales", "s"}, {"output_shape", IntList{1, 3}}});
  node("p2", {{"op", "prelu"}, {"x", "p1"}, {"scales", "s"}, {"output_shape", IntList{1, 3}}});
  run(&K::prelu_to_relu_optimization);
  EXPECT_EQ(op("p2"), "relu");
  EXPECT_FALSE(has("s"));
}

// Quantised slopes are zero by their real value, scale · (q − zero): a stored 0 off the
// zero point is a negative slope, a stored zero point is a zero slope.
TEST_F(PreluToRelu, QuantisedSlopesByTheirRealValues) {
  struct Case {
    const char* what;
    NdArray stored;
    std::vector<double> scale, zero;
    bool relu;
  };
  // The real slopes are 0.01 · (0 − 10) = -0.1 in the first case and 0.004 · (0 − 128) = -0.512 in
  // the second. In the last case channel 0 is zero but channel 1 is 0.25 · (0 − 5) = -1.25, and
  // that one channel keeps the prelu.
  const Case cases[] = {
      {"int8 0 with zero point 10", NdArray::from_ints(dtypes::int8, {0, 0}), {0.01}, {10}, false},
      {"uint8 0 with zero point 128", NdArray::from_ints(dtypes::uint8, {0, 0}), {0.004}, {128}, false},
      {"int8 10 with zero point 10", NdArray::from_ints(dtypes::int8, {10, 10}), {0.01}, {10}, true},
      {"per channel at each zero point", NdArray::from_ints(dtypes::int8, {0, 5}), {0.5, 0.25}, {0, 5}, true},
      {"per channel, one off its zero point", NdArray::from_ints(dtypes::int8, {0, 0}), {0.5, 0.25}, {0, 5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    external("t", {1, 2});
    Record quant{{"datatype", c.stored.dtype()},
                 {"quant_scale", NdArray::from_doubles(dtypes::float32, c.scale)},
                 {"zero_point", NdArray::from_doubles(dtypes::int64, c.zero)}};
    // Two scales need an axis to run along, and the slopes have only axis 0.
    if (c.scale.size() > 1) quant.set("quant_axis", 0);
    constant("s", c.stored, std::nullopt, quant);
    node("p", {{"op", "prelu"}, {"x", "t"}, {"scales", "s"}, {"output_shape", IntList{1, 2}}});
    node("out", {{"op", "relu"}, {"x", "p"}, {"output_shape", IntList{1, 2}}});
    build();
    // Both inputs are negative, so each one goes through its slope. With a slope of -0.1 the -2
    // becomes 0.2, where a relu would give 0.
    const std::map<std::string, NdArray> inputs{{"t", f32({-2.0f, -1.0f}, Shape{1, 2})}};
    const NdArray before = pass_values::evaluate(*driver_, inputs, {"p"}).at("p");
    run(&K::prelu_to_relu_optimization);
    EXPECT_EQ(op("p"), c.relu ? "relu" : "prelu");
    testsupport::expect_close(pass_values::evaluate(*driver_, inputs, {"p"}).at("p"), before, c.what);
  }
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
