#include <gtest/gtest.h>

#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

// in -> conv -> bn1 (one channel: scale 2, variance 3, epsilon 1, mean 1, offset 0) -> relu
GraphBuilder conv_bn_relu() {
  GraphBuilder g;
  g.input("in").node("conv", Record{{"op", "conv"}, {"input", "in"}});
  g.batch_norm("bn1", "conv", {1}, {3}, {2}, {0}, 1.0f);
  g.graph.node("bn1").set("datatype", dtypes::float32);
  g.graph.node("bn1").set("format", "nhwc");
  return g.unary("relu", "relu", "bn1");
}

TEST(BatchNormRemoval, BecomesMulAndAdd) {
  auto d = make_driver(conv_bn_relu());
  d->batchnorm_removal_optimization();

  const Record& mul = rec(*d, "bn1");
  EXPECT_EQ(mul.at("op").as_text(), "mul");
  EXPECT_EQ(mul.at("x").as_text(), "conv");
  EXPECT_EQ(mul.at("y").as_text(), "bn1_scale");
  for (const char* key : {"input", "mean", "variance", "scale", "offset", "epsilon"}) {
    EXPECT_FALSE(mul.contains(key)) << key;
  }
  EXPECT_EQ(mul.at("output_shape").to_int_list(), (IntList{1, 8, 8, 4}));
  EXPECT_EQ(mul.at("datatype").as_dtype(), dtypes::float32);
  EXPECT_EQ(mul.at("format").as_text(), "nhwc");

  const Record& add = rec(*d, "bn1_add");
  EXPECT_EQ(add, (Record{{"op", "add"},
                         {"output_shape", IntList{1, 8, 8, 4}},
                         {"x", "bn1"},
                         {"y", "bn1_offset"}}));
  EXPECT_EQ(values(*d, "bn1_scale"), std::vector<double>{1});
  EXPECT_EQ(values(*d, "bn1_offset"), std::vector<double>{-1});

  EXPECT_EQ(rec(*d, "relu").at("x").as_text(), "bn1_add");
  EXPECT_EQ(in_nodes(*d, "relu"), Names{"bn1_add"});
  EXPECT_EQ(out_nodes(*d, "bn1"), Names{"bn1_add"});
  EXPECT_EQ(in_nodes(*d, "bn1"), (Names{"conv", "bn1_scale"}));
  EXPECT_EQ(in_nodes(*d, "bn1_add"), (Names{"bn1", "bn1_offset"}));
  for (const char* gone : {"bn1_mean", "bn1_var", "bn1_eps"}) EXPECT_FALSE(has(*d, gone)) << gone;
  EXPECT_EQ(d->relabeled_names.at("bn1"), "bn1_add");
}

TEST(BatchNormRemoval, ConsumersReadTheAddUnderEveryReference) {
  GraphBuilder g = conv_bn_relu();
  g.node("cat", Record{{"op", "concat"}, {"values", TextList{"bn1", "in", "bn1"}}});
  g.binary("sq", "add", "bn1", "bn1");
  auto d = make_driver(std::move(g));
  d->batchnorm_removal_optimization();
  EXPECT_EQ(rec(*d, "cat").at("values").to_text_list(), (TextList{"bn1_add", "in", "bn1_add"}));
  EXPECT_EQ(in_nodes(*d, "cat"), (Names{"in", "bn1_add"}));
  EXPECT_EQ(rec(*d, "sq").at("x").as_text(), "bn1_add");
  EXPECT_EQ(rec(*d, "sq").at("y").as_text(), "bn1_add");
  EXPECT_EQ(out_nodes(*d, "bn1"), Names{"bn1_add"});
}

