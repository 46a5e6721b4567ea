// concat_to_resize_optimization_form1 and form2 (the chain rewrite they share):
// upsampling concat chains become one resize.

#include <functional>

#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

// Checks that both upsampling chains collapse into one resize and that near misses stay as they
// were. The fixture builds a chain node by node; a test may then alter a record, an edge or the
// output list before it runs one pass and inspects the graph left behind. The closing reshape
// keeps its name through the rewrite, so the result is found under r or r3.
class ConcatToResize : public SimplifyTest {
 protected:
  void doubling(const std::string& name, const std::string& x, std::int64_t axis, const IntList& shape) {
    node(name, {{"op", "concat"}, {"values", TextList{x, x}}, {"axis", axis}, {"output_shape", shape}});
  }
  void reshape(const std::string& name, const std::string& input, const IntList& shape) {
    node(name, {{"op", "reshape"}, {"input", input}, {"output_shape", shape}, {"maintain_format", false}});
  }
  // X [1, 20, 20, 64] -> concat axis 3 -> concat axis 2 -> reshape [1, 40, 40, 64]
  void form1(const std::string& p = "", std::int64_t first_axis = 3, std::int64_t second_axis = 2) {
    external(p + "x", {1, 20, 20, 64});
    // Doubling the channels puts two copies of a pixel side by side in row-major order, and
    // doubling the width then puts two copies of a row one after the other. Reading the 20 * 40 *
    // 128 values as 40 * 40 * 64 therefore shows each pixel twice across and twice down.
    doubling(p + "c1", p + "x", first_axis, {1, 20, 20, 128});
    doubling(p + "c2", p + "c1", second_axis, {1, 20, 40, 128});
    reshape(p + "r", p + "c2", {1, 40, 40, 64});
  }
  // The copies are made on axes of size 1 that the reshapes insert, first before C for the width,
  // then before W for the height. The last reshape merges each 20 * 2 into 40.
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
    EXPECT_TRUE(at(name).contains("maintain_format"));
    // The edge has to come straight from x, so that the graph agrees with the input named in the
    // record.
    EXPECT_EQ(g().in_edges(name), (Edges{{x, name}}));
  }
};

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
  // The shapes [1, 1600, 64] and [1, 20, 80, 64] hold as many elements as [1, 40, 40, 64], so a
  // test of the element count alone would let them through. Axis -1 fails because the stored
  // number is compared with 3.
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

// Only the first four entries are compared with x's shape, so the trailing 1 does not prevent the
// match, and the resize keeps all five.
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

TEST_F(ConcatToResize, Form2NeedsItsReshapeShapesAndSingleConsumers) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // Both altered reshapes keep rank and element count and only misplace the inserted 1: the first
  // has it after C instead of before, the second after W instead of before.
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

// The concat c1 does double on axis 3, but its output has five entries and form 1 accepts only
// four.
TEST_F(ConcatToResize, Form2ChainIsNoForm1Chain) {
  form2();
  build();
  const auto before = g().nodes();
  driver_->concat_to_resize_optimization_form1();
  EXPECT_EQ(g().nodes(), before);
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
