// concat_to_resize_optimization_form1: concat on the channel axis, concat on the width axis
// and a reshape to twice the height and width become one resize.

#include <functional>

#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

// Runs the channel-then-width concat pass on chains that match and on chains that miss by a
// detail, then reads the outcome from the op of r and from whether the concats are still there. A
// match leaves x feeding r directly, with r's consumers and output shape untouched. A miss has to
// leave the reshape and both concats in place, since the pass either replaces the chain as a whole
// or changes nothing.
TEST_F(ConcatToResize, Form1BecomesOneResize) {
  form1();
  node("use1", {{"op", "relu"}, {"x", "r"}, {"output_shape", IntList{1, 40, 40, 64}}});
  node("use2", {{"op", "neg"}, {"x", "r"}, {"output_shape", IntList{1, 40, 40, 64}}});
  // Being a model output does not block the rewrite for r, because r is converted in place and
  // keeps its name; only the nodes between x and r must not be outputs.
  outputs_ = {"r"};
  run(&K::concat_to_resize_optimization_form1);
  expect_resize("r", "x");
  EXPECT_EQ(shape("r"), (IntList{1, 40, 40, 64}));
  EXPECT_EQ(g().nodes(), (Names{"x", "r", "use1", "use2"}));
  EXPECT_EQ(g().out_edges("r"), (Edges{{"r", "use1"}, {"r", "use2"}}));
}

TEST_F(ConcatToResize, Form1LeavesOtherChainsAlone) {
  struct Case {
    const char* what;
    std::function<void()> build;
  };
  const Case cases[] = {
      {"different inputs", [this] {
         form1();
         external("y", {1, 20, 20, 64});
         graph_.node("c1").set("values", TextList{"x", "y"});
         // Setting the values changes the record alone, so the edge from y is added by hand to
         // keep the graph in step with it.
         graph_.add_edge("y", "c1");
       }},
      {"three copies", [this] { form1(); graph_.node("c1").set("values", TextList{"x", "x", "x"}); }},
      {"axis -1", [this] { form1("", -1); }},
      {"axes in the other order", [this] { form1("", 2, 3); }},
      {"first concat shared", [this] {
         // A second reader of c1 still needs the 128-channel tensor, so c1 has no single consumer
         // and the chain search ends there.
         form1();
         node("other", {{"op", "relu"}, {"x", "c1"}, {"output_shape", IntList{1, 20, 20, 128}}});
       }},
      {"first concat is a model output", [this] { form1(); outputs_ = {"c1", "r"}; }},
      {"reshape of three entries", [this] { form1(); graph_.node("r").set("output_shape", IntList{1, 1600, 64}); }},
      {"reshape of another size", [this] { form1(); graph_.node("r").set("output_shape", IntList{1, 20, 80, 64}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.build();
    run(&K::concat_to_resize_optimization_form1);
    EXPECT_EQ(op("r"), "reshape");
    EXPECT_TRUE(has("c1"));
    EXPECT_TRUE(has("c2"));
  }
}

// The concats are copies of x only when they store on x's own grid: an int8 concat on a
// narrower grid clips, and the resize that replaces the chain would not.
TEST_F(ConcatToResize, Form1FiresOnlyWhenTheConcatsKeepTheInputGrid) {
  const auto grid = [](float scale, std::int64_t zero) {
    return Record{{"datatype", dtypes::int8},
                  {"quant_scale", NdArray::from_doubles(dtypes::float32, {scale})},
                  {"zero_point", NdArray::from_ints(dtypes::int64, {zero})}};
  };
  struct Case {
    const char* what;
    Record c1, c2;
    bool resize;
  };
  // With scale 0.5 and zero point 3, int8 reaches (127 - 3) * 0.5 = 62; with scale 0.25 it reaches
  // only 31. A stored 127 in x would thus come out of the first concat of the second case as 31,
  // which a plain resize of x would not reproduce.
  const Case cases[] = {
      {"both on x's grid", grid(0.5f, 3), grid(0.5f, 3), true},
      {"first on another scale", grid(0.25f, 3), grid(0.5f, 3), false},
      {"second on another zero point", grid(0.5f, 3), grid(0.5f, 0), false},
      {"second without a grid", grid(0.5f, 3), Record{{"datatype", dtypes::int8}}, false},
      {"float copies of a float32 x", Record{}, Record{{"datatype", dtypes::float32}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    form1();
    // The float case carries no quant_scale in its c1 record, so x becomes plain float32 there and
    // r is given no grid.
    const bool quantised = c.c1.contains("quant_scale");
    graph_.node("x").update(quantised ? grid(0.5f, 3) : Record{{"datatype", dtypes::float32}});
    graph_.node("c1").update(c.c1);
    graph_.node("c2").update(c.c2);
    if (quantised) graph_.node("r").update(grid(0.5f, 3));
    run(&K::concat_to_resize_optimization_form1);
    EXPECT_EQ(op("r"), c.resize ? "resize" : "reshape");
    EXPECT_EQ(has("c1"), !c.resize);
  }
}

TEST_F(ConcatToResize, FiveEntryReshapeMatchesOnItsFirstFour) {
  form1();
  graph_.node("r").set("output_shape", IntList{1, 40, 40, 64, 1});
  run(&K::concat_to_resize_optimization_form1);
  expect_resize("r", "x");
  EXPECT_EQ(shape("r"), (IntList{1, 40, 40, 64, 1}));
}

TEST_F(ConcatToResize, TwoChainsAreBothRewritten) {
  form1("a_");
  form1("b_");
  node("join", {{"op", "add"}, {"x", "a_r"}, {"y", "b_r"}, {"output_shape", IntList{1, 40, 40, 64}}});
  run(&K::concat_to_resize_optimization_form1);
  expect_resize("a_r", "a_x");
  expect_resize("b_r", "b_x");
}

// Neither concat can start a form 1 match: c1 doubles on axis 3 but has five output entries, and
// c2 doubles on axis 2.
TEST_F(ConcatToResize, Form2ChainIsNoForm1Chain) {
  form2();
  // The graph is built separately here so that its node list can be recorded before the pass runs.
  build();
  const auto before = g().nodes();
  driver_->concat_to_resize_optimization_form1();
  EXPECT_EQ(g().nodes(), before);
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
