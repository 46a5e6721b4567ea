#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"
#include "kestrova_qnf/passes/pass_values_test_support.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

// a, B [2, 2] -> fc -> r1 -> bn -> r2 -> tail. Channel 0: scale 4, variance 3, epsilon 1,
// mean 1, offset 5 (d = 2, shift 3); channel 1: scale 1, variance 0, mean 0, offset 0.
struct Chain {
  bool transpose_b = false;
  Record b_extra = {};
  const char* last_op = "reshape";

  GraphBuilder build() const {
    GraphBuilder g;
    g.input("a", {1, 2}).constant("B", f32({1, 2, 3, 4}, Shape{2, 2}), b_extra);
    g.node("fc", Record{{"op", "matmul"},
                        {"A", "a"},
                        {"B", "B"},
                        {"transposeA", false},
                        {"transposeB", transpose_b},
                        {"output_shape", IntList{1, 2}}});
    g.node("r1", Record{{"op", "reshape"}, {"input", "fc"}, {"shape", IntList{1, 1, 1, 2}}});
    g.batch_norm("bn", "r1", {1, 0}, {3, 0}, {4, 1}, {5, 0}, 1.0f);
    g.node("r2", Record{{"op", last_op},
                        {"input", "bn"},
                        {"shape", IntList{1, 2}},
                        {"output_shape", IntList{1, 2}},
                        {"datatype", dtypes::float32}});
    return g.unary("tail", "neg", "r2");
  }
};

const Names kRemoved = {"r1", "bn", "bn_mean", "bn_var", "bn_scale", "bn_offset", "bn_eps"};

TEST(MatmulBatchNorm, ChainBecomesMatmulAndAdd) {
  auto d = make_driver(Chain{}.build(), {"r2"});
  d->matmul_batchnorm_folding_optimization();
  for (const auto& name : kRemoved) EXPECT_FALSE(has(*d, name)) << name;
  // Column 0 of B doubled.
  EXPECT_EQ(values(*d, "B"), (std::vector<double>{2, 2, 6, 4}));
  EXPECT_EQ(d->tensor_dict.at("B").shape(), (Shape{2, 2}));
  EXPECT_EQ(values(*d, "fc_bias"), (std::vector<double>{3, 0}));
  const Record& bias = rec(*d, "fc_bias");
  EXPECT_EQ(bias.at("op").as_text(), "constant");
  EXPECT_EQ(bias.at("shape").to_int_list(), IntList{2});
  EXPECT_EQ(bias.at("output_shape").to_int_list(), IntList{2});
  EXPECT_EQ(bias.size(), 3u);

  const Record& add = rec(*d, "r2");
  EXPECT_EQ(add.at("op").as_text(), "add");
  EXPECT_EQ(add.at("x").as_text(), "fc");
  EXPECT_EQ(add.at("y").as_text(), "fc_bias");
  EXPECT_FALSE(add.contains("shape"));
  EXPECT_FALSE(add.contains("input"));
  EXPECT_EQ(add.at("output_shape").to_int_list(), (IntList{1, 2}));
  EXPECT_EQ(add.at("datatype").as_dtype(), dtypes::float32);
  EXPECT_EQ(out_nodes(*d, "fc"), Names{"r2"});
  EXPECT_EQ(in_nodes(*d, "r2"), (Names{"fc", "fc_bias"}));
  EXPECT_EQ(out_nodes(*d, "r2"), Names{"tail"});
  EXPECT_EQ(rec(*d, "tail").at("x").as_text(), "r2");
  EXPECT_EQ(d->orig_outputs, Names{"r2"});
  EXPECT_TRUE(d->relabeled_names.empty());
}

TEST(MatmulBatchNorm, TransposedBScalesItsRows) {
  Chain c;
  c.transpose_b = true;
  auto d = make_driver(c.build());
  d->matmul_batchnorm_folding_optimization();
  // B is held [output channels, inputs]: row 0 doubled.
  EXPECT_EQ(values(*d, "B"), (std::vector<double>{2, 4, 3, 4}));
}

