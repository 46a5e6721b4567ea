#include <gtest/gtest.h>

#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"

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
      Record{
          {"op", "matmul"}, {"A", "a"}, {"B", "B"}, {"transposeA", false}, {"transposeB", false}});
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
                       {"transposeB", false}});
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

}  // namespace
}  // namespace kestrova_qnf::fusion_test
