// prelu with zero slopes to relu, relu capped by min 6 to relu6, pow 2 to mul, and the
// epsilon of a max before rsqrt.

#include <cmath>
#include <limits>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

// ---- prelu ----

class PreluToRelu : public SimplifyTest {};

// The test for zero goes by value: -0.0f compares equal to zero and an empty slope array holds no
// non-zero slope, so both become relu. NaN compares unequal to zero and keeps the prelu, as does a
// single 0.1 among zeros.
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
    // build() returns the driver it already has, so without this reset the second case would run
    // on the graph of the first.
    reset();
    external("t", {1, 3});
    constant("s", f32(c.slopes));
    node("p", {{"op", "prelu"}, {"x", "t"}, {"scales", "s"}, {"output_shape", IntList{1, 3}}});
    run(&K::prelu_to_relu_optimization);
    EXPECT_EQ(op("p"), c.relu ? "relu" : "prelu");
    // The `scales` key and the constant have to go together: a relu that kept the key would name a
    // node that is no longer in the graph.
    EXPECT_EQ(at("p").contains("scales"), !c.relu);
    EXPECT_EQ(has("s"), !c.relu);
    EXPECT_EQ(at("p").at("x").as_text(), "t");
  }
}

// The mul between the two prelu reads the slopes as a plain operand. Both prelu give up their edge
// from `s`, but the constant has to survive with the one edge that the mul still needs.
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

// After the first rewrite `s` still has one reader, so the constant may go only with the second;
// dropping it at the first would leave the other prelu without its slopes.
TEST_F(PreluToRelu, TwoPreluOnOneSlopeConstantRemoveItAfterTheLast) {
  external("t", {1, 3});
  constant("s", f32({0, 0, 0}));
  node("p1", {{"op", "prelu"}, {"x", "t"}, {"scales", "s"}, {"output_shape", IntList{1, 3}}});
  node("p2", {{"op", "prelu"}, {"x", "p1"}, {"scales", "s"}, {"output_shape", IntList{1, 3}}});
  run(&K::prelu_to_relu_optimization);
  EXPECT_EQ(op("p2"), "relu");
  EXPECT_FALSE(has("s"));
}

// ---- relu6 ----

class Relu6 : public SimplifyTest {
 protected:
  // t -> relu -> min(relu, six) -> softmax
  void chain(const NdArray& six, IntList six_shape = {1}, bool six_first = false) {
    // `six_shape` becomes the constant's output_shape whatever shape the array itself has, so a
    // test can vary the two apart. `six_first` swaps the operands of the min, because the constant
    // may stand on either side.
    external("t", {1, 4});
    node("relu", {{"op", "relu"}, {"x", "t"}, {"output_shape", IntList{1, 4}}});
    constant("six", six, six_shape);
    node("min", {{"op", "min"},
                 {"x", six_first ? "six" : "relu"},
                 {"y", six_first ? "relu" : "six"},
                 {"output_shape", IntList{1, 4}},
                 {"datatype", dtypes::float32}});
    node("sm", {{"op", "softmax"}, {"x", "min"}, {"axes", IntList{1}}, {"output_shape", IntList{1, 4}}});
  }
};

TEST_F(Relu6, ReluCappedAtSixBecomesRelu6WhoseConsumersMove) {
  for (const bool six_first : {false, true}) {
    SCOPED_TRACE(six_first);
    reset();
    chain(f32({6.0f}), {1}, six_first);
    run(&K::relu6_optimization);
    EXPECT_EQ(op("relu"), "relu6");
    EXPECT_FALSE(has("min"));
    EXPECT_FALSE(has("six"));
    // The operand text in the record and the edge in the graph are stored separately, so moving a
    // consumer means changing both; this line checks the first and the next one the second.
    EXPECT_EQ(at("sm").at("x").as_text(), "relu");
    EXPECT_EQ(g().out_edges("relu"), (Edges{{"relu", "sm"}}));
    // The name that vanished is the key and the node that now delivers its value is the entry.
    EXPECT_EQ(driver_->relabeled_names.at("min"), "relu");
  }
}