TEST(BatchNormRemoval, TwoInARowAndSharedConstants) {
  GraphBuilder g = conv_bn_relu();
  // bn2 reads bn1 and shares bn1's epsilon and mean.
  g.constant("v2", f32({0})).constant("s2", f32({3})).constant("o2", f32({1}));
  g.node("bn2", Record{{"op", "batch_normalization"},
                       {"input", "bn1"},
                       {"mean", "bn1_mean"},
                       {"variance", "v2"},
                       {"scale", "s2"},
                       {"offset", "o2"},
                       {"epsilon", "bn1_eps"},
                       {"output_shape", IntList{1, 8, 8, 4}}});
  g.unary("tail", "neg", "bn2");
  auto d = make_driver(std::move(g));
  d->batchnorm_removal_optimization();
  EXPECT_EQ(rec(*d, "bn2").at("x").as_text(), "bn1_add");
  EXPECT_EQ(in_nodes(*d, "bn2"), (Names{"s2", "bn1_add"}));
  // bn2: d = 3 / sqrt(0 + 1) = 3, shift = 1 - 3 * 1 = -2 (the shared mean read as it was).
  EXPECT_EQ(values(*d, "s2"), std::vector<double>{3});
  EXPECT_EQ(values(*d, "o2"), std::vector<double>{-2});
  EXPECT_EQ(out_nodes(*d, "bn2_add"), Names{"tail"});
  EXPECT_FALSE(has(*d, "bn1_eps"));
  EXPECT_FALSE(has(*d, "bn1_mean"));
}

TEST(BatchNormRemoval, NormalisationWithoutConsumers) {
  GraphBuilder g;
  g.input("in").batch_norm("bn", "in", {0}, {1}, {1}, {0}, 0.0f);
  auto d = make_driver(std::move(g));
  d->batchnorm_removal_optimization();
  EXPECT_EQ(rec(*d, "bn").at("op").as_text(), "mul");
  EXPECT_TRUE(out_nodes(*d, "bn_add").empty());
}

TEST(BatchNormRemoval, ModelOutputNamesTheAddThatCarriesTheFullValue) {
  auto d = make_driver(conv_bn_relu(), {"relu", "bn1"});
  d->batchnorm_removal_optimization();
  EXPECT_EQ(d->orig_outputs, (Names{"relu", "bn1_add"}));
}

TEST(BatchNormRemoval, ConstantsOtherNodesReadAreKeptIntact) {
  // A mean constant that another node reads stays in the graph.
  GraphBuilder g = conv_bn_relu();
  g.binary("other", "add", "in", "bn1_mean");
  auto d = make_driver(std::move(g));
  d->batchnorm_removal_optimization();
  EXPECT_EQ(rec(*d, "bn1").at("op").as_text(), "mul");
  EXPECT_EQ(out_nodes(*d, "bn1_mean"), Names{"other"});
  EXPECT_FALSE(has(*d, "bn1_var"));

  // A scale or offset constant that another node reads would be rewritten under it: the
  // batch normalisation is left as it is.
  for (const char* shared : {"bn1_scale", "bn1_offset"}) {
    GraphBuilder h = conv_bn_relu();
    h.binary("other", "add", "in", shared);
    d = make_driver(std::move(h));
    const Snapshot before(*d);
    d->batchnorm_removal_optimization();
    EXPECT_TRUE(Snapshot(*d) == before) << shared;
  }
}

// A normalisation whose operand the model computes (an NNEF one may read a model input as its
// mean) has no arrays to fold: it stays a batch normalisation of its operands, the others are
// still rewritten.
TEST(BatchNormRemoval, NormalisationOfAComputedOperandStays) {
  for (const char* key : {"mean", "variance", "scale", "offset", "epsilon"}) {
    SCOPED_TRACE(key);
    GraphBuilder g = conv_bn_relu();
    g.computed_operand("bn1", key, "computed", {1});
    g.batch_norm("bn2", "relu", {1}, {3}, {2}, {0}, 1.0f);
    auto d = make_driver(std::move(g));
    const Record bn1 = rec(*d, "bn1");
    d->batchnorm_removal_optimization();
    EXPECT_EQ(rec(*d, "bn1"), bn1);
    EXPECT_FALSE(has(*d, "bn1_add"));
    EXPECT_EQ(rec(*d, "bn2").at("op").as_text(), "mul");
  }
}

TEST(BatchNormRemoval, GraphWithoutNormalisationsIsUnchanged) {
  GraphBuilder g;
  g.input("in").unary("relu", "relu", "in");
  auto d = make_driver(std::move(g));
  const Snapshot before(*d);
  d->batchnorm_removal_optimization();
  EXPECT_TRUE(Snapshot(*d) == before);
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
