// Constant folding of rsqrt, add, sub, mul and reshape.

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;
constexpr auto fold = &K::const_unary_binary_optimization;

class ConstFolding : public SimplifyTest {};

TEST_F(ConstFolding, RsqrtOfConstantBecomesConstantAndDropsItsOnlyOperand) {
  constant("c", f32({4.0f, 16.0f}));
  node("r", {{"op", "rsqrt"}, {"x", "c"}, {"output_shape", IntList{2}}, {"datatype", dtypes::float32}});
  node("out", {{"op", "relu"}, {"x", "r"}, {"output_shape", IntList{2}}});
  run(fold);
  EXPECT_EQ(op("r"), "constant");
  EXPECT_EQ(shape("r"), (IntList{2}));
  EXPECT_EQ(tensor("r").dtype(), dtypes::float32);
  EXPECT_EQ(tensor("r").to_doubles(), (std::vector<double>{0.5, 0.25}));
  EXPECT_FALSE(has("c"));
  EXPECT_TRUE(driver_->tensor_dict.contains("c"));  // entries of removed nodes stay
  EXPECT_EQ(at("r").at("x").as_text(), "c");        // other keys stay as they were
  EXPECT_FALSE(at("r").contains("np_tensor"));
  EXPECT_EQ(g().out_edges("r"), (Edges{{"r", "out"}}));
}

// An rsqrt's epsilon is a floor, 1 / sqrt(max(x, epsilon)), as the layer computes it (and as
// rsqrt_eps_optimization makes it from a max): values above it are untouched.
TEST_F(ConstFolding, RsqrtTakesItsEpsilonAsAFloor) {
  constant("c", f32({4.0f, 16.0f, 0.25f, 0.0f}));
  node("r", {{"op", "rsqrt"}, {"x", "c"}, {"epsilon", 1.0}, {"output_shape", IntList{4}}});
  run(fold);
  EXPECT_EQ(tensor("r").to_doubles(), (std::vector<double>{0.5, 0.25, 1.0, 1.0}));
}

TEST_F(ConstFolding, ResultElementTypes) {
  struct Case {
    const char* op;
    DType x, y;
    DType result;
  };
  const Case cases[] = {
      {"rsqrt", dtypes::float32, dtypes::float32, dtypes::float32},
      {"rsqrt", dtypes::float64, dtypes::float64, dtypes::float64},
      {"rsqrt", dtypes::int8, dtypes::int8, dtypes::float16},
      {"rsqrt", dtypes::int16, dtypes::int16, dtypes::float32},
      {"rsqrt", dtypes::int32, dtypes::int32, dtypes::float64},
      {"add", dtypes::int8, dtypes::int8, dtypes::int8},
      {"add", dtypes::int8, dtypes::uint8, dtypes::int16},
      {"sub", dtypes::float32, dtypes::int32, dtypes::float64},
      {"mul", dtypes::float16, dtypes::int16, dtypes::float32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.x.name() + " " + c.y.name());
    reset();
    constant("a", NdArray::full(c.x, {2}, 4.0));
    constant("b", NdArray::full(c.y, {2}, 4.0));
    node("n", {{"op", c.op}, {"x", "a"}, {"y", "b"}, {"output_shape", IntList{2}}});
    run(fold);
    EXPECT_EQ(tensor("n").dtype(), c.result);
  }
}

TEST_F(ConstFolding, IntegerResultsWrapAround) {
  constant("a", NdArray::from_ints(dtypes::int8, {100}));
  constant("b", NdArray::from_ints(dtypes::int8, {100}));
  node("n", {{"op", "add"}, {"x", "a"}, {"y", "b"}, {"output_shape", IntList{1}}});
  run(fold);
  EXPECT_EQ(tensor("n").to_ints(), (std::vector<std::int64_t>{-56}));
}

// The folded constant's output_shape is the shape of the array it now holds: the broadcast
// shape, not the shape of the operand with more elements.
TEST_F(ConstFolding, BinaryResultShapeIsTheBroadcastShape) {
  struct Case {
    Shape x, y, result;
  };
  const Case cases[] = {
      {{1, 1, 3}, {2, 1}, {1, 2, 3}},
      {{1, 3}, {3, 1}, {3, 3}},
      {{4}, {1}, {4}},
      {{1}, {2, 2}, {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.result));
    reset();
    constant("a", NdArray::ones(dtypes::float32, c.x));
    constant("b", NdArray::ones(dtypes::float32, c.y));
    node("n", {{"op", "add"}, {"x", "a"}, {"y", "b"}, {"output_shape", IntList{9}}});
    run(fold);
    EXPECT_EQ(tensor("n").shape(), c.result);
    EXPECT_EQ(shape("n"), IntList(c.result));
  }
}

