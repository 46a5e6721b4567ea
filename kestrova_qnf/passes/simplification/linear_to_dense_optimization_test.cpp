// linear_to_dense_optimization: a linear layer with its own constant weight becomes dense.

#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

// Builds the whole expected line, with the "WARNING: " prefix and closing newline that the message
// literal in the pass does not hold. The rest has to match that literal word for word.
std::string linear_warning(const std::string& layer, const std::string& weight) {
  return "WARNING: Currently unable to modify linear to dense for " + layer + ": its weight " + weight +
         " is shared (by another layer or as a model output) or not a constant; it stays a linear layer.\n";
}

class LinearToDense : public SimplifyTest {
 protected:
  // The test must declare input "a" and the weight itself. The output shape is fixed at [1, 10]
  // even beside a [2, 4] weight, because the pass reads only the weight's shape.
  void linear(const std::string& name, const std::string& weight) {
    node(name, {{"op", "linear"}, {"A", "a"}, {"B", weight}, {"output_shape", IntList{1, 10}}});
  }
};

TEST_F(LinearToDense, OwnConstantWeightIsStoredTransposed) {
  std::vector<float> w(640);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i);
  external("a", {1, 64});
  constant("w", f32(w, Shape{10, 64}));
  linear("fc", "w");
  ConsoleCapture console;
  run(&K::linear_to_dense_optimization);
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(op("fc"), "dense");
  EXPECT_EQ(shape("fc"), (IntList{1, 10}));
  EXPECT_EQ(shape("w"), (IntList{64, 10}));
  const NdArray& t = tensor("w");
  ASSERT_EQ(t.shape(), (Shape{64, 10}));
  for (std::int64_t i : {0, 5, 63}) {
    // Entry [i, j] of the [64, 10] result sits at i * 10 + j and comes from [j, i] of the [10, 64]
    // source. For i = 5, j = 3, position 53 holds w[197].
    for (std::int64_t j : {0, 3, 9}) EXPECT_EQ(t.get_double(i * 10 + j), w[j * 64 + i]);
  }
}

TEST_F(LinearToDense, SharedOrComputedWeightsWarnAndStay) {
  external("a", {1, 4});
  constant("w", f32({1, 2, 3, 4, 5, 6, 7, 8}, Shape{2, 4}));
  linear("fc1", "w");
  linear("fc2", "w");
  external("v", {2, 4});
  node("computed", {{"op", "relu"}, {"x", "v"}, {"output_shape", IntList{2, 4}}});
  // A relu computes this weight, so the pass refuses it for not being a constant, although fc3 is
  // its only reader.
  linear("fc3", "computed");
  // A weight that is a model output as well: the output delivers it as the model holds it.
  constant("shown", f32({1, 2, 3, 4, 5, 6, 7, 8}, Shape{2, 4}));
  linear("fc4", "shown");
  outputs_ = {"fc1", "fc2", "fc3", "fc4", "shown"};
  ConsoleCapture console;
  run(&K::linear_to_dense_optimization);
  EXPECT_EQ(console.text(), "");
  // One warning per layer in node order. Refusing fc1 leaves its edge in place, so "w" still has
  // two readers when fc2 is reached.
  EXPECT_EQ(console.warnings_text(), linear_warning("fc1", "w") + linear_warning("fc2", "w") +
                                         linear_warning("fc3", "computed") + linear_warning("fc4", "shown"));
  for (const char* n : {"fc1", "fc2", "fc3", "fc4"}) EXPECT_EQ(op(n), "linear");
  for (const char* w : {"w", "shown"}) {
    EXPECT_EQ(tensor(w).shape(), (Shape{2, 4}));
    EXPECT_EQ(shape(w), (IntList{2, 4}));
  }
}

TEST_F(LinearToDense, QuantisedWeightKeepsItsParametersAndFollowsPerChannelAxis) {
  struct Case {
    std::vector<float> scales;
    std::int64_t axis_before, axis_after;
  };
  // A single scale is not per-channel, so its axis stays 0. Two scales on axis 0 of the [2, 3]
  // weight move to axis 1, and three on axis 1 move to axis 0.
  const Case cases[] = {{{0.5f}, 0, 0}, {{0.5f, 0.25f}, 0, 1}, {{0.5f, 0.25f, 0.1f}, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scales.size());
    reset();
    external("a", {1, 3});
    const NdArray w = NdArray::from_ints(dtypes::int8, {1, 2, 3, 4, 5, 6}, Shape{2, 3});
    constant("w", w, {},
             {{"datatype", dtypes::int8},
              {"quant_scale", f32(c.scales)},
              {"zero_point", NdArray::zeros(dtypes::int64, {static_cast<std::int64_t>(c.scales.size())})},
              {"quant_axis", c.axis_before}});
    linear("fc", "w");
    run(&K::linear_to_dense_optimization);
    EXPECT_EQ(tensor("w").dtype(), dtypes::int8);
    // The stored integers are reordered, not rescaled: rows {1, 2, 3} and {4, 5, 6} become {1, 4},
    // {2, 5}, {3, 6}.
    EXPECT_EQ(tensor("w").to_ints(), (std::vector<std::int64_t>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(at("w").at("datatype").as_dtype(), dtypes::int8);
    EXPECT_EQ(at("w").at("quant_scale").as_array().to_doubles().size(), c.scales.size());
    EXPECT_EQ(at("w").at("quant_axis").as_int(), c.axis_after);
  }
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
