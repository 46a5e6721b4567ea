// Transposes that move no data, reshape chains, upsampling concat chains to resize, and
// wide concat splitting: the passes that start over after each rewrite.

#include <fmt/format.h>
#include <functional>

#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

// ---- transpose to reshape ----

class TransposeToReshape : public SimplifyTest {};

// A transpose moves no data when the axes longer than 1 keep their relative order. Axes {0, 2, 1,
// 3} with output [1, 1, 7, 64] mean an input of [1, 7, 1, 64], where 7 still comes before 64.
// Output [1, 2, 3, 1] means an input of [1, 3, 2, 1], where the two longer axes swap. The last row
// comes from [5, 3, 1] and would keep the order, yet it stays a transpose.
TEST_F(TransposeToReshape, PermutationsThatKeepTheElementOrder) {
  struct Case {
    IntList axes, out_shape;
    bool reshape;
  };
  const Case cases[] = {
      {{0, 1, 2, 3}, {1, 3, 224, 224}, true},
      {{0, 2, 1, 3}, {1, 1, 7, 64}, true},
      {{0, 2, 1, 3}, {1, 1, 1, 64}, true},
      {{0, 3, 1, 2}, {1, 64, 1, 1}, true},
      {{0, 3, 1, 2}, {1, 3, 224, 224}, false},
      {{0, 2, 1, 3}, {1, 2, 3, 1}, false},
      {{1, 0}, {5, 3}, false},
      {{2, 0, 1}, {1, 5, 3}, false},  // conservative: two larger axes moved
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.axes) + ::testing::PrintToString(c.out_shape));
    reset();
    // The input has this shape in every case, even where it does not fit the axes and output, so
    // the expected results follow from the transpose's own record.
    external("t", {1, 2, 3, 4});
    node("tr", {{"op", "transpose"}, {"input", "t"}, {"axes", c.axes}, {"output_shape", c.out_shape},
                {"datatype", dtypes::float32}});
    run(&K::replace_transpose_reshape_optimization);
    EXPECT_EQ(op("tr"), c.reshape ? "reshape" : "transpose");
    EXPECT_EQ(at("tr").contains("axes"), !c.reshape);
    EXPECT_EQ(shape("tr"), c.out_shape);
    EXPECT_EQ(at("tr").at("input").as_text(), "t");
    // The target shape stays in output_shape; no separate shape key is added.
    EXPECT_FALSE(at("tr").contains("shape"));
  }
}

// ---- reshape chains ----

class ReshapeChains : public SimplifyTest {
 protected:
  void reshape(const std::string& name, const std::string& input, const IntList& shape) {
    node(name, {{"op", "reshape"}, {"input", input}, {"output_shape", shape}});
  }
};

// Only the last shape of a chain matters, since a reshape leaves the element order alone. r3
// survives under its own name, so the model output and the relu that reads it need no change.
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

// shared has two readers and kept is a model output, so neither may be folded into the reshape
// after it. a, b and after have no reader to fold into.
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

// The order of the two passes matters: r can fold only once the transpose after it has become a
// reshape.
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
  // With this edge p has two consumers and does not match at first. Folding r1 makes r2 read p,
  // which leaves r2 as the only consumer.
  graph_.add_edge("p", "r2");  // p also feeds r2 directly (as a second operand would)
  run(&K::remove_additional_reshape_optimization);
  EXPECT_EQ(g().nodes(), (Names{"t", "r2"}));
  EXPECT_EQ(at("r2").at("input").as_text(), "t");
  // p is reached both by the rewiring and by the extra edge, yet r2 must end with a single edge
  // from t.
  EXPECT_EQ(g().in_edges("r2"), (Edges{{"t", "r2"}}));
}