TEST_F(ConstFolding, SubAndMulComputeInOperandOrder) {
  constant("a", f32({5.0f, 6.0f}));
  constant("b", f32({2.0f, 3.0f}));
  node("d", {{"op", "sub"}, {"x", "a"}, {"y", "b"}, {"output_shape", IntList{2}}});
  node("m", {{"op", "mul"}, {"x", "a"}, {"y", "b"}, {"output_shape", IntList{2}}});
  run(fold);
  EXPECT_EQ(tensor("d").to_doubles(), (std::vector<double>{3.0, 3.0}));
  EXPECT_EQ(tensor("m").to_doubles(), (std::vector<double>{10.0, 18.0}));
  // Each constant fed both folds: only the edges went, the constants stay without consumers.
  EXPECT_TRUE(has("a"));
  EXPECT_TRUE(has("b"));
  EXPECT_EQ(g().out_degree("a"), 0u);
  EXPECT_EQ(g().out_degree("b"), 0u);
}

TEST_F(ConstFolding, MulOfAConstantWithItselfRemovesItOnce) {
  constant("c", f32({3.0f}));
  node("sq", {{"op", "mul"}, {"x", "c"}, {"y", "c"}, {"output_shape", IntList{1}}});
  run(fold);
  EXPECT_EQ(tensor("sq").to_doubles(), (std::vector<double>{9.0}));
  EXPECT_FALSE(has("c"));
}

TEST_F(ConstFolding, ReshapeKeepsValuesAndSharedOperand) {
  constant("w", f32({1, 2, 3, 4, 5, 6}, Shape{2, 3}));
  external("in", {1, 3});
  node("conv", {{"op", "conv"}, {"input", "in"}, {"filter", "w"}, {"output_shape", IntList{1, 3}}});
  node("r", {{"op", "reshape"}, {"input", "w"}, {"output_shape", IntList{3, 2}}});
  constant("only", f32({1, 2, 3, 4}));
  node("r2", {{"op", "reshape"}, {"input", "only"}, {"output_shape", IntList{-1, 2}}});
  run(fold);
  EXPECT_EQ(op("r"), "constant");
  EXPECT_EQ(tensor("r").shape(), (Shape{3, 2}));
  EXPECT_EQ(tensor("r").to_doubles(), tensor("w").to_doubles());
  EXPECT_TRUE(has("w"));
  EXPECT_EQ(g().out_edges("w"), (Edges{{"w", "conv"}}));
  EXPECT_FALSE(has("only"));
  EXPECT_EQ(shape("r2"), (IntList{2, 2}));  // the -1 resolved, as the array holds it
}

TEST_F(ConstFolding, ConsumerBeforeProducerFoldsInALaterSweep) {
  constant("a", f32({1.0f}));
  constant("b", f32({3.0f}));
  // rsqrt is inserted before the add it reads.
  node("r", {{"op", "rsqrt"}, {"output_shape", IntList{1}}});
  node("s", {{"op", "add"}, {"x", "a"}, {"y", "b"}, {"output_shape", IntList{1}}});
  graph_.node("r").set("x", "s");
  graph_.add_edge("s", "r");
  run(fold);
  EXPECT_EQ(op("r"), "constant");
  EXPECT_EQ(tensor("r").to_doubles(), (std::vector<double>{0.5}));
  EXPECT_EQ(tensor("s").to_doubles(), (std::vector<double>{4.0}));
  EXPECT_FALSE(has("s"));
  EXPECT_FALSE(has("a"));
  EXPECT_FALSE(has("b"));
}

