// linear to dense, mean_reduce to avg_pool, and constant squishing.

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"
#include <fmt/format.h>

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

// Expected once for each linear that is skipped, and compared as exact text.
const char* const kLinearWarning =
    "WARNING: Currently unable to modify linear to dense for filters that are shared or are not "
    "constants.\n";

// ---- linear to dense ----

class LinearToDense : public SimplifyTest {
 protected:
  // The node reads its input from "a", which each test declares itself. The output shape is [1,
  // 10] whatever the size of the weight.
  void linear(const std::string& name, const std::string& weight) {
    node(name, {{"op", "linear"}, {"A", "a"}, {"B", weight}, {"output_shape", IntList{1, 10}}});
  }
};

TEST_F(LinearToDense, OwnConstantWeightIsStoredTransposed) {
  std::vector<float> w(640);
  // Each element holds its own flat index, so a misplaced element shows up as a wrong value.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i);
  external("a", {1, 64});
  constant("w", f32(w, Shape{10, 64}));
  linear("fc", "w");
  ConsoleCapture console;
  run(&K::linear_to_dense_optimization);
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(op("fc"), "dense");
  EXPECT_EQ(shape("fc"), (IntList{1, 10}));
  // The record's output_shape and the stored array both describe the weight and have to change
  // together.
  EXPECT_EQ(shape("w"), (IntList{64, 10}));
  const NdArray& t = tensor("w");
  ASSERT_EQ(t.shape(), (Shape{64, 10}));
  for (std::int64_t i : {0, 5, 63}) {
    // Element [i, j] of the transposed weight is element [j, i] of the old one. For i = 5 and j =
    // 3, position 53 must hold 3 * 64 + 5 = 197.
    for (std::int64_t j : {0, 3, 9}) EXPECT_EQ(t.get_double(i * 10 + j), w[j * 64 + i]);
  }
}

// Transposing w for fc1 would also change what fc2 reads, and the output of a relu has no stored
// array to transpose. All three nodes are therefore left alone, with one warning each, and w keeps
// its layout in both the record and the array.
TEST_F(LinearToDense, SharedOrComputedWeightsWarnAndStay) {
  external("a", {1, 4});
  constant("w", f32({1, 2, 3, 4, 5, 6, 7, 8}, Shape{2, 4}));
  linear("fc1", "w");
  linear("fc2", "w");
  external("v", {2, 4});
  node("computed", {{"op", "relu"}, {"x", "v"}, {"output_shape", IntList{2, 4}}});
  linear("fc3", "computed");
  ConsoleCapture console;
  run(&K::linear_to_dense_optimization);
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(console.warnings_text(), std::string(kLinearWarning) + kLinearWarning + kLinearWarning);
  for (const char* n : {"fc1", "fc2", "fc3"}) EXPECT_EQ(op(n), "linear");
  EXPECT_EQ(tensor("w").shape(), (Shape{2, 4}));
  EXPECT_EQ(shape("w"), (IntList{2, 4}));
}

