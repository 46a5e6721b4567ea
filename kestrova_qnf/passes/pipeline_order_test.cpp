// The order needs that the pipeline's comments state, each held by a model that comes out
// wrong (other layers, or a failed run) when the two rows trade places. Every case runs the
// real pipeline twice: as listed, and with the two rows swapped (the same list, skip keys and
// conditions; only the two passes trade their slots).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/test_graph_builder.hpp"

namespace kestrova_qnf {
namespace {

using Names = std::vector<std::string>;

struct GraphBuilder : optimizer_test::GraphBuilderBase<GraphBuilder> {};

NdArray f32(std::vector<float> v, std::optional<Shape> shape = {}) {
  return NdArray::from_vector(v, shape);
}

// The driver of the real pipeline, where the rows named `first` and `second` (empty: none)
// run each other's pass.
class SwappingDriver : public GraphPasses {
 public:
  SwappingDriver(GraphBuilder b, Names inputs, Names outputs, std::string first,
                 std::string second)
      : GraphPasses(FromReaderResult{},
                    ReaderResult{std::move(b.graph), std::move(inputs), std::move(outputs), {}, {}},
                    PipelineOptions{}),
        first_(std::move(first)),
        second_(std::move(second)) {
    if (first_.empty()) return;
    const auto& rows = pipeline();
    const auto has_row = [&](const std::string& name) {
      return std::any_of(rows.begin(), rows.end(), [&](const auto& s) { return s.name == name; });
    };
    EXPECT_TRUE(has_row(first_) && has_row(second_)) << first_ << " / " << second_;
  }

 protected:
  void run_step(const PipelineStep& step) override {
    const std::string name = step.name;
    const std::string* other = name == first_ ? &second_ : name == second_ ? &first_ : nullptr;
    if (!other || first_.empty()) return GraphPasses::run_step(step);
    for (const auto& row : pipeline()) {
      if (row.name == *other) return GraphPasses::run_step(row);
    }
  }

 private:
  std::string first_;
  std::string second_;
};

// One model through the pipeline as listed and with two rows swapped.
struct Runs {
  std::unique_ptr<SwappingDriver> listed;
  std::unique_ptr<SwappingDriver> swapped;
};

template <class Build>
Runs run_both(Build build, const Names& inputs, const Names& outputs, const std::string& first,
              const std::string& second) {
  Runs r{std::make_unique<SwappingDriver>(build(), inputs, outputs, "", ""),
         std::make_unique<SwappingDriver>(build(), inputs, outputs, first, second)};
  r.listed->optimize();
  return r;
}

// The ops of the layers left (constants aside), in node order.
Names layer_ops(const GraphPasses& d) {
  Names ops;
  for (const auto& name : d.kx_nx_graph.nodes()) {
    const Record& n = d.kx_nx_graph.node(name);
    if (!op_is(n, "constant")) ops.push_back(n.at("op").as_text());
  }
  return ops;
}

// matmul_batchnorm_folding before matmul_add: the matmul that meets its normalisation first
// becomes one dense layer with the normalisation's shift as its bias. The other way round,
// the matmul is a dense layer before the fold looks for a matmul, and the normalisation is
// left to batchnorm_removal as a mul and an add between reshapes.
TEST(PipelineOrder, MatmulBatchNormFoldsBeforeTheMatmulBecomesADenseLayer) {
  const auto build = [] {
    GraphBuilder g;
    g.input("a", {1, 2}).constant("B", f32({1, 2, 3, 4}, Shape{2, 2}));
    g.node("fc", Record{{"op", "matmul"}, {"A", "a"}, {"B", "B"}, {"transposeA", false},
                        {"transposeB", false}, {"output_shape", IntList{1, 2}}});
    g.node("r1", Record{{"op", "reshape"}, {"input", "fc"}, {"shape", IntList{1, 1, 1, 2}},
                        {"output_shape", IntList{1, 1, 1, 2}}});
    // Channel 0: d = 4 / sqrt(3 + 1) = 2, shift 5 - 1 * 2 = 3; channel 1: identity.
    for (const auto& [key, v] : std::vector<std::pair<std::string, std::vector<float>>>{
             {"mean", {1, 0}}, {"var", {3, 0}}, {"scale", {4, 1}}, {"offset", {5, 0}}}) {
      g.constant("bn_" + key, f32(v));
    }
    g.constant("bn_eps", f32({1}));
    g.node("bn", Record{{"op", "batch_normalization"}, {"input", "r1"}, {"mean", "bn_mean"},
                        {"variance", "bn_var"}, {"scale", "bn_scale"}, {"offset", "bn_offset"},
                        {"epsilon", "bn_eps"}, {"output_shape", IntList{1, 1, 1, 2}}});
    return g.node("y", Record{{"op", "reshape"}, {"input", "bn"}, {"shape", IntList{1, 2}},
                              {"output_shape", IntList{1, 2}}});
  };
  auto r = run_both(build, {"a"}, {"y"}, "matmul_batchnorm_folding_optimization",
                    "matmul_add_optimization");
  EXPECT_EQ(layer_ops(*r.listed), (Names{"external", "dense"}));
  const Record& dense = r.listed->kx_nx_graph.node("y");
  EXPECT_EQ(dense.at("op").as_text(), "dense");
  EXPECT_EQ(r.listed->tensor_dict.at(dense.at("bias").as_text()).to_doubles(),
            (std::vector<double>{3, 0}));

  r.swapped->optimize();
  EXPECT_EQ(layer_ops(*r.swapped), (Names{"external", "dense", "reshape", "mul", "reshape", "add"}));
}

// scale_zero_to_list before conv_add_zero_bias: a quantised conv without a bias gets one whose
// scale is the product of the input's and the filter's scale arrays; a scale still held as a
// plain number is no array to multiply, and the run fails.
TEST(PipelineOrder, ZeroBiasOfAQuantisedConvReadsScaleArrays) {
  const auto build = [] {
    GraphBuilder g;
    g.node("x", Record{{"op", "external"}, {"datatype", dtypes::int8}, {"quant_scale", 0.5},
                       {"zero_point", 1}, {"output_shape", IntList{1, 2, 2, 1}}});
    g.constant("w", NdArray::from_vector(std::vector<std::int8_t>{3, -2}, Shape{1, 1, 1, 2}),
               {{"datatype", dtypes::int8}, {"quant_scale", DoubleList{0.25, 0.125}},
                {"zero_point", IntList{0, 0}}, {"quant_axis", 3}});
    return g.node("y", Record{{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", 1},
                              {"stride", IntList{1, 1, 1, 1}}, {"dilation", IntList{1, 1, 1, 1}},
                              {"head", IntList{0, 0, 0, 0}}, {"tail", IntList{0, 0, 0, 0}},
                              {"activation", "linear"}, {"format", "nhwc"},
                              {"datatype", dtypes::int8}, {"quant_scale", 0.0625},
                              {"zero_point", -3}, {"output_shape", IntList{1, 2, 2, 2}}});
  };
  auto r = run_both(build, {"x"}, {"y"}, "scale_zero_to_list", "conv_add_zero_bias");
  const Record& conv = r.listed->kx_nx_graph.node("y");
  const Record& bias = r.listed->kx_nx_graph.node(conv.at("bias").as_text());
  EXPECT_EQ(bias.at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.125, 0.0625}));
  EXPECT_EQ(r.listed->tensor_dict.at(conv.at("bias").as_text()).to_doubles(),
            (std::vector<double>{0, 0}));

