#include <gtest/gtest.h>

#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

// Channel 0: scale 4, variance 3, epsilon 1, mean 1, offset 5 -> s = 2, d = 2, shift 3.
// Channel 1: scale 1, variance 0, mean 0, offset 0 -> d = 1, shift 0.
struct ConvBn {
  NdArray filter = iota_f32({1, 1, 1, 2});  // [0, 1]
  std::int64_t groups = 1;
  NdArray bias = f32({1, 0});
  IntList out_shape = {1, 8, 8, 2};
  Record conv_extra = {};

  GraphBuilder build() const {
    GraphBuilder g;
    g.input("in").constant("w", filter).constant("b", bias);
    g.conv("conv", "in", "w", "b", out_shape, groups, conv_extra);
    g.batch_norm("bn", "conv", {1, 0}, {3, 0}, {4, 1}, {5, 0}, 1.0f);
    return g.unary("relu", "relu", "bn");
  }
};

const Names kBnConstants = {"bn_mean", "bn_var", "bn_scale", "bn_offset", "bn_eps"};

TEST(ConvBatchNorm, FoldsFactorIntoFilterAndShiftIntoBias) {
  ConvBn c;
  c.filter = f32({3, 5, 7, 9}, Shape{1, 1, 2, 2});
  auto d = make_driver(c.build());
  d->conv_batchnorm_folding_optimization();
  // Output channel 0 doubled (variance 3 + epsilon 1), channel 1 scaled by 1/sqrt(1).
  EXPECT_EQ(values(*d, "w"), (std::vector<double>{6, 5, 14, 9}));
  EXPECT_EQ(values(*d, "b"), (std::vector<double>{5, 0}));
  EXPECT_EQ(d->tensor_dict.at("w").dtype(), dtypes::float32);
  EXPECT_FALSE(has(*d, "bn"));
  for (const auto& name : kBnConstants) EXPECT_FALSE(has(*d, name)) << name;
  EXPECT_EQ(out_nodes(*d, "conv"), Names{"relu"});
  EXPECT_EQ(rec(*d, "relu").at("x").as_text(), "conv");
  EXPECT_EQ(d->relabeled_names.at("bn"), "conv");
}

TEST(ConvBatchNorm, ZeroBiasTakesTheShift) {
  ConvBn c;
  c.bias = f32({0, 0});
  auto d = make_driver(c.build());
  d->conv_batchnorm_folding_optimization();
  EXPECT_EQ(values(*d, "b"), (std::vector<double>{3, 0}));
}

TEST(ConvBatchNorm, IdentityNormalisationOnlyAddsTheOffset) {
  GraphBuilder g;
  g.input("in").constant("w", iota_f32({1, 1, 1, 2})).constant("b", f32({1, 1}));
  g.conv("conv", "in", "w", "b", {1, 8, 8, 2});
  g.batch_norm("bn", "conv", {0, 0}, {1, 1}, {1, 1}, {0.5f, -2}, 0.0f);
  auto d = make_driver(std::move(g));
  d->conv_batchnorm_folding_optimization();
  EXPECT_EQ(values(*d, "w"), (std::vector<double>{0, 1}));
  EXPECT_EQ(values(*d, "b"), (std::vector<double>{1.5, -1}));
}

TEST(ConvBatchNorm, DepthwiseAndOneValueParameters) {
  ConvBn depthwise;
  depthwise.filter = f32({3, 5}, Shape{1, 1, 2, 1});
  depthwise.groups = 2;
  auto d = make_driver(depthwise.build());
  d->conv_batchnorm_folding_optimization();
  EXPECT_EQ(values(*d, "w"), (std::vector<double>{6, 5}));

  // One value per parameter stands for every channel.
  GraphBuilder g;
  g.input("in").constant("w", f32({3, 5}, Shape{1, 1, 1, 2})).constant("b", f32({0, 1}));
  g.conv("conv", "in", "w", "b", {1, 8, 8, 2});
  g.batch_norm("bn", "conv", {1}, {3}, {4}, {5}, 1.0f);
  d = make_driver(std::move(g));
  d->conv_batchnorm_folding_optimization();
  EXPECT_EQ(values(*d, "w"), (std::vector<double>{6, 10}));
  EXPECT_EQ(values(*d, "b"), (std::vector<double>{3, 5}));
}

TEST(ConvBatchNorm, ParameterConstantThatAnotherNodeReadsStays) {
  GraphBuilder g = ConvBn{}.build();
  g.binary("other", "add", "in", "bn_eps");
  auto d = make_driver(std::move(g));
  d->conv_batchnorm_folding_optimization();
  EXPECT_FALSE(has(*d, "bn"));
  EXPECT_TRUE(has(*d, "bn_eps"));
  EXPECT_FALSE(has(*d, "bn_mean"));
  EXPECT_EQ(out_nodes(*d, "bn_eps"), Names{"other"});
}