TEST_F(LinearToDense, QuantisedWeightKeepsItsParametersAndFollowsPerChannelAxis) {
  struct Case {
    std::vector<float> scales;
    std::int64_t axis_before, axis_after;
  };
  // Two scales run along axis 0 of the [2, 3] weight, which becomes axis 1 after the transpose;
  // three scales move from axis 1 to axis 0. A single scale covers the whole tensor, so its axis
  // stays as it was.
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
    // The rows {1, 2, 3} and {4, 5, 6} are now read by column. The stored integers move without
    // being rescaled.
    EXPECT_EQ(tensor("w").to_ints(), (std::vector<std::int64_t>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(at("w").at("datatype").as_dtype(), dtypes::int8);
    EXPECT_EQ(at("w").at("quant_scale").as_array().to_doubles().size(), c.scales.size());
    EXPECT_EQ(at("w").at("quant_axis").as_int(), c.axis_after);
  }
}

// ---- mean_reduce to avg_pool ----

class MeanToAvgPool : public SimplifyTest {
 protected:
  // By default this is the mean over the two 7 x 7 axes of a [1, 7, 7, 256] input with those axes
  // dropped, which is the form the pass rewrites.
  void mean(const IntList& out_shape = {1, 256}, const IntList& axes = {1, 2}) {
    external("t", {1, 7, 7, 256});
    node("gap", {{"op", "mean_reduce"},
                 {"input", "t"},
                 {"axes", axes},
                 {"keep_dims", false},
                 {"output_shape", out_shape}});
  }
  // The mean is read under the key A, so the rewrite has to rename that operand as well as move
  // the edge.
  void consumer(const std::string& name) {
    node(name, {{"op", "dense"}, {"A", "gap"}, {"output_shape", IntList{1, 10}}});
  }
};

TEST_F(MeanToAvgPool, SpatialMeanBecomesPoolAndReshape) {
  mean();
  for (const char* c : {"fc1", "fc2", "fc3"}) consumer(c);
  run(&K::mean_reduce_to_avg_pool_optimization);
  EXPECT_EQ(op("gap"), "avg_pool");
  EXPECT_FALSE(at("gap").contains("axes"));
  // The window covers the whole 7 x 7 plane, so each channel yields one average, the same as the
  // mean.
  EXPECT_EQ(at("gap").at("size").to_int_list(), (IntList{1, 7, 7, 1}));
  EXPECT_EQ(at("gap").at("stride").to_int_list(), (IntList{1, 1, 1, 1}));
  EXPECT_EQ(at("gap").at("dilation").to_int_list(), (IntList{1, 1, 1, 1}));
  // A pool keeps its four axes, so the node's shape grows from [1, 256] to [1, 1, 1, 256]. The
  // reshape below restores the two-axis shape that the consumers expect.
  EXPECT_EQ(shape("gap"), (IntList{1, 1, 1, 256}));
  EXPECT_FALSE(at("gap").contains("head"));
  EXPECT_TRUE(at("gap").contains("keep_dims"));

  const std::string r = "gap_ks_avg_reshape";
  EXPECT_EQ(at(r), (Record{{"op", "reshape"}, {"input", "gap"}, {"output_shape", IntList{1, 256}}}));
  // The reshape is appended to the node list, after the consumers that read it, so insertion order
  // is not data order once the pass has run.
  EXPECT_EQ(g().nodes().back(), r);
  EXPECT_EQ(g().out_edges("gap"), (Edges{{"gap", r}}));
  EXPECT_EQ(g().out_edges(r), (Edges{{r, "fc1"}, {r, "fc2"}, {r, "fc3"}}));
  for (const char* c : {"fc1", "fc2", "fc3"}) EXPECT_EQ(at(c).at("A").as_text(), r);
}

// A reshape only relabels the values, so the integers it passes on need the same scale, zero point
// and axis as those of the pool.
TEST_F(MeanToAvgPool, QuantisedPoolPassesItsParametersToTheReshape) {
  mean();
  consumer("fc");
  const NdArray scale = f32({0.1f});
  const NdArray zero = NdArray::from_ints(dtypes::int64, {3});
  for (auto& [k, v] : Record{{"datatype", dtypes::int8}, {"quant_scale", scale},
                             {"zero_point", zero}, {"quant_axis", 0}}) {
    graph_.node("gap").set(k, v);
  }
  run(&K::mean_reduce_to_avg_pool_optimization);
  const Record& r = at("gap_ks_avg_reshape");
  EXPECT_EQ(r.at("datatype").as_dtype(), dtypes::int8);
  EXPECT_EQ(r.at("quant_scale"), Value(scale));
  EXPECT_EQ(r.at("zero_point"), Value(zero));
  EXPECT_EQ(r.at("quant_axis").as_int(), 0);
}

// A mean that nothing reads is left as it is, since there is no consumer that could be pointed at
// a reshape.
TEST_F(MeanToAvgPool, MeanWithoutConsumersWarns) {
  mean();
  ConsoleCapture console;
  run(&K::mean_reduce_to_avg_pool_optimization);
  EXPECT_EQ(console.text(), "");
  // The run of 21 spaces inside the message is part of the expected text.
  EXPECT_EQ(console.warnings_text(),
            "WARNING: Unable to change mean_reduce to avg_pool" + std::string(21, ' ') +
                "for an output layer.\n");
  EXPECT_EQ(op("gap"), "mean_reduce");
  EXPECT_FALSE(has("gap_ks_avg_reshape"));
}

TEST_F(MeanToAvgPool, OtherMeansAreLeftAloneSilently) {
  struct Case {
    IntList out_shape, axes;
  };
  // Each case departs from the match in one way: the axes in the order [2, 1], a third reduced
  // axis, or an output shape that still holds the two reduced axes.
  const Case cases[] = {{{1, 256}, {2, 1}}, {{1, 256}, {1, 2, 3}}, {{1, 1, 1, 256}, {1, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.axes));
    reset();
    mean(c.out_shape, c.axes);
    ConsoleCapture console;
    run(&K::mean_reduce_to_avg_pool_optimization);
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(op("gap"), "mean_reduce");
  }
}

// The name the reshape would take already belongs to an external. The pass has to pick a free
// name, and the consumer has to read that one.
TEST_F(MeanToAvgPool, TakenReshapeNameIsNotReused) {
  mean();
  consumer("fc");
  external("gap_ks_avg_reshape", {3});
  run(&K::mean_reduce_to_avg_pool_optimization);
  EXPECT_EQ(op("gap_ks_avg_reshape"), "external");
  EXPECT_EQ(op("gap_ks_avg_reshape_1"), "reshape");
  EXPECT_EQ(at("fc").at("A").as_text(), "gap_ks_avg_reshape_1");
}

// ---- constant squishing ----

class SquishConstants : public SimplifyTest {};

TEST_F(SquishConstants, ConstantsReadOnlyByElementwiseOpsBecomeOneDimensional) {
  struct Case {
    Shape shape;
    std::vector<const char*> consumers;
    std::optional<IntList> squished;  // nullopt: unchanged
  };
  // A constant is flattened when at most one axis is longer than 1 and every reader is
  // elementwise; having no reader also passes. Shapes [] and [1, 1] become [1]. The shape [2, 32]
  // has two longer axes and stays, and one relu among the readers is enough to keep [1, 1, 1, 64].
  const Case cases[] = {
      {{1, 1, 1, 64}, {"add", "mul"}, IntList{64}},
      {{1, 1}, {"sub"}, IntList{1}},
      {{}, {"div"}, IntList{1}},
      {{1, 1, 1, 64}, {}, IntList{64}},
      {{64}, {"add"}, std::nullopt},
      {{1}, {"add"}, std::nullopt},
      {{2, 32}, {"add"}, std::nullopt},
      {{1, 1, 1, 64}, {"add", "relu"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    reset();
    std::vector<float> values(static_cast<std::size_t>(checked_numel(c.shape)));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    constant("c", f32(values, c.shape));
    external("t", IntList(c.shape));
    int i = 0;
    for (const char* op : c.consumers) {
      node(fmt::format("n{}", i++), {{"op", op}, {"x", "t"}, {"y", "c"}, {"output_shape", IntList(c.shape)}});
    }
    run(&K::squish_constants_optimization);
    const IntList expected = c.squished ? *c.squished : IntList(c.shape);
    EXPECT_EQ(shape("c"), expected);
    EXPECT_EQ(tensor("c").shape(), Shape(expected));
    // Flattening changes the shape only: the values keep their order.
    EXPECT_EQ(tensor("c").to_doubles(), std::vector<double>(values.begin(), values.end()));
  }
}

// f is read by a conv and by an add. The add alone would allow flattening, but the conv needs the
// four-axis filter, so one such reader decides.
TEST_F(SquishConstants, ConvFiltersAndBiasesStay) {
  external("t", {1, 4, 4, 8});
  constant("f", f32(std::vector<float>(8), Shape{1, 1, 1, 8}));
  constant("b", f32(std::vector<float>(8), Shape{1, 1, 1, 8}));
  node("conv", {{"op", "conv"}, {"input", "t"}, {"filter", "f"}, {"bias", "b"}, {"output_shape", IntList{1, 4, 4, 8}}});
  node("add", {{"op", "add"}, {"x", "conv"}, {"y", "f"}, {"output_shape", IntList{1, 4, 4, 8}}});
  run(&K::squish_constants_optimization);
  EXPECT_EQ(shape("f"), (IntList{1, 1, 1, 8}));
  EXPECT_EQ(shape("b"), (IntList{1, 1, 1, 8}));
}

// Flattening [1, 1, 1, 3] to [3] turns axis 3 into axis 0, and the three scales of c have to
// follow. The single scale of d applies to every value, so its axis is left at 3.
TEST_F(SquishConstants, PerChannelAxisFollowsTheValues) {
  constant("c", NdArray::from_ints(dtypes::int8, {1, 2, 3}, Shape{1, 1, 1, 3}), {},
           {{"quant_scale", f32({0.1f, 0.2f, 0.3f})}, {"quant_axis", 3}});
  constant("d", NdArray::from_ints(dtypes::int8, {1, 2, 3}, Shape{1, 1, 1, 3}), {},
           {{"quant_scale", f32({0.1f})}, {"quant_axis", 3}});
  run(&K::squish_constants_optimization);
  EXPECT_EQ(at("c").at("quant_axis").as_int(), 0);
  EXPECT_EQ(at("d").at("quant_axis").as_int(), 3);
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
