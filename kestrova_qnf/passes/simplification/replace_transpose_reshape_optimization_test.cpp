// replace_transpose_reshape_optimization: transposes that move no data become reshapes.

#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

class TransposeToReshape : public SimplifyTest {};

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
    external("t", {1, 2, 3, 4});
    node("tr", {{"op", "transpose"}, {"input", "t"}, {"axes", c.axes}, {"output_shape", c.out_shape},
                {"datatype", dtypes::float32}});
    run(&K::replace_transpose_reshape_optimization);
    EXPECT_EQ(op("tr"), c.reshape ? "reshape" : "transpose");
    EXPECT_EQ(at("tr").contains("axes"), !c.reshape);
    EXPECT_EQ(shape("tr"), c.out_shape);
    EXPECT_EQ(at("tr").at("input").as_text(), "t");
    EXPECT_FALSE(at("tr").contains("shape"));
  }
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