TEST(MatmulBatchNorm, IdentityNormalisationLeavesBAndGivesTheOffset) {
  GraphBuilder g;
  g.input("a", {1, 3}).constant("B", iota_f32({3, 2}));
  g.node(
      "fc",
      Record{{"op", "matmul"}, {"A", "a"}, {"B", "B"}, {"transposeA", false}, {"transposeB", false},
             {"output_shape", IntList{1, 2}}});
  g.node("r1", Record{{"op", "reshape"}, {"input", "fc"}, {"shape", IntList{1, 1, 1, 2}}});
  g.batch_norm("bn", "r1", {0, 0}, {1, 1}, {1, 1}, {0.5f, 7}, 0.0f);
  g.node("r2", Record{{"op", "reshape"}, {"input", "bn"}, {"shape", IntList{1, 2}}});
  auto d = make_driver(std::move(g));
  d->matmul_batchnorm_folding_optimization();
  EXPECT_EQ(values(*d, "B"), (std::vector<double>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(d->tensor_dict.at("B").shape(), (Shape{3, 2}));
  EXPECT_EQ(values(*d, "fc_bias"), (std::vector<double>{0.5, 7}));
}

TEST(MatmulBatchNorm, TwoChainsSharingAnEpsilonBothFold) {
  GraphBuilder g = Chain{}.build();
  g.input("a2", {1, 2}).constant("B2", f32({1, 1, 1, 1}, Shape{2, 2}));
  g.node("fc2", Record{{"op", "matmul"},
                       {"A", "a2"},
                       {"B", "B2"},
                       {"transposeA", false},
                       {"transposeB", false},
                       {"output_shape", IntList{1, 2}}});
  g.node("s1", Record{{"op", "reshape"}, {"input", "fc2"}, {"shape", IntList{1, 1, 1, 2}}});
  g.constant("m2", f32({0, 0})).constant("v2", f32({3, 3})).constant("sc2", f32({2, 2}));
  g.constant("o2", f32({0, 0}));
  g.node("bn2", Record{{"op", "batch_normalization"},
                       {"input", "s1"},
                       {"mean", "m2"},
                       {"variance", "v2"},
                       {"scale", "sc2"},
                       {"offset", "o2"},
                       {"epsilon", "bn_eps"}});
  g.node("s2", Record{{"op", "reshape"}, {"input", "bn2"}, {"shape", IntList{1, 2}}});
  auto d = make_driver(std::move(g));
  d->matmul_batchnorm_folding_optimization();
  EXPECT_EQ(rec(*d, "r2").at("op").as_text(), "add");
  EXPECT_EQ(rec(*d, "s2").at("op").as_text(), "add");
  EXPECT_EQ(values(*d, "B2"), (std::vector<double>{1, 1, 1, 1}));
  EXPECT_FALSE(has(*d, "bn_eps"));
}

TEST(MatmulBatchNorm, LeavesEveryOtherChainUnchanged) {
  std::vector<UnchangedCase> cases;
  for (const char* node : {"fc", "r1", "bn"}) {
    GraphBuilder g = Chain{}.build();
    g.unary("extra", "neg", node);
    cases.push_back({"a second consumer", std::move(g), {}});
  }
  {
    Chain c;
    c.last_op = "add";
    cases.push_back({"no reshape behind the normalisation", c.build(), {}});
  }
  {
    GraphBuilder g;
    g.input("a", {1, 2}).constant("B", iota_f32({2, 2}));
    g.node("fc", Record{{"op", "matmul"},
                        {"A", "a"},
                        {"B", "B"},
                        {"transposeA", false},
                        {"transposeB", false}});
    g.batch_norm("bn", "fc", {1, 0}, {3, 0}, {4, 1}, {5, 0}, 1.0f);
    g.node("r2", Record{{"op", "reshape"}, {"input", "bn"}});
    cases.push_back({"no reshape in front of the normalisation", std::move(g), {}});
  }
  for (const char* output : {"fc", "r1", "bn"}) {
    cases.push_back({"a model output inside the chain", Chain{}.build(), {output}});
  }
  {
    GraphBuilder g = Chain{}.build();
    g.unary("other", "neg", "B");
    cases.push_back({"B shared with another node", std::move(g), {}});
  }
  {
    Chain c;
    c.b_extra = {{"datatype", dtypes::int8}};
    cases.push_back({"quantised B", c.build(), {}});
  }
  expect_unchanged(cases, &GraphPasses::matmul_batchnorm_folding_optimization);
}

// On values: the last reshape becomes the add only when it gives back the matmul's own
// shape (and the first keeps the matmul's columns as the normalisation's channels).
TEST(MatmulBatchNorm, FoldsOnlyWhenTheReshapesGiveBackTheMatmulShape) {
  struct Case {
    const char* what;
    IntList a, first, last;
    bool folds;
  };
  const Case cases[] = {
      {"[2,5]x[5,4] -> [2,4] -> bn -> [1,8]", {2, 5}, {2, 4}, {1, 8}, false},
      {"[2,3,5]x[5,4] -> [6,4] -> bn -> [6,4]", {2, 3, 5}, {6, 4}, {6, 4}, false},
      {"[2,5]x[5,4] -> [8,1] -> bn -> [2,4]", {2, 5}, {8, 1}, {2, 4}, false},
      {"[2,5]x[5,4] -> [2,4] -> bn -> [2,4]", {2, 5}, {2, 4}, {2, 4}, true},
      {"[2,5]x[5,4] -> [1,1,2,4] -> bn -> [2,4]", {2, 5}, {1, 1, 2, 4}, {2, 4}, true},
      {"[2,3,5]x[5,4] -> [6,4] -> bn -> [2,3,4]", {2, 3, 5}, {6, 4}, {2, 3, 4}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IntList mm = c.a;
    mm.back() = 4;
    std::vector<float> w(20), xv;
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 7) * 0.25f - 0.5f;
    for (std::int64_t i = 0; i < checked_numel(Shape(c.a.begin(), c.a.end())); ++i) {
      xv.push_back(static_cast<float>((i * 3) % 5) - 2.0f);
    }
    const int channels = static_cast<int>(c.first.back());
    std::vector<float> mean, var, scale, offset;
    for (int i = 0; i < channels; ++i) {
      mean.push_back(0.5f * static_cast<float>(i) - 1);
      var.push_back(1.0f + static_cast<float>(i));
      scale.push_back(2.0f - static_cast<float>(i));
      offset.push_back(0.25f * static_cast<float>(i));
    }
    GraphBuilder g;
    g.input("a", c.a).constant("B", f32(w, Shape{5, 4}));
    g.node("fc", Record{{"op", "matmul"}, {"A", "a"}, {"B", "B"}, {"transposeA", false},
                        {"transposeB", false}, {"output_shape", mm}});
    g.node("r1", Record{{"op", "reshape"}, {"input", "fc"}, {"output_shape", c.first}});
    g.batch_norm("bn", "r1", mean, var, scale, offset, 0.001f);
    g.graph.node("bn").set("output_shape", c.first);
    g.node("r2", Record{{"op", "reshape"}, {"input", "bn"}, {"output_shape", c.last}});
    g.node("out", Record{{"op", "softmax"}, {"x", "r2"}, {"axes", IntList{static_cast<std::int64_t>(c.last.size()) - 1}}, {"output_shape", c.last}});
    auto d = make_driver(std::move(g), {"out"});
    const std::map<std::string, NdArray> inputs{{"a", f32(xv, Shape(c.a.begin(), c.a.end()))}};
    const NdArray before = pass_values::evaluate(*d, inputs, {"out"}).at("out");
    d->matmul_batchnorm_folding_optimization();
    EXPECT_EQ(has(*d, "bn"), !c.folds);
    testsupport::expect_close(pass_values::evaluate(*d, inputs, {"out"}).at("out"), before, c.what);
  }
}

// The fold reads B (and the normalisation's operands) as arrays only once it knows each is a
// constant: where the model computes one (B a model input, a Pad of one or a dequantisation of
// stored integers; a mean that is a model input), the chain stays as it is and computes what
// it did. A B that was a model input ended in a bare KeyError on its name.
TEST(MatmulBatchNorm, AComputedOperandLeavesTheChainAndItsValues) {
  const NdArray a = f32({0.5f, -1.5f}, Shape{1, 2});
  const NdArray b_values = f32({1, -2, 3, 0.5f}, Shape{2, 2});
  struct Case {
    const char* what;
    std::function<void(GraphBuilder&, std::map<std::string, NdArray>&)> make_b;
    bool computed_mean = false;
  };
  const auto b_input = [&](GraphBuilder& g, std::map<std::string, NdArray>& feeds) {
    g.input("B", {2, 2});
    feeds["B"] = b_values;
  };
  const std::vector<Case> cases = {
      {"B a model input", b_input},
      {"B a Pad of a model input",
       [&](GraphBuilder& g, std::map<std::string, NdArray>& feeds) {
         g.input("b0", {2, 1});
         feeds["b0"] = f32({1, 3}, Shape{2, 1});
         g.node("B", Record{{"op", "pad"}, {"input", "b0"}, {"head", IntList{0, 0}}, {"tail", IntList{0, 1}},
                            {"value", 0.0}, {"output_shape", IntList{2, 2}}});
       }},
      {"B a dequantisation of stored integers",
       [&](GraphBuilder& g, std::map<std::string, NdArray>&) {
         g.constant("bq", NdArray::from_vector(std::vector<std::int8_t>{2, -4, 6, 1}, Shape{2, 2}),
                    {{"datatype", dtypes::int8}, {"quant_scale", f32({0.5f})},
                     {"zero_point", NdArray::from_ints(dtypes::int64, {0})}, {"quant_axis", 0}});
         g.node("B", Record{{"op", "dequant"}, {"x", "bq"}, {"datatype", dtypes::float32},
                            {"output_shape", IntList{2, 2}}});
       }},
      {"the normalisation's mean a model input",
       [&](GraphBuilder& g, std::map<std::string, NdArray>&) { g.constant("B", b_values); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphBuilder g;
    std::map<std::string, NdArray> feeds{{"a", a}};
    g.input("a", {1, 2});
    c.make_b(g, feeds);
    g.node("fc", Record{{"op", "matmul"}, {"A", "a"}, {"B", "B"}, {"transposeA", false},
                        {"transposeB", false}, {"output_shape", IntList{1, 2}}});
    g.node("r1", Record{{"op", "reshape"}, {"input", "fc"}, {"shape", IntList{1, 1, 1, 2}},
                        {"output_shape", IntList{1, 1, 1, 2}}});
    g.batch_norm("bn", "r1", {1, 0}, {3, 0}, {4, 1}, {5, 0}, 1.0f);
    g.graph.node("bn").set("output_shape", IntList{1, 1, 1, 2});
    if (c.computed_mean) {
      g.computed_operand("bn", "mean", "m", {2});
      feeds["m"] = f32({1, 0});
    }
    g.node("r2", Record{{"op", "reshape"}, {"input", "bn"}, {"shape", IntList{1, 2}},
                        {"output_shape", IntList{1, 2}}});
    g.unary("tail", "relu", "r2", {{"output_shape", IntList{1, 2}}});
    auto d = make_driver(std::move(g), {"tail"});
    const NdArray before = pass_values::evaluate(*d, feeds, {"tail"}).at("tail");
    const Snapshot unchanged(*d);
    d->matmul_batchnorm_folding_optimization();
    EXPECT_TRUE(Snapshot(*d) == unchanged);
    testsupport::expect_close(pass_values::evaluate(*d, feeds, {"tail"}).at("tail"), before, c.what);
  }
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
