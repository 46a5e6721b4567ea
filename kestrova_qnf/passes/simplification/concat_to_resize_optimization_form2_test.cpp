// concat_to_resize_optimization_form2: the upsampling copies on axes of their own between
// reshapes become one resize.

#include <functional>

#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

// Runs the pass for copies made on inserted axes and checks that the four nodes between x and r3
// vanish together or not at all. The closing reshape r3 is the node to watch, as it turns into the
// resize under its own name.
TEST_F(ConcatToResize, Form2BecomesOneResize) {
  form2();
  run(&K::concat_to_resize_optimization_form2);
  expect_resize("r3", "x");
  EXPECT_EQ(g().nodes(), (Names{"x", "r3"}));
}

// As form 1: a copy on another grid than x's requantises, so the chain stays.
TEST_F(ConcatToResize, Form2FiresOnlyWhenTheChainKeepsTheInputGrid) {
  for (const bool same : {true, false}) {
    reset();
    form2();
    const Record x_grid{{"datatype", dtypes::int8},
                        {"quant_scale", NdArray::from_doubles(dtypes::float32, {0.5})},
                        {"zero_point", NdArray::from_ints(dtypes::int64, {0})}};
    for (const char* n : {"x", "r1", "c1", "r2", "c2", "r3"}) graph_.node(n).update(x_grid);
    // Only the last node before r3 leaves the grid, so checking the start of the chain would not
    // be enough. At scale 0.125 int8 ends at 127 * 0.125 = 15.875, while x reaches 63.5.
    if (!same) graph_.node("c2").set("quant_scale", NdArray::from_doubles(dtypes::float32, {0.125}));
    run(&K::concat_to_resize_optimization_form2);
    EXPECT_EQ(op("r3"), same ? "resize" : "reshape");
  }
}

TEST_F(ConcatToResize, Form2NeedsItsReshapeShapesAndSingleConsumers) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The extra reader o counts merely as a second consumer of r2; its own shape plays no part. With
  // c2 as an output the whole pattern matches, and it is the rewrite step that declines.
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

}  // namespace
}  // namespace kestrova_qnf::simplify_test
