// remove_additional_reshape_optimization: reshape chains collapse into their last reshape.

#include <fmt/format.h>

#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

class ReshapeChains : public SimplifyTest {
 protected:
  void reshape(const std::string& name, const std::string& input, const IntList& shape) {
    node(name, {{"op", "reshape"}, {"input", input}, {"output_shape", shape}});
  }
};

TEST_F(ReshapeChains, ChainCollapsesIntoItsLastReshape) {
  external("t", {1, 6});
  reshape("r1", "t", {6});
  reshape("r2", "r1", {2, 3});
  reshape("r3", "r2", {3, 2});
  node("out", {{"op", "relu"}, {"x", "r3"}, {"output_shape", IntList{3, 2}}});
  outputs_ = {"r3"};
  run(&K::remove_additional_reshape_optimization);
  EXPECT_EQ(g().nodes(), (Names{"t", "r3", "out"}));
  EXPECT_EQ(at("r3").at("input").as_text(), "t");
  EXPECT_EQ(shape("r3"), (IntList{3, 2}));
  EXPECT_EQ(g().edges(), (Edges{{"t", "r3"}, {"r3", "out"}}));
  EXPECT_EQ(driver_->orig_outputs, (Names{"r3"}));
}

TEST_F(ReshapeChains, SharedUnconsumedAndOutputReshapesStay) {
  external("t", {1, 6});
  reshape("shared", "t", {6});
  reshape("a", "shared", {2, 3});
  reshape("b", "shared", {3, 2});
  reshape("kept", "t", {6});  // a model output
  reshape("after", "kept", {2, 3});
  outputs_ = {"kept", "after", "a", "b"};
  run(&K::remove_additional_reshape_optimization);
  EXPECT_EQ(g().nodes(), (Names{"t", "shared", "a", "b", "kept", "after"}));
}

TEST_F(ReshapeChains, TransposeTurnedReshapeFoldsIntoTheChain) {
  external("t", {1, 1, 7, 64});
  reshape("r", "t", {1, 7, 1, 64});
  node("tr", {{"op", "transpose"}, {"input", "r"}, {"axes", IntList{0, 2, 1, 3}}, {"output_shape", IntList{1, 1, 7, 64}}});
  build();
  driver_->replace_transpose_reshape_optimization();
  driver_->remove_additional_reshape_optimization();
  EXPECT_FALSE(has("r"));
  EXPECT_EQ(op("tr"), "reshape");
  EXPECT_EQ(at("tr").at("input").as_text(), "t");
}

// Folding r1 leaves p, inserted before it, with r2 as its only consumer: p must be folded
// too, as a new walk from the first node would find it.
TEST_F(ReshapeChains, FoldThatMakesAnEarlierReshapeMatchIsFollowed) {
  external("t", {6});
  reshape("p", "t", {6});
  reshape("r1", "p", {2, 3});
  node("r2", {{"op", "reshape"}, {"input", "r1"}, {"output_shape", IntList{3, 2}}});
  graph_.add_edge("p", "r2");  // p also feeds r2 directly (as a second operand would)
  run(&K::remove_additional_reshape_optimization);
  EXPECT_EQ(g().nodes(), (Names{"t", "r2"}));
  EXPECT_EQ(at("r2").at("input").as_text(), "t");
  EXPECT_EQ(g().in_edges("r2"), (Edges{{"t", "r2"}}));
}

TEST_F(ReshapeChains, LongChainInReverseInsertionOrderEnds) {
  constexpr int n = 300;
  // r0 is inserted last and is the end of the chain; r299 reads t.
  external("t", {6});
  for (int i = n - 1; i >= 0; --i) {
    const std::string input = i == n - 1 ? "t" : fmt::format("r{}", i + 1);
    node(fmt::format("r{}", i), {{"op", "reshape"}, {"output_shape", IntList{6}}});
    graph_.node(fmt::format("r{}", i)).set("input", input);
  }
  for (int i = n - 1; i >= 0; --i) {
    graph_.add_edge(graph_.node(fmt::format("r{}", i)).at("input").as_text(), fmt::format("r{}", i));
  }
  run(&K::remove_additional_reshape_optimization);
  EXPECT_EQ(g().nodes(), (Names{"t", "r0"}));
  EXPECT_EQ(at("r0").at("input").as_text(), "t");
}

// A malformed graph in which two reshapes read each other still ends the walk.
TEST_F(ReshapeChains, CycleEnds) {
  reshape("r1", "r2", {6});
  reshape("r2", "r1", {6});
  run(&K::remove_additional_reshape_optimization);
  EXPECT_EQ(g().number_of_nodes(), 0u);
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