// A chain listed against its order folds one node per sweep, to its end.
TEST_F(ConstFolding, ChainListedAgainstItsOrderFoldsToItsEnd) {
  constexpr int kLength = 50;
  for (int i = kLength; i >= 1; --i) {
    const IntList shape = i % 2 ? IntList{2, 2} : IntList{4, 1};
    node("r" + std::to_string(i), {{"op", "reshape"}, {"output_shape", shape}});
  }
  constant("c", f32({1, 2, 3, 4}));
  for (int i = 1; i <= kLength; ++i) {
    const std::string from = i == 1 ? "c" : "r" + std::to_string(i - 1);
    graph_.node("r" + std::to_string(i)).set("input", from);
    graph_.add_edge(from, "r" + std::to_string(i));
  }
  node("out", {{"op", "relu"}, {"x", "r" + std::to_string(kLength)}, {"output_shape", IntList{1, 4}}});
  run(fold);
  const std::string last = "r" + std::to_string(kLength);
  EXPECT_EQ(op(last), "constant");
  EXPECT_EQ(tensor(last).shape(), (Shape{4, 1}));
  EXPECT_EQ(tensor(last).to_doubles(), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(g().nodes(), (Names{last, "out"}));
}

// A constant read by two folds: when both fold in one sweep, each sees the other's edge and
// the constant stays; when the second folds a sweep later, the constant goes with it.
TEST_F(ConstFolding, SharedOperandGoesOnlyWhenItsLastReaderFoldsInALaterSweep) {
  constant("c", f32({4.0f}));
  constant("k", f32({1.0f}));
  node("x", {{"op", "reshape"}, {"input", "c"}, {"output_shape", IntList{1}}});
  // y reads s, which comes after it and folds in the first sweep: y folds in the second.
  node("y", {{"op", "add"}, {"x", "c"}, {"output_shape", IntList{1}}});
  node("s", {{"op", "rsqrt"}, {"x", "k"}, {"output_shape", IntList{1}}});
  graph_.node("y").set("y", "s");
  graph_.add_edge("s", "y");
  constant("d", f32({2.0f}));
  node("p", {{"op", "reshape"}, {"input", "d"}, {"output_shape", IntList{1}}});
  node("q", {{"op", "mul"}, {"x", "d"}, {"y", "d"}, {"output_shape", IntList{1}}});
  run(fold);
  EXPECT_EQ(tensor("y").to_doubles(), (std::vector<double>{5.0}));
  EXPECT_FALSE(has("c"));
  EXPECT_FALSE(has("k"));
  EXPECT_EQ(tensor("q").to_doubles(), (std::vector<double>{4.0}));
  EXPECT_TRUE(has("d"));
  EXPECT_EQ(g().out_degree("d"), 0u);
}

TEST_F(ConstFolding, OnlyTheFiveOperationsWithAllConstantOperandsFold) {
  constant("a", f32({2.0f}));
  constant("b", f32({4.0f}));
  external("t", {1});
  node("sub", {{"op", "sub"}, {"x", "a"}, {"y", "t"}, {"output_shape", IntList{1}}});
  for (const char* op : {"div", "pow", "max"}) {
    node(op, {{"op", op}, {"x", "a"}, {"y", "b"}, {"output_shape", IntList{1}}});
  }
  run(fold);
  for (const char* name : {"sub", "div", "pow", "max"}) EXPECT_EQ(op(name), std::string(name));
  EXPECT_EQ(g().out_degree("a"), 4u);
}

TEST_F(ConstFolding, QuantisedConstantsAreNotCombinedAsIntegers) {
  const Record q{{"quant_scale", NdArray::from_vector(std::vector<float>{0.5f})},
                 {"zero_point", NdArray::from_ints(dtypes::int64, {0})}};
  constant("qa", NdArray::from_ints(dtypes::int8, {100, 4}), {}, q);
  constant("qb", NdArray::from_ints(dtypes::int8, {100, 4}), {}, q);
  node("add", {{"op", "add"}, {"x", "qa"}, {"y", "qb"}, {"output_shape", IntList{2}}});
  node("rs", {{"op", "rsqrt"}, {"x", "qa"}, {"output_shape", IntList{2}}});
  // Reshaping moves no value: a quantised constant is reshaped all the same.
  node("re", {{"op", "reshape"}, {"input", "qb"}, {"output_shape", IntList{2, 1}}});
  // Integer constants without quantisation parameters are plain integers.
  constant("ia", NdArray::from_ints(dtypes::int32, {7}));
  constant("ib", NdArray::from_ints(dtypes::int32, {5}));
  node("imul", {{"op", "mul"}, {"x", "ia"}, {"y", "ib"}, {"output_shape", IntList{1}}});
  run(fold);
  EXPECT_EQ(op("add"), "add");
  EXPECT_EQ(op("rs"), "rsqrt");
  EXPECT_EQ(op("re"), "constant");
  EXPECT_EQ(tensor("re").dtype(), dtypes::int8);
  EXPECT_EQ(tensor("imul").to_ints(), (std::vector<std::int64_t>{35}));
}

TEST_F(ConstFolding, ModelOutputsKeepTheirNodes) {
  constant("c", f32({4.0f}));
  node("r", {{"op", "rsqrt"}, {"x", "c"}, {"output_shape", IntList{1}}});
  outputs_ = {"c", "r"};
  run(fold);
  EXPECT_EQ(op("r"), "constant");
  EXPECT_TRUE(has("c"));  // also an output: only its edge to the folded node goes
  EXPECT_EQ(g().out_degree("c"), 0u);
  EXPECT_EQ(driver_->orig_outputs, (Names{"c", "r"}));
}

TEST_F(ConstFolding, GraphWithoutFoldableNodesIsUnchanged) {
  external("t", {2});
  constant("c", f32({1.0f, 2.0f}));
  node("a", {{"op", "add"}, {"x", "t"}, {"y", "c"}, {"output_shape", IntList{2}}});
  build();
  const Graph before = g();
  run(fold);
  EXPECT_EQ(g().nodes(), before.nodes());
  EXPECT_EQ(g().edges(), before.edges());
  EXPECT_EQ(at("a"), before.node("a"));
}

TEST_F(ConstFolding, Errors) {
  {
    constant("c", f32({1.0f}));
    node("r", {{"op", "rsqrt"}, {"output_shape", IntList{1}}});
    EXPECT_THROW(run(fold), KeyError);  // no `x`
  }
  {
    reset();
    constant("a", f32({1, 2, 3}));
    constant("b", f32({1, 2}));
    node("s", {{"op", "add"}, {"x", "a"}, {"y", "b"}, {"output_shape", IntList{3}}});
    EXPECT_THROW(run(fold), ValueError);  // shapes do not broadcast
  }
  {
    reset();
    constant("a", f32({1, 2, 3}));
    node("r", {{"op", "reshape"}, {"input", "a"}, {"output_shape", IntList{2, 2}}});
    EXPECT_THROW(run(fold), ValueError);  // element count does not match
  }
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