// The cap is compared by value, not by element type, so an int32 6 counts as well as a float one.
TEST_F(Relu6, IntegerSixMatches) {
  chain(NdArray::from_ints(dtypes::int32, {6}));
  run(&K::relu6_optimization);
  EXPECT_EQ(op("relu"), "relu6");
}

// A match needs the value 6 and the shape [1] together. 5 fails by value and {6, 6} by its element
// count, while the scalar and the [1, 1] constant do hold 6 but have zero and two dimensions.
TEST_F(Relu6, OtherCapsAreLeftAlone) {
  struct Case {
    NdArray six;
    IntList shape;
  };
  const Case cases[] = {
      {f32({5.0f}), {1}},
      {f32({6.0f, 6.0f}), {2}},
      {NdArray::scalar(dtypes::float32, 6.0), {}},
      {f32({6.0f}), {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    reset();
    chain(c.six, c.shape);
    run(&K::relu6_optimization);
    EXPECT_EQ(op("relu"), "relu");
    EXPECT_TRUE(has("min"));
    // A pass that finds no match must not record a rename either.
    EXPECT_TRUE(driver_->relabeled_names.empty());
  }
}

// The neg reads the uncapped value. For an input of 8 it yields -8; if the relu turned into relu6
// it would yield -6, so a relu with a reader besides the min cannot be rewritten.
TEST_F(Relu6, ReluWithASecondConsumerIsLeftAlone) {
  chain(f32({6.0f}));
  node("other", {{"op", "neg"}, {"x", "relu"}, {"output_shape", IntList{1, 4}}});
  run(&K::relu6_optimization);
  EXPECT_EQ(op("relu"), "relu");
  EXPECT_TRUE(has("min"));
}

TEST_F(Relu6, MinAsModelOutputHandsItsNameToTheRelu6) {
  chain(f32({6.0f}));
  // Outputs have to be set before run(), since build() hands `outputs_` to the driver when it
  // creates it and a later change would not reach the pass.
  outputs_ = {"min"};
  run(&K::relu6_optimization);
  // The node that delivers the output now carries the output's name, stands last, and
  // its consumer reads it under that name.
  EXPECT_FALSE(has("relu"));
  EXPECT_EQ(op("min"), "relu6");
  EXPECT_EQ(g().nodes().back(), "min");
  EXPECT_EQ(at("sm").at("x").as_text(), "min");
  EXPECT_EQ(g().in_edges("sm"), (Edges{{"min", "sm"}}));
  EXPECT_EQ(g().in_edges("min"), (Edges{{"t", "min"}}));
  EXPECT_EQ(driver_->orig_outputs, (Names{"min"}));
  // The rename is recorded as min to relu even though the surviving node ends up carrying the name
  // min.
  EXPECT_EQ(driver_->relabeled_names.at("min"), "relu");
}

// The model delivers the relu's own value here. An input of 8 must come out as 8, which a relu6 in
// its place would cut to 6, so being an output blocks the rewrite just as a second reader does.
TEST_F(Relu6, ReluThatIsAModelOutputKeepsItsValue) {
  chain(f32({6.0f}));
  outputs_ = {"relu", "sm"};
  run(&K::relu6_optimization);
  EXPECT_EQ(op("relu"), "relu");
  EXPECT_TRUE(has("min"));
}

TEST_F(Relu6, SixSharedByTwoMatchesStaysWithoutConsumers) {
  external("t", {1, 4});
  constant("six", f32({6.0f}));
  for (const std::string i : {"1", "2"}) {
    node("relu" + i, {{"op", "relu"}, {"x", "t"}, {"output_shape", IntList{1, 4}}});
    node("min" + i, {{"op", "min"}, {"x", "relu" + i}, {"y", "six"}, {"output_shape", IntList{1, 4}}});
    node("neg" + i, {{"op", "neg"}, {"x", "min" + i}, {"output_shape", IntList{1, 4}}});
  }
  run(&K::relu6_optimization);
  EXPECT_EQ(op("relu1"), "relu6");
  EXPECT_EQ(op("relu2"), "relu6");
  EXPECT_FALSE(has("min1"));
  EXPECT_FALSE(has("min2"));
  EXPECT_TRUE(has("six"));
  // A six with a single reader is deleted with its min, but one that two matches share loses both
  // edges and remains as a node, so the test looks at its out-degree and not at its absence.
  EXPECT_EQ(g().out_degree("six"), 0u);
}

TEST_F(Relu6, MinThatDoesNotNameTheReluIsAnError) {
  external("t", {1, 4});
  node("relu", {{"op", "relu"}, {"x", "t"}, {"output_shape", IntList{1, 4}}});
  constant("six", f32({6.0f}));
  node("m", {{"op", "min"}, {"x", "t"}, {"y", "six"}, {"output_shape", IntList{1, 4}}});
  build();
  // node() draws edges just from the operands a record names, so the mismatch is made by hand
  // after build(): the edge says that m reads relu, while its x and y name t and six.
  g().add_edge("relu", "m");
  try {
    driver_->relu6_optimization();
    // Without this line a pass that returned normally would let the test succeed.
    FAIL() << "expected a ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Node relu does not exist as an input to the min node m");
  }
}

// ---- pow ----

class PowToMul : public SimplifyTest {};

TEST_F(PowToMul, SquareBecomesMulOfTheBaseWithItself) {
  external("t", {1, 4});
  constant("two", f32({2.0f}));
  node("p", {{"op", "pow"}, {"x", "t"}, {"y", "two"}, {"output_shape", IntList{1, 4}}});
  run(&K::pow_to_mult_optimization);
  EXPECT_EQ(op("p"), "mul");
  EXPECT_EQ(at("p").at("x").as_text(), "t");
  EXPECT_EQ(at("p").at("y").as_text(), "t");
  // Both operands name t, yet a single edge from t to p stands for the two of them.
  EXPECT_EQ(g().in_edges("p"), (Edges{{"t", "p"}}));
  EXPECT_FALSE(has("two"));
}

// 3 fails by value; the scalar 2 and the [1, 1] constant fail by shape. The last case claims the
// shape [1] but its array is empty, so the pass cannot rely on the shape alone before it reads an
// element.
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

// The second pow squares the result of the first, giving t to the fourth. The exponent is still
// read by p2 after p1 is rewritten and goes when that last reader does; being int32 does not
// hinder the match.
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

// ---- epsilon into rsqrt ----

class RsqrtEps : public SimplifyTest {
 protected:
  // max(t, c) -> rsqrt
  void chain(const NdArray& c, IntList c_shape = {1}) {
    external("t", {1, 4});
    constant("c", c, c_shape);
    node("max", {{"op", "max"}, {"x", "t"}, {"y", "c"}, {"output_shape", IntList{1, 4}}});
    node("rs", {{"op", "rsqrt"}, {"x", "max"}, {"output_shape", IntList{1, 4}}});
  }
};

TEST_F(RsqrtEps, MaxWithSmallConstantBecomesTheEpsilon) {
  chain(f32({1e-6f}));
  // Records are edited through `graph_` before run(), because build() moves that graph into the
  // driver; afterwards the nodes are reached through at().
  graph_.node("rs").set("epsilon", 0.5);  // an earlier value is replaced
  run(&K::rsqrt_eps_optimization);
  EXPECT_EQ(at("rs").at("x").as_text(), "t");
  // Widening 1e-6f to double does not give the double 1e-6, so the expected value takes the same
  // route through float.
  EXPECT_DOUBLE_EQ(at("rs").at("epsilon").to_double(), static_cast<double>(1e-6f));
  EXPECT_EQ(g().in_edges("rs"), (Edges{{"t", "rs"}}));
  EXPECT_FALSE(has("max"));
  EXPECT_FALSE(has("c"));
}

TEST_F(RsqrtEps, NonMatchingMaxIsLeftAlone) {
  struct Case {
    const char* what;
    IntList c_shape;
    const char* consumer_op;
    bool second_consumer;
  };
  const Case cases[] = {
      {"constant [1, 1]", {1, 1}, "rsqrt", false},
      {"constant []", {}, "rsqrt", false},
      {"consumer not rsqrt", {1}, "sqrt", false},
      {"two consumers", {1}, "rsqrt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // The array gets the same shape as the record, so a case is refused for its shape and not
    // because the two disagree.
    chain(c.c_shape.empty() ? NdArray::scalar(dtypes::float32, 1e-6) : f32({1e-6f}, Shape(c.c_shape)),
          c.c_shape);
    graph_.node("rs").set("op", c.consumer_op);
    // The neg still needs the capped value, so the max cannot be folded away.
    if (c.second_consumer) node("neg", {{"op", "neg"}, {"x", "max"}, {"output_shape", IntList{1, 4}}});
    run(&K::rsqrt_eps_optimization);
    EXPECT_TRUE(has("max"));
    EXPECT_EQ(at("rs").at("x").as_text(), "max");
    EXPECT_FALSE(at("rs").contains("epsilon"));
  }
}

// Three nodes read `c` at first. Each folded max gives up its edge, which leaves the add as the
// last reader and keeps the constant alive.
TEST_F(RsqrtEps, SharedConstantStays) {
  chain(f32({1e-5f}));
  node("other", {{"op", "add"}, {"x", "t"}, {"y", "c"}, {"output_shape", IntList{1, 4}}});
  external("u", {1, 4});
  node("max2", {{"op", "max"}, {"x", "u"}, {"y", "c"}, {"output_shape", IntList{1, 4}}});
  node("rs2", {{"op", "rsqrt"}, {"x", "max2"}, {"output_shape", IntList{1, 4}}});
  run(&K::rsqrt_eps_optimization);
  EXPECT_FALSE(has("max"));
  EXPECT_FALSE(has("max2"));
  EXPECT_EQ(at("rs2").at("x").as_text(), "u");
  EXPECT_EQ(g().out_edges("c"), (Edges{{"c", "other"}}));
}

// With a constant on both sides, y supplies the epsilon and x stays the input. Taking k instead
// would give an epsilon of 4.
TEST_F(RsqrtEps, BothOperandsConstant) {
  constant("k", f32({4.0f}));
  constant("c", f32({1e-3f}));
  node("max", {{"op", "max"}, {"x", "k"}, {"y", "c"}, {"output_shape", IntList{1}}});
  node("rs", {{"op", "rsqrt"}, {"x", "max"}, {"output_shape", IntList{1}}});
  run(&K::rsqrt_eps_optimization);
  EXPECT_EQ(at("rs").at("x").as_text(), "k");
  EXPECT_DOUBLE_EQ(at("rs").at("epsilon").to_double(), static_cast<double>(1e-3f));
}

// Folding would lose something in both cases: a max that is a model output would no longer exist
// under its name, and the raw int8 1 is not the value meant, since its scale of 1e-5 applies to
// it.
TEST_F(RsqrtEps, MaxThatIsAModelOutputOrHasAQuantisedConstantStays) {
  for (const bool quantised : {false, true}) {
    SCOPED_TRACE(quantised);
    reset();
    if (quantised) {
      chain(NdArray::from_ints(dtypes::int8, {1}));
      graph_.node("c").set("quant_scale", NdArray::from_vector(std::vector<float>{1e-5f}));
    } else {
      chain(f32({1e-6f}));
      outputs_ = {"max", "rs"};
    }
    run(&K::rsqrt_eps_optimization);
    EXPECT_TRUE(has("max"));
    EXPECT_FALSE(at("rs").contains("epsilon"));
  }
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
