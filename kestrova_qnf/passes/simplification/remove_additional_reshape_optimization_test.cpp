// remove_additional_reshape_optimization: reshape chains collapse into their last reshape.

#include <fmt/format.h>

#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"
#include "testsupport/graph_values.hpp"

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

// A reshape that stores on a grid of its own rounds and clips what it moves: it stays in the
// chain; one on its input's grid (or without a grid) goes.
TEST_F(ReshapeChains, AReshapeOnAGridOfItsOwnStays) {
  const auto grid = [](double scale, std::int64_t zero) {
    return Record{{"datatype", dtypes::int8}, {"quant_scale", f32({static_cast<float>(scale)})},
                  {"zero_point", NdArray::from_ints(dtypes::int64, {zero})}, {"quant_axis", 0}};
  };
  struct Case {
    const char* what;
    std::optional<Record> first_grid;
    bool folds;
  };
  const Case cases[] = {
      {"no grid of its own", std::nullopt, true},
      {"the input's grid", grid(0.25, -6), true},
      {"a finer grid that clips", grid(0.0625, -10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    external("t", {1, 6});
    graph_.node("t").update(grid(0.25, -6));
    reshape("r1", "t", {6});
    if (c.first_grid) graph_.node("r1").update(*c.first_grid);
    reshape("r2", "r1", {2, 3});
    graph_.node("r2").update(grid(0.25, -6));
    outputs_ = {"r2"};
    GraphPasses& d = build();
    // 20 lies beyond the finer grid's largest value, (127 + 10) / 16.
    const std::map<std::string, NdArray> in{{"t", f32({20.0f, -1.0f, 0.5f, 2.0f, 9.0f, -3.0f}, Shape{1, 6})}};
    const NdArray before = pass_values::evaluate(d, in, {"r2"}).at("r2");
    d.remove_additional_reshape_optimization();
    EXPECT_EQ(has("r1"), !c.folds);
    testsupport::expect_close(pass_values::evaluate(d, in, {"r2"}).at("r2"), before, c.what);
  }
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