  EXPECT_THROW(r.swapped->optimize(), TypeError);
}

// prelu_to_relu before relu6: a prelu with zero slopes under min(·, 6) is a relu6 only once it
// is a relu when relu6_optimization looks for one; the other way round, a relu and a min stay.
TEST(PipelineOrder, ZeroSlopePreluUnderAMinOfSixBecomesARelu6) {
  const auto build = [] {
    GraphBuilder g;
    g.input("x", {1, 2, 2, 2}).constant("slopes", f32({0, 0}));
    g.node("p", Record{{"op", "prelu"}, {"x", "x"}, {"scales", "slopes"},
                       {"output_shape", IntList{1, 2, 2, 2}}});
    g.constant("six", f32({6}));
    return g.node("y", Record{{"op", "min"}, {"x", "p"}, {"y", "six"},
                              {"output_shape", IntList{1, 2, 2, 2}}});
  };
  auto r = run_both(build, {"x"}, {"y"}, "prelu_to_relu_optimization", "relu6_optimization");
  EXPECT_EQ(layer_ops(*r.listed), (Names{"external", "relu6"}));
  EXPECT_EQ(r.listed->kx_nx_graph.node("y").at("op").as_text(), "relu6");

  r.swapped->optimize();
  EXPECT_EQ(layer_ops(*r.swapped), (Names{"external", "relu", "min"}));
}

// replace_transpose_reshape before remove_additional_reshape: a transpose that keeps the
// memory order between two reshapes is a reshape by the time the merging runs, and the three
// become one; the other way round, the merging finds a transpose and three reshapes stay.
TEST(PipelineOrder, ReshapeTransposeReshapeBecomesOneReshape) {
  const auto build = [] {
    GraphBuilder g;
    g.input("x", {1, 2, 3});
    g.node("r0", Record{{"op", "reshape"}, {"input", "x"}, {"shape", IntList{1, 6}},
                        {"output_shape", IntList{1, 6}}});
    g.node("t", Record{{"op", "transpose"}, {"input", "r0"}, {"axes", IntList{1, 0}},
                       {"output_shape", IntList{6, 1}}});
    return g.node("y", Record{{"op", "reshape"}, {"input", "t"}, {"shape", IntList{3, 2}},
                              {"output_shape", IntList{3, 2}}});
  };
  auto r = run_both(build, {"x"}, {"y"}, "replace_transpose_reshape_optimization",
                    "remove_additional_reshape_optimization");
  EXPECT_EQ(layer_ops(*r.listed), (Names{"external", "reshape"}));
  EXPECT_EQ(r.listed->kx_nx_graph.node("y").at("input").as_text(), "x");

  r.swapped->optimize();
  EXPECT_EQ(layer_ops(*r.swapped), (Names{"external", "reshape", "reshape", "reshape"}));
}

}  // namespace
}  // namespace kestrova_qnf