TEST_F(ReshapeChains, LongChainInReverseInsertionOrderEnds) {
  constexpr int n = 300;
  // r0 is inserted last and is the end of the chain; r299 reads t.
  external("t", {6});
  for (int i = n - 1; i >= 0; --i) {
    const std::string input = i == n - 1 ? "t" : fmt::format("r{}", i + 1);
    node(fmt::format("r{}", i), {{"op", "reshape"}, {"output_shape", IntList{6}}});
    // The input is set after the node is added, and the edges follow in a loop of their own, once
    // every node exists.
    graph_.node(fmt::format("r{}", i)).set("input", input);
  }
  for (int i = n - 1; i >= 0; --i) {
    graph_.add_edge(graph_.node(fmt::format("r{}", i)).at("input").as_text(), fmt::format("r{}", i));
  }
  run(&K::remove_additional_reshape_optimization);
  // 299 folds have to happen, one for each reshape except the last in the chain.
  EXPECT_EQ(g().nodes(), (Names{"t", "r0"}));
  EXPECT_EQ(at("r0").at("input").as_text(), "t");
}

// A malformed graph in which two reshapes read each other still ends the walk.
TEST_F(ReshapeChains, CycleEnds) {
  // Each reshape is the other's only consumer, so both match. Folding one leaves the other reading
  // itself, and that one has to go too instead of being folded for ever.
  reshape("r1", "r2", {6});
  reshape("r2", "r1", {6});
  run(&K::remove_additional_reshape_optimization);
  EXPECT_EQ(g().number_of_nodes(), 0u);
}

// ---- upsampling concat chains ----

class ConcatToResize : public SimplifyTest {
 protected:
  // Joins x to itself, which doubles the given axis. Both entries of values name the same node.
  void doubling(const std::string& name, const std::string& x, std::int64_t axis, const IntList& shape) {
    node(name, {{"op", "concat"}, {"values", TextList{x, x}}, {"axis", axis}, {"output_shape", shape}});
  }
  void reshape(const std::string& name, const std::string& input, const IntList& shape) {
    node(name, {{"op", "reshape"}, {"input", input}, {"output_shape", shape}, {"maintain_format", false}});
  }
  // X [1, 20, 20, 64] -> concat axis 3 -> concat axis 2 -> reshape [1, 40, 40, 64]
  void form1(const std::string& p = "", std::int64_t first_axis = 3, std::int64_t second_axis = 2) {
    external(p + "x", {1, 20, 20, 64});
    doubling(p + "c1", p + "x", first_axis, {1, 20, 20, 128});
    doubling(p + "c2", p + "c1", second_axis, {1, 20, 40, 128});
    // Doubling axis 3 puts each pixel next to its copy, and doubling axis 2 puts each such row
    // next to its copy. Read as 40 rows of 40 pixels, the result is a nearest-neighbour resize by
    // two. The element count agrees: 20 * 40 * 128 = 40 * 40 * 64.
    reshape(p + "r", p + "c2", {1, 40, 40, 64});
  }
  // The same enlargement, with an axis of length 1 inserted before each doubling. The final
  // reshape merges each pair of axes, 20 * 2 = 40, for height and width.
  void form2() {
    external("x", {1, 20, 20, 64});
    reshape("r1", "x", {1, 20, 20, 1, 64});
    doubling("c1", "r1", 3, {1, 20, 20, 2, 64});
    reshape("r2", "c1", {1, 20, 1, 20, 2, 64});
    doubling("c2", "r2", 2, {1, 20, 2, 20, 2, 64});
    reshape("r3", "c2", {1, 40, 40, 64});
  }
  void expect_resize(const std::string& name, const std::string& x) {
    EXPECT_EQ(op(name), "resize");
    EXPECT_EQ(at(name).at("input").as_text(), x);
    EXPECT_EQ(at(name).at("mode").as_int(), 0);
    EXPECT_FALSE(at(name).at("align_corners").as_bool());
    EXPECT_FALSE(at(name).at("half_pixel_centers").as_bool());
    // The key comes from the reshape's own record, so this shows that the reshape is turned into
    // the resize in place.
    EXPECT_TRUE(at(name).contains("maintain_format"));
    EXPECT_EQ(g().in_edges(name), (Edges{{x, name}}));
  }
};

// The resize takes over the name of the last reshape, so both readers and the model output stay
// valid while c1 and c2 disappear.
TEST_F(ConcatToResize, Form1BecomesOneResize) {
  form1();
  node("use1", {{"op", "relu"}, {"x", "r"}, {"output_shape", IntList{1, 40, 40, 64}}});
  node("use2", {{"op", "neg"}, {"x", "r"}, {"output_shape", IntList{1, 40, 40, 64}}});
  outputs_ = {"r"};
  run(&K::concat_to_resize_optimization_form1);
  expect_resize("r", "x");
  EXPECT_EQ(shape("r"), (IntList{1, 40, 40, 64}));
  EXPECT_EQ(g().nodes(), (Names{"x", "r", "use1", "use2"}));
  EXPECT_EQ(g().out_edges("r"), (Edges{{"r", "use1"}, {"r", "use2"}}));
}

