// relu6_optimization: a relu capped by min 6 becomes a relu6.

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"
#include "testsupport/graph_values.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

// Builds the relu and min chain and checks when the pass merges it, what happens to the names and
// edges around it, and which graphs it must leave as they are. chain() only records nodes, so a
// test can still add a consumer, edit a record or set outputs_ before it calls run() or build().
class Relu6 : public SimplifyTest {
 protected:
  // t -> relu -> min(relu, six) -> softmax
  void chain(const NdArray& six, IntList six_shape = {1}, bool six_first = false) {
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

// The bound may be either operand of the min, because the pass asks for whichever operand is not
// the relu. Both orders must end in the same graph.
TEST_F(Relu6, ReluCappedAtSixBecomesRelu6WhoseConsumersMove) {
  for (const bool six_first : {false, true}) {
    SCOPED_TRACE(six_first);
    reset();
    chain(f32({6.0f}), {1}, six_first);
    run(&K::relu6_optimization);
    EXPECT_EQ(op("relu"), "relu6");
    EXPECT_FALSE(has("min"));
    EXPECT_FALSE(has("six"));
    EXPECT_EQ(at("sm").at("x").as_text(), "relu");
    EXPECT_EQ(g().out_edges("relu"), (Edges{{"relu", "sm"}}));
    // The removed min is recorded under the node that now delivers its value.
    EXPECT_EQ(driver_->relabeled_names.at("min"), "relu");
  }
}

// The bound is compared as a double, so an int32 6 equals 6.0 and the constant's dtype does not
// matter.
TEST_F(Relu6, IntegerSixMatches) {
  chain(NdArray::from_ints(dtypes::int32, {6}));
  run(&K::relu6_optimization);
  EXPECT_EQ(op("relu"), "relu6");
}

TEST_F(Relu6, OtherCapsAreLeftAlone) {
  struct Case {
    NdArray six;
    IntList shape;
  };
  // The first case fails on its value, the other three on their shape although they hold nothing
  // but 6. A rank 0 scalar and a [1, 1] have one value each and still do not match: the bound has
  // to be of shape [1].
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
    EXPECT_TRUE(driver_->relabeled_names.empty());
  }
}

// The neg reads the uncapped relu. For an input of 7 it has to return -7, and a relu6 in the
// relu's place would turn that into -6.
TEST_F(Relu6, ReluWithASecondConsumerIsLeftAlone) {
  chain(f32({6.0f}));
  node("other", {{"op", "neg"}, {"x", "relu"}, {"output_shape", IntList{1, 4}}});
  run(&K::relu6_optimization);
  EXPECT_EQ(op("relu"), "relu");
  EXPECT_TRUE(has("min"));
}

TEST_F(Relu6, MinAsModelOutputHandsItsNameToTheRelu6) {
  chain(f32({6.0f}));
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
  // The entry still says relu although no node has that name any more: it records the fold, not
  // the name the node took over afterwards.
  EXPECT_EQ(driver_->relabeled_names.at("min"), "relu");
}

// The min is the relu's only consumer and the bound fits, so the model output alone blocks the
// match. For an input of 7 the output relu must stay 7, not 6.
TEST_F(Relu6, ReluThatIsAModelOutputKeepsItsValue) {
  chain(f32({6.0f}));
  outputs_ = {"relu", "sm"};
  run(&K::relu6_optimization);
  EXPECT_EQ(op("relu"), "relu");
  EXPECT_TRUE(has("min"));
}

// Folds are collected and applied after the walk, so each of the two matches still counts two
// consumers of six and neither removes it. The constant is left in the graph with no reader, and
// this test holds the pass to that result.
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
  EXPECT_EQ(g().out_degree("six"), 0u);
}

TEST_F(Relu6, MinThatDoesNotNameTheReluIsAnError) {
  external("t", {1, 4});
  node("relu", {{"op", "relu"}, {"x", "t"}, {"output_shape", IntList{1, 4}}});
  constant("six", f32({6.0f}));
  node("m", {{"op", "min"}, {"x", "t"}, {"y", "six"}, {"output_shape", IntList{1, 4}}});
  build();
  // The pass finds the min by this edge, but neither x nor y of m names the relu, so the search
  // for the other operand has to fail.
  g().add_edge("relu", "m");
  try {
    driver_->relu6_optimization();
    FAIL() << "expected a ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Node relu does not exist as an input to the min node m");
  }
}

// A quantised bound is read by its real value, scale · (q − zero): a stored 6 on a grid of
// step 0.5 caps at 3, and a stored 14 with zero point 2 caps at 6.
TEST_F(Relu6, AQuantisedBoundIsReadByItsRealValue) {
  struct Case {
    const char* what;
    std::int8_t stored;
    std::int64_t zero;
    bool folds;
  };
  const Case cases[] = {
      {"stored 6, real 3", 6, 0, false},
      {"stored 14, zero point 2, real 6", 14, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    chain(NdArray::from_vector(std::vector<std::int8_t>{c.stored}, Shape{1}));
    graph_.node("six").update(Record{{"datatype", dtypes::int8}, {"quant_scale", f32({0.5f})},
                                     {"zero_point", NdArray::from_ints(dtypes::int64, {c.zero})}});
    // A relu replaces the softmax because it leaves the capped values, which are never negative,
    // unchanged: sm then shows the min's result directly.
    graph_.node("sm").update(Record{{"op", "relu"}});
    graph_.node("sm").erase("axes");
    outputs_ = {"sm"};
    GraphPasses& d = build();
    // 4.5 and 7 tell the caps apart: a cap of 3 turns both into 3, a cap of 6 gives 4.5 and 6.
    const std::map<std::string, NdArray> in{{"t", f32({-1.0f, 2.0f, 4.5f, 7.0f}, Shape{1, 4})}};
    // This is taken first because the pass changes the graph of d in place.
    const NdArray before = pass_values::evaluate(d, in, {"sm"}).at("sm");
    d.relu6_optimization();
    EXPECT_EQ(has("min"), !c.folds);
    testsupport::expect_close(pass_values::evaluate(d, in, {"sm"}).at("sm"), before, c.what);
  }
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
