// prelu_to_relu_optimization: a prelu with zero slopes becomes a relu.

#include <limits>

#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

class PreluToRelu : public SimplifyTest {};

TEST_F(PreluToRelu, SlopesThatAreAllZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> slopes;
    bool relu;
  };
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
    EXPECT_EQ(has("s"), !c.relu);
    EXPECT_EQ(at("p").at("x").as_text(), "t");
  }
}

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

TEST_F(PreluToRelu, TwoPreluOnOneSlopeConstantRemoveItAfterTheLast) {
  external("t", {1, 3});
  constant("s", f32({0, 0, 0}));
  node("p1", {{"op", "prelu"}, {"x", "t"}, {"scales", "s"}, {"output_shape", IntList{1, 3}}});
  node("p2", {{"op", "prelu"}, {"x", "p1"}, {"scales", "s"}, {"output_shape", IntList{1, 3}}});
  run(&K::prelu_to_relu_optimization);
  EXPECT_EQ(op("p2"), "relu");
  EXPECT_FALSE(has("s"));
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