TEST_F(ConcatToResize, Form2BecomesOneResize) {
  form2();
  run(&K::concat_to_resize_optimization_form2);
  expect_resize("r3", "x");
  EXPECT_EQ(g().nodes(), (Names{"x", "r3"}));
}

TEST_F(ConcatToResize, Form1LeavesOtherChainsAlone) {
  struct Case {
    const char* what;
    std::function<void()> build;
  };
  // Each case breaks one condition of the match. Axis -1 names the same axis as 3 here but is
  // still not matched. The last two shapes hold as many elements as [1, 40, 40, 64], so it is the
  // shape that decides and not the count.
  const Case cases[] = {
      {"different inputs", [this] {
         form1();
         external("y", {1, 20, 20, 64});
         graph_.node("c1").set("values", TextList{"x", "y"});
         graph_.add_edge("y", "c1");
       }},
      {"three copies", [this] { form1(); graph_.node("c1").set("values", TextList{"x", "x", "x"}); }},
      {"axis -1", [this] { form1("", -1); }},
      {"axes in the other order", [this] { form1("", 2, 3); }},
      {"first concat shared", [this] {
         // c1 has to stay for this second reader, so the chain cannot be replaced as a whole.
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
    // The builder has to run after reset(), because it adds its nodes to the fixture's graph.
    c.build();
    run(&K::concat_to_resize_optimization_form1);
    EXPECT_EQ(op("r"), "reshape");
    EXPECT_TRUE(has("c1"));
    EXPECT_TRUE(has("c2"));
  }
}

// Only the first four entries are compared with the doubled shape. The trailing 1 does not prevent
// the match and stays in the resize's output shape.
TEST_F(ConcatToResize, FiveEntryReshapeMatchesOnItsFirstFour) {
  form1();
  graph_.node("r").set("output_shape", IntList{1, 40, 40, 64, 1});
  run(&K::concat_to_resize_optimization_form1);
  expect_resize("r", "x");
  EXPECT_EQ(shape("r"), (IntList{1, 40, 40, 64, 1}));
}

// The prefixes keep the node names of the two chains apart. One run of the pass has to find the
// second chain after it has rewritten the first.
TEST_F(ConcatToResize, TwoChainsAreBothRewritten) {
  form1("a_");
  form1("b_");
  node("join", {{"op", "add"}, {"x", "a_r"}, {"y", "b_r"}, {"output_shape", IntList{1, 40, 40, 64}}});
  run(&K::concat_to_resize_optimization_form1);
  expect_resize("a_r", "a_x");
  expect_resize("b_r", "b_x");
}

TEST_F(ConcatToResize, Form2NeedsItsReshapeShapesAndSingleConsumers) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The first two cases put the axis of length 1 in the wrong place: after the channels in r1, and
  // at position 3 instead of 2 in r2. The last two make a node inside the chain needed elsewhere,
  // so it may not be removed.
  const Case cases[] = {
      {"first reshape without the inserted axis", [this] { graph_.node("r1").set("output_shape", IntList{1, 20, 20, 64, 1}); }},
      {"middle reshape of another shape", [this] { graph_.node("r2").set("output_shape", IntList{1, 20, 20, 1, 2, 64}); }},
      {"middle reshape shared", [this] { node("o", {{"op", "relu"}, {"x", "r2"}, {"output_shape", IntList{1}}}); }},
      {"second concat is a model output", [this] { outputs_ = {"c2"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    form2();
    c.change();
    run(&K::concat_to_resize_optimization_form2);
    EXPECT_EQ(op("r3"), "reshape");
    EXPECT_TRUE(has("r1"));
  }
}

// The two concats use axes 3 and 2 as in form 1, but a reshape stands between them, so the second
// does not read the first directly.
TEST_F(ConcatToResize, Form2ChainIsNoForm1Chain) {
  form2();
  build();
  const auto before = g().nodes();
  driver_->concat_to_resize_optimization_form1();
  EXPECT_EQ(g().nodes(), before);
}

// ---- wide concat splitting ----

class ConcatSplit : public SimplifyTest {
 protected:
  // cat = concat on axis 3 of n operands a0.. of shape [1, 8, 8, 4].
  void wide(std::size_t n, const Record& extra = {}) {
    TextList values;
    for (std::size_t i = 0; i < n; ++i) {
      values.push_back(fmt::format("a{}", i));
      external(values.back(), {1, 8, 8, 4});
    }
    Record r{{"op", "concat"}, {"values", values}, {"axis", 3},
             {"output_shape", IntList{1, 8, 8, static_cast<std::int64_t>(4 * n)}}};
    // Applied last, so a test can add keys or replace those set above.
    r.update(extra);
    node("cat", r);
  }
  TextList values_of(const std::string& name) { return at(name).at("values").to_text_list(); }
  std::size_t new_concats() {
    std::size_t count = 0;
    // Counts names that start with the prefix, which includes concats made by a second round of
    // splitting, such as cat_split_0_split_0.
    for (const auto& n : g().nodes()) count += n.rfind("cat_split_", 0) == 0;
    return count;
  }
};

TEST_F(ConcatSplit, OperandCounts) {
  struct Case {
    std::size_t n, concats, direct;
  };
  // Up to 16 operands stay as they are. Beyond that each run of 16 gets a concat of its own, and
  // so does a shorter last run: 40 is 16 + 16 + 8, hence three. A last run of one operand is
  // passed on directly, so 33 gives two concats and one direct operand.
  const Case cases[] = {{16, 0, 16}, {17, 1, 1}, {32, 2, 0}, {33, 2, 1}, {40, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    reset();
    wide(c.n);
    run(&K::concat_n_split_optimization);
    EXPECT_EQ(new_concats(), c.concats);
    const TextList v = values_of("cat");
    EXPECT_EQ(v.size(), c.concats + c.direct);
    // The original operands are named a0, a1 and so on, while the new concats start with "cat", so
    // the first letter tells them apart.
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](const std::string& s) {
                return s.rfind("a", 0) == 0;
              })),
              c.direct);
    EXPECT_EQ(shape("cat"), (IntList{1, 8, 8, static_cast<std::int64_t>(4 * c.n)}));
  }
}

TEST_F(ConcatSplit, FortyOperandsBecomeThreeRuns) {
  wide(40);
  run(&K::concat_n_split_optimization);
  EXPECT_EQ(values_of("cat"), (TextList{"cat_split_0", "cat_split_1", "cat_split_2"}));
  EXPECT_EQ(g().in_edges("cat"),
            (Edges{{"cat_split_0", "cat"}, {"cat_split_1", "cat"}, {"cat_split_2", "cat"}}));
  EXPECT_EQ(at("cat_split_0"), (Record{{"op", "concat"},
                                       {"values", TextList{"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8",
                                                           "a9", "a10", "a11", "a12", "a13", "a14", "a15"}},
                                       {"axis", 3},
                                       {"output_shape", IntList{1, 8, 8, 64}}}));
  // The last run holds 8 operands of 4 channels, which gives 32; the full runs give 16 * 4 = 64.
  EXPECT_EQ(shape("cat_split_2"), (IntList{1, 8, 8, 32}));
  EXPECT_EQ(values_of("cat_split_2").front(), "a32");
  EXPECT_EQ(g().out_edges("a32"), (Edges{{"a32", "cat_split_2"}}));
  EXPECT_EQ(g().nodes().back(), "cat_split_2");
}

TEST_F(ConcatSplit, SeventeenKeepTheLastOperandDirectly) {
  wide(17);
  run(&K::concat_n_split_optimization);
  EXPECT_EQ(values_of("cat"), (TextList{"cat_split_0", "a16"}));
  // The edge from a16 was there before the split and the new one was added after it. Operand order
  // is therefore held by values and not by the edges.
  EXPECT_EQ(g().in_edges("cat"), (Edges{{"a16", "cat"}, {"cat_split_0", "cat"}}));
}

// 257 operands give 16 concats and the leftover a256. Those 17 are still too many, so a second
// round joins the 16 concats into one, of 256 * 4 = 1024 channels. That makes 16 + 1 = 17 new
// nodes. In the second round cat_split_0 is already taken, which is why the suffix appears twice.
TEST_F(ConcatSplit, MoreThan256OperandsSplitAgain) {
  wide(257);
  run(&K::concat_n_split_optimization);
  EXPECT_EQ(values_of("cat"), (TextList{"cat_split_0_split_0", "a256"}));
  EXPECT_EQ(shape("cat_split_0_split_0"), (IntList{1, 8, 8, 1024}));
  EXPECT_EQ(values_of("cat_split_0_split_0").front(), "cat_split_0");
  EXPECT_EQ(new_concats(), 17u);
}

// The external holds the first name the pass would try. The suffix is appended again until the
// name is free, and the external is left untouched.
TEST_F(ConcatSplit, TakenNameGetsTheSuffixAgain) {
  wide(17);
  external("cat_split_0", {1});
  run(&K::concat_n_split_optimization);
  EXPECT_EQ(values_of("cat"), (TextList{"cat_split_0_split_0", "a16"}));
  EXPECT_EQ(op("cat_split_0"), "external");
}

// A concat only moves values, so each part holds integers on the same scale and zero point as the
// whole. The format key is not carried over to the parts.
TEST_F(ConcatSplit, QuantisationKeysAreCopiedWhenPresent) {
  const NdArray scale = f32({0.5f});
  const NdArray zero = NdArray::from_ints(dtypes::int64, {-3});
  wide(20, {{"datatype", dtypes::int8}, {"quant_scale", scale}, {"zero_point", zero},
            {"quant_axis", 0}, {"format", "nhwc"}});
  run(&K::concat_n_split_optimization);
  const Record& part = at("cat_split_0");
  EXPECT_EQ(part.at("datatype").as_dtype(), dtypes::int8);
  EXPECT_EQ(part.at("quant_scale"), Value(scale));
  EXPECT_EQ(part.at("zero_point"), Value(zero));
  EXPECT_EQ(part.at("quant_axis").as_int(), 0);
  EXPECT_FALSE(part.contains("format"));
}

TEST_F(ConcatSplit, NegativeAxisAndOperandsWithOtherConsumers) {
  wide(18);
  graph_.node("cat").set("axis", -1);
  node("use", {{"op", "relu"}, {"x", "a0"}, {"output_shape", IntList{1, 8, 8, 4}}});
  run(&K::concat_n_split_optimization);
  // Axis -1 has to resolve to the last axis for the sizes: 16 * 4 = 64 and 2 * 4 = 8. The parts
  // keep the axis as written, -1.
  EXPECT_EQ(shape("cat_split_0"), (IntList{1, 8, 8, 64}));
  EXPECT_EQ(shape("cat_split_1"), (IntList{1, 8, 8, 8}));
  EXPECT_EQ(at("cat_split_1").at("axis").as_int(), -1);
  // Only the edge from a0 to cat is replaced. The edge to the other reader stays, and the new one
  // comes after it.
  EXPECT_EQ(g().out_edges("a0"), (Edges{{"a0", "use"}, {"a0", "cat_split_0"}}));
}

// An operand named more than once has one edge to each concat that names it.
TEST_F(ConcatSplit, RepeatedOperands) {
  wide(17);
  TextList v = graph_.node("cat").at("values").to_text_list();
  v[1] = "a0";   // a0 twice in the first run
  v[16] = "a0";  // and as the operand left over
  graph_.node("cat").set("values", v);
  // a1 and a16 are no longer named in values, so they go along with their edges into cat.
  graph_.remove_node("a1");
  graph_.remove_node("a16");
  run(&K::concat_n_split_optimization);
  EXPECT_EQ(values_of("cat"), (TextList{"cat_split_0", "a0"}));
  // a0 moves into the first run but is also the leftover, so its direct edge to cat has to
  // survive.
  EXPECT_EQ(g().in_edges("cat"), (Edges{{"a0", "cat"}, {"cat_split_0", "cat"}}));
  // The run names 16 operands, with a0 among them twice, so 15 distinct nodes feed it.
  EXPECT_EQ(g().in_edges("cat_split_0").size(), 15u);
  EXPECT_TRUE(g().has_edge("a0", "cat_split_0"));
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
