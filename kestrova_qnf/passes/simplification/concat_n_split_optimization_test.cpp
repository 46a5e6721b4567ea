// concat_n_split_optimization: a concat of more than 16 operands is split.

#include <fmt/format.h>

#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

// Builds one wide concat named "cat" and looks at what the pass made of it. New concats are
// recognised by their name alone, so the tests depend on the "_split_" naming of the pass.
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
    // Applied last, so an extra key also replaces one set above.
    r.update(extra);
    node("cat", r);
  }
  TextList values_of(const std::string& name) { return at(name).at("values").to_text_list(); }
  std::size_t new_concats() {
    std::size_t count = 0;
    // rfind with position 0 is a starts-with test, and each match adds 1. A second-level name such
    // as "cat_split_0_1" counts as well.
    for (const auto& n : g().nodes()) count += n.rfind("cat_split_", 0) == 0;
    return count;
  }
};

TEST_F(ConcatSplit, OperandCounts) {
  struct Case {
    std::size_t n, concats, direct;
  };
  // 16 is the limit and stays as it is. 17 and 33 leave a last run of one, which remains a direct
  // operand, while 40 splits into 16 + 16 + 8.
  const Case cases[] = {{16, 0, 16}, {17, 1, 1}, {32, 2, 0}, {33, 2, 1}, {40, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    reset();
    wide(c.n);
    run(&K::concat_n_split_optimization);
    EXPECT_EQ(new_concats(), c.concats);
    const TextList v = values_of("cat");
    EXPECT_EQ(v.size(), c.concats + c.direct);
    // The operands' names start with "a" and the new concats' with "c", so the first letter tells
    // the two apart.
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
  // The last run is a32 to a39: 8 operands of 4 channels make 32.
  EXPECT_EQ(shape("cat_split_2"), (IntList{1, 8, 8, 32}));
  EXPECT_EQ(values_of("cat_split_2").front(), "a32");
  // The edge from a32 to the wide concat must be gone, not merely joined by a new one.
  EXPECT_EQ(g().out_edges("a32"), (Edges{{"a32", "cat_split_2"}}));
  EXPECT_EQ(g().nodes().back(), "cat_split_2");
}

TEST_F(ConcatSplit, SeventeenKeepTheLastOperandDirectly) {
  wide(17);
  run(&K::concat_n_split_optimization);
  EXPECT_EQ(values_of("cat"), (TextList{"cat_split_0", "a16"}));
  // The edges list a16 first although the operand list has it last: the order of joining is held
  // by "values", not by the edges.
  EXPECT_EQ(g().in_edges("cat"), (Edges{{"a16", "cat"}, {"cat_split_0", "cat"}}));
}

// The first round makes 16 concats of 16 and leaves a256, which is 17 operands and one too many.
// The second round joins those 16 into one of 256 * 4 = 1024 channels. It would be called
// cat_split_0, but the first round holds that name, so it becomes cat_split_0_1, and 16 + 1 = 17
// concats are new.
TEST_F(ConcatSplit, MoreThan256OperandsSplitAgain) {
  wide(257);
  run(&K::concat_n_split_optimization);
  EXPECT_EQ(values_of("cat"), (TextList{"cat_split_0_1", "a256"}));
  EXPECT_EQ(shape("cat_split_0_1"), (IntList{1, 8, 8, 1024}));
  EXPECT_EQ(values_of("cat_split_0_1").front(), "cat_split_0");
  EXPECT_EQ(new_concats(), 17u);
}

TEST_F(ConcatSplit, ATakenNameGivesTheNextFreeOne) {
  wide(17);
  external("cat_split_0", {1});
  run(&K::concat_n_split_optimization);
  EXPECT_EQ(values_of("cat"), (TextList{"cat_split_0_1", "a16"}));
  EXPECT_EQ(op("cat_split_0"), "external");
}

TEST_F(ConcatSplit, QuantisationKeysAreCopiedWhenPresent) {
  const NdArray scale = f32({0.5f});
  const NdArray zero = NdArray::from_ints(dtypes::int64, {-3});
  // The four quantisation keys have to reach the new concat; "format" is there as a key that must
  // not be copied.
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
  EXPECT_EQ(shape("cat_split_0"), (IntList{1, 8, 8, 64}));
  EXPECT_EQ(shape("cat_split_1"), (IntList{1, 8, 8, 8}));
  // The axis is copied as written and not turned into 3, though the shapes above are summed on
  // that same last axis.
  EXPECT_EQ(at("cat_split_1").at("axis").as_int(), -1);
  // Only the edge to the wide concat is replaced; another consumer of a0 keeps its own.
  EXPECT_EQ(g().out_edges("a0"), (Edges{{"a0", "use"}, {"a0", "cat_split_0"}}));
}

// An operand named more than once has one edge to each concat that names it.
TEST_F(ConcatSplit, RepeatedOperands) {
  wide(17);
  TextList v = graph_.node("cat").at("values").to_text_list();
  v[1] = "a0";   // a0 twice in the first run
  v[16] = "a0";  // and as the operand left over
  graph_.node("cat").set("values", v);
  // Nothing names a1 and a16 any more; removing the nodes also takes away their edges to the
  // concat, so edges and operand list agree before the pass runs.
  graph_.remove_node("a1");
  graph_.remove_node("a16");
  run(&K::concat_n_split_optimization);
  EXPECT_EQ(values_of("cat"), (TextList{"cat_split_0", "a0"}));
  EXPECT_EQ(g().in_edges("cat"), (Edges{{"a0", "cat"}, {"cat_split_0", "cat"}}));
  // The first run has 16 entries but 15 different names, as a0 fills two of them.
  EXPECT_EQ(g().in_edges("cat_split_0").size(), 15u);
  EXPECT_TRUE(g().has_edge("a0", "cat_split_0"));
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
