// replace_transpose_reshape_optimization: transposes that move no data become reshapes.

#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

// Checks the pass in two ways: by the record it leaves behind for many pairs of axes and output
// shape, and by evaluating the transpose before and after on real producers. The second way covers
// cases that stay a transpose too.
class TransposeToReshape : public SimplifyTest {};

TEST_F(TransposeToReshape, PermutationsThatKeepTheElementOrder) {
  struct Case {
    IntList axes, out_shape;
    bool reshape;
  };
  // Only output positions of size other than 1 count, and their axes must increase. Axes {0, 3, 1,
  // 2} with {1, 64, 1, 1} leave just axis 3, so nothing can be out of order. With {1, 3, 224, 224}
  // they leave 3, 1, 2, and the step from 3 to 1 rules the reshape out.
  const Case cases[] = {
      {{0, 1, 2, 3}, {1, 3, 224, 224}, true},
      {{0, 2, 1, 3}, {1, 1, 7, 64}, true},
      {{0, 2, 1, 3}, {1, 1, 1, 64}, true},
      {{0, 3, 1, 2}, {1, 64, 1, 1}, true},
      {{0, 3, 1, 2}, {1, 3, 224, 224}, false},
      {{0, 2, 1, 3}, {1, 2, 3, 1}, false},
      {{1, 0}, {5, 3}, false},
      {{2, 0, 1}, {1, 5, 3}, true},  // 5 and 3 keep their order around the moved 1
      {{2, 1, 0}, {1, 3, 2}, false},  // a 2 x 3 matrix transposed, the 1 moved in front
      {{0, 3, 2, 1}, {1, 1, 3, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.axes) + ::testing::PrintToString(c.out_shape));
    reset();
    // This shape does not fit all the cases, which does no harm: the pass reads only the
    // transpose's own axes and output_shape.
    external("t", {1, 2, 3, 4});
    node("tr", {{"op", "transpose"}, {"input", "t"}, {"axes", c.axes}, {"output_shape", c.out_shape},
                {"datatype", dtypes::float32}});
    run(&K::replace_transpose_reshape_optimization);
    EXPECT_EQ(op("tr"), c.reshape ? "reshape" : "transpose");
    EXPECT_EQ(at("tr").contains("axes"), !c.reshape);
    EXPECT_EQ(shape("tr"), c.out_shape);
    EXPECT_EQ(at("tr").at("input").as_text(), "t");
    // The target shape stays in output_shape; the pass must not add a second key for it.
    EXPECT_FALSE(at("tr").contains("shape"));
  }
}

// On values: the transpose of a producer's output (an input, a matmul, a conv) computes the
// same before and after the pass, whether it became a reshape or stayed.
TEST_F(TransposeToReshape, ComputesTheSameValues) {
  struct Case {
    const char* what;
    const char* producer;  // "external", "matmul" or "conv"
    IntList in_shape, axes;
    bool reshape;
  };
  const Case cases[] = {
      {"x[2,3,1] perm [2,1,0]", "external", {2, 3, 1}, {2, 1, 0}, false},
      {"matmul [1,2,3,1] perm [0,3,2,1]", "matmul", {1, 2, 3, 1}, {0, 3, 2, 1}, false},
      {"conv [1,2,3,1] perm [0,3,2,1]", "conv", {1, 2, 3, 1}, {0, 3, 2, 1}, false},
      {"conv [1,2,3,1] perm [0,3,1,2]", "conv", {1, 2, 3, 1}, {0, 3, 1, 2}, true},
      {"x[1,5,3] perm [1,0,2]", "external", {1, 5, 3}, {1, 0, 2}, true},
      {"x[5,1,3] perm [2,0,1]", "external", {5, 1, 3}, {2, 0, 1}, false},
      {"x[5,1,3] perm [1,0,2]", "external", {5, 1, 3}, {1, 0, 2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    const std::string producer = c.producer;
    IntList out;
    // Output position i has the size of input axis axes[i]: [1, 2, 3, 1] with axes [0, 3, 1, 2]
    // gives [1, 1, 2, 3].
    for (const auto a : c.axes) out.push_back(c.in_shape[static_cast<std::size_t>(a)]);
    // in_shape is what the transpose reads, so for a matmul or conv it is the producer's result.
    // The shape of the fed input then differs in its last axis, which those branches replace.
    Shape x_shape(c.in_shape.begin(), c.in_shape.end());
    if (producer == "matmul") {
      x_shape.back() = 4;  // [1, 2, 3, 4] x [4, 1]
      external("x", IntList(x_shape.begin(), x_shape.end()));
      constant("w", f32({0.5f, -1.0f, 2.0f, 0.25f}, Shape{4, 1}));
      node("p", {{"op", "matmul"}, {"A", "x"}, {"B", "w"}, {"transposeA", false},
                 {"transposeB", false}, {"output_shape", c.in_shape}});
    } else if (producer == "conv") {
      x_shape.back() = 2;  // 1x1 conv of 2 channels to 1
      external("x", IntList(x_shape.begin(), x_shape.end()));
      constant("w", f32({1.5f, -0.5f}, Shape{1, 1, 2, 1}));
      node("p", {{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", 1},
                 {"output_shape", c.in_shape}});
    } else {
      external("p", c.in_shape);
    }
    node("tr", {{"op", "transpose"}, {"input", "p"}, {"axes", c.axes}, {"output_shape", out}});
    std::vector<float> xv;
    // The values run -1.5, 0.5, 2.5, -0.5, 1.5 and repeat. As a 2 x 3 matrix the first six
    // transpose to -1.5, -0.5, 0.5, 1.5, 2.5, -1.5, so a reshape put there by mistake would fail
    // the comparison.
    for (std::int64_t i = 0; i < checked_numel(x_shape); ++i) xv.push_back(static_cast<float>(i * 7 % 5) - 1.5f);
    // Without a matmul or conv there is no x: p is itself the graph input and must be fed by that
    // name.
    const std::string in_name = producer == "external" ? "p" : "x";
    const std::map<std::string, NdArray> inputs{{in_name, f32(xv, x_shape)}};
    build();
    // The reference has to be evaluated before the pass rewrites the node.
    const NdArray before = pass_values::evaluate(*driver_, inputs, {"tr"}).at("tr");
    run(&K::replace_transpose_reshape_optimization);
    EXPECT_EQ(op("tr"), c.reshape ? "reshape" : "transpose");
    testsupport::expect_close(pass_values::evaluate(*driver_, inputs, {"tr"}).at("tr"), before, c.what);
  }
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