TEST(ConvBatchNorm, LeavesEveryOtherPatternUnchanged) {
  const auto with = [](auto change) { return build_with<ConvBn>(change); };
  std::vector<UnchangedCase> cases;
  cases.push_back({"output not square", with([](ConvBn& c) { c.out_shape = {1, 8, 6, 2}; }), {}});
  cases.push_back({"int8 conv",
                   with([](ConvBn& c) {
                     c.conv_extra = {{"datatype", dtypes::int8}};
                   }),
                   {}});
  cases.push_back({"conv is a model output", ConvBn{}.build(), {"conv"}});
  {
    GraphBuilder g = ConvBn{}.build();
    g.unary("second", "relu", "conv");
    cases.push_back({"two consumers", std::move(g), {}});
  }
  {
    GraphBuilder g = ConvBn{}.build();
    g.conv("conv2", "in", "w", 0.0);
    cases.push_back({"filter shared with another conv", std::move(g), {}});
  }
  {
    GraphBuilder g = ConvBn{}.build();
    g.constant("w2", iota_f32({1, 1, 1, 2})).conv("conv2", "in", "w2", "b");
    cases.push_back({"bias shared with another conv", std::move(g), {}});
  }
  {
    GraphBuilder g;
    g.input("in").constant("w", iota_f32({1, 1, 1, 3})).constant("b", f32({0, 0, 0}));
    g.conv("conv", "in", "w", "b", {1, 8, 8, 3});
    g.batch_norm("bn", "conv", {1, 0}, {3, 0}, {4, 1}, {5, 0}, 1.0f);
    cases.push_back({"parameters of another channel count", std::move(g), {}});
  }
  // A filter or bias the model computes (a dequantisation of stored integers): no array to
  // fold into.
  for (const bool computed_filter : {true, false}) {
    GraphBuilder g;
    g.input("in").input("stored").unary("dq", "dequant", "stored");
    g.constant("w", iota_f32({1, 1, 1, 2})).constant("b", f32({1, 0}));
    g.conv("conv", "in", computed_filter ? "dq" : "w", computed_filter ? "b" : "dq", {1, 8, 8, 2});
    g.batch_norm("bn", "conv", {1, 0}, {3, 0}, {4, 1}, {5, 0}, 1.0f);
    cases.push_back({computed_filter ? "computed filter" : "computed bias", std::move(g), {}});
  }
  // A normalisation operand the model computes (an NNEF mean read from a model input): no array
  // to fold, checked before any is read.
  for (const char* key : {"mean", "variance", "scale", "offset", "epsilon"}) {
    GraphBuilder g = ConvBn{}.build();
    g.computed_operand("bn", key, "computed", {2});
    cases.push_back({std::string("computed ") + key, std::move(g), {}});
  }
  expect_unchanged(cases, &GraphPasses::conv_batchnorm_folding_optimization);
}

TEST(ConvBatchNorm, NormalisationThatIsAModelOutputHandsItsNameToTheConv) {
  GraphBuilder g = ConvBn{}.build();
  g.node("cat", Record{{"op", "concat"}, {"values", TextList{"in", "bn"}}});
  auto d = make_driver(std::move(g), {"bn"});
  d->conv_batchnorm_folding_optimization();
  EXPECT_FALSE(has(*d, "conv"));
  EXPECT_EQ(rec(*d, "bn").at("op").as_text(), "conv");
  EXPECT_EQ(d->orig_outputs, Names{"bn"});
  EXPECT_EQ(d->relabeled_names.at("bn"), "conv");
  EXPECT_EQ(out_nodes(*d, "bn"), (Names{"relu", "cat"}));
  EXPECT_EQ(rec(*d, "cat").at("values").to_text_list(), (TextList{"in", "bn"}));
  EXPECT_EQ(rec(*d, "relu").at("x").as_text(), "bn");
}

TEST(ConvBatchNorm, FoldsOnlyTheFirstOfTwoNormalisationsInARow) {
  GraphBuilder g;
  g.input("in").constant("w", iota_f32({1, 1, 1, 2})).constant("b", f32({0, 0}));
  g.conv("conv", "in", "w", "b", {1, 8, 8, 2});
  g.batch_norm("bn", "conv", {0, 0}, {1, 1}, {2, 2}, {0, 0}, 0.0f);
  g.batch_norm("bn2", "bn", {0, 0}, {1, 1}, {3, 3}, {0, 0}, 0.0f);
  auto d = make_driver(std::move(g));
  d->conv_batchnorm_folding_optimization();
  EXPECT_EQ(values(*d, "w"), (std::vector<double>{0, 2}));
  EXPECT_EQ(rec(*d, "bn2").at("input").as_text(), "conv");
  EXPECT_TRUE(has(*d, "bn2"));
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
