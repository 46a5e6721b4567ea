#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

// in -> conv (bias b of 4 zeros) -> add(conv, k) -> relu
GraphBuilder conv_add(NdArray added, bool constant_first = false, Record conv_extra = {}) {
  GraphBuilder g;
  g.input("in")
      .constant("w", iota_f32({1, 1, 2, 4}))
      .constant("b", f32({0, 0, 0, 0}))
      .conv("conv", "in", "w", "b", {1, 8, 8, 4}, 1, conv_extra)
      .constant("k", added);
  if (constant_first) {
    g.binary("add", "add", "k", "conv");
  } else {
    g.binary("add", "add", "conv", "k");
  }
  g.unary("relu", "relu", "add");
  return g;
}

TEST(ConvAddBias, FoldsTheAddedConstantIntoTheBiasWhicheverOperandItIs) {
  for (bool constant_first : {false, true}) {
    auto d = make_driver(conv_add(f32({1, 2, 3, 4}), constant_first));
    d->conv_add_bias_optimization();
    EXPECT_EQ(values(*d, "b"), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(d->tensor_dict.at("b").dtype(), dtypes::float32);
    EXPECT_FALSE(has(*d, "add"));
    EXPECT_FALSE(has(*d, "k"));
    EXPECT_EQ(out_nodes(*d, "conv"), Names{"relu"});
    EXPECT_EQ(rec(*d, "relu").at("x").as_text(), "conv");
    EXPECT_EQ(d->relabeled_names.at("add"), "conv");
    // The bias node's record is unchanged; only its array is replaced.
    EXPECT_EQ(rec(*d, "b").at("output_shape").to_int_list(), (IntList{4}));
  }
}

TEST(ConvAddBias, OneValueRaisesEveryEntry) {
  auto d = make_driver(conv_add(f32({2.5f})));
  d->conv_add_bias_optimization();
  EXPECT_EQ(values(*d, "b"), (std::vector<double>{2.5, 2.5, 2.5, 2.5}));
}

TEST(ConvAddBias, ConstantThatFeedsAnotherNodeStays) {
  GraphBuilder g = conv_add(f32({1, 1, 1, 1}));
  g.binary("other", "mul", "in", "k");
  auto d = make_driver(std::move(g));
  d->conv_add_bias_optimization();
  EXPECT_FALSE(has(*d, "add"));
  EXPECT_EQ(out_nodes(*d, "k"), Names{"other"});
  EXPECT_EQ(values(*d, "b"), (std::vector<double>{1, 1, 1, 1}));
}

TEST(ConvAddBias, LeavesEveryOtherPatternUnchanged) {
  std::vector<UnchangedCase> cases;
  cases.push_back(
      {"int8 conv", conv_add(f32({1, 1, 1, 1}), false, {{"datatype", dtypes::int8}}), {}});
  cases.push_back(
      {"uint8 conv", conv_add(f32({1, 1, 1, 1}), false, {{"datatype", dtypes::uint8}}), {}});
  cases.push_back(
      {"float16 conv", conv_add(f32({1, 1, 1, 1}), false, {{"datatype", dtypes::float16}}), {}});
  {
    GraphBuilder g = conv_add(f32({1, 1, 1, 1}));
    g.unary("second", "relu", "conv");
    cases.push_back({"two consumers", std::move(g), {}});
  }
  {
    GraphBuilder g = conv_add(f32({1, 1, 1, 1}));
    g.conv("conv2", "in", "w", "b");
    cases.push_back({"shared bias", std::move(g), {}});
  }
  {
    GraphBuilder g;
    g.input("in").constant("w", iota_f32({1, 1, 2, 4})).constant("b", f32({0, 0, 0, 0}));
    g.conv("conv", "in", "w", "b")
        .constant("k", f32({1, 1, 1, 1}))
        .binary("sub", "sub", "conv", "k");
    cases.push_back({"sub consumer", std::move(g), {}});
  }
  {
    GraphBuilder g;
    g.input("in")
        .input("in2")
        .constant("w", iota_f32({1, 1, 2, 4}))
        .constant("b", f32({0, 0, 0, 0}));
    g.conv("conv", "in", "w", "b").binary("add", "add", "conv", "in2");
    cases.push_back({"add of a computed tensor", std::move(g), {}});
  }
  {
    GraphBuilder g;
    g.input("in").constant("w", iota_f32({1, 1, 4, 2})).constant("b", f32({0, 0, 0, 0}));
    g.node("tconv",
           Record{{"op", "transpose_conv"}, {"input", "in"}, {"filter", "w"}, {"bias", "b"}});
    g.constant("k", f32({1, 1, 1, 1})).binary("add", "add", "tconv", "k");
    cases.push_back({"transpose_conv", std::move(g), {}});
  }
  {
    // A bias the model computes (a dequantisation of stored integers): no array to add to.
    GraphBuilder g;
    g.input("in").constant("w", iota_f32({1, 1, 2, 4})).input("stored");
    g.unary("bq", "dequant", "stored")
        .conv("conv", "in", "w", "bq")
        .constant("k", f32({1, 1, 1, 1}))
        .binary("add", "add", "conv", "k");
    cases.push_back({"computed bias", std::move(g), {}});
  }
  cases.push_back({"constant varying over positions", conv_add(iota_f32({1, 8, 8, 4})), {}});
  cases.push_back({"conv is a model output", conv_add(f32({1, 1, 1, 1})), {"conv"}});
  {
    GraphBuilder g;
    g.input("in").constant("w", iota_f32({1, 1, 2, 4}));
    g.conv("conv", "in", "w", 0.0)
        .constant("k", f32({1, 1, 1, 1}))
        .binary("add", "add", "conv", "k");
    cases.push_back({"conv without bias", std::move(g), {}});
  }
  expect_unchanged(cases, &GraphPasses::conv_add_bias_optimization);
}

TEST(ConvAddBias, AddThatIsAModelOutputHandsItsNameToTheConv) {
  GraphBuilder g = conv_add(f32({1, 2, 3, 4}));
  g.node("cat", Record{{"op", "concat"}, {"values", TextList{"add", "in", "add"}}});
  auto d = make_driver(std::move(g), {"add"});
  d->conv_add_bias_optimization();
  EXPECT_FALSE(has(*d, "conv"));
  ASSERT_TRUE(has(*d, "add"));
  EXPECT_EQ(rec(*d, "add").at("op").as_text(), "conv");
  EXPECT_EQ(d->orig_outputs, Names{"add"});
  EXPECT_EQ(d->relabeled_names.at("add"), "conv");
  // Consumers name the conv by its new name in edges and operand attributes alike.
  EXPECT_EQ(out_nodes(*d, "add"), (Names{"relu", "cat"}));
  EXPECT_EQ(rec(*d, "relu").at("x").as_text(), "add");
  EXPECT_EQ(rec(*d, "cat").at("values").to_text_list(), (TextList{"add", "in", "add"}));
  EXPECT_EQ(in_nodes(*d, "add"), (Names{"in", "w", "b"}));
}

TEST(ConvAddBias, FoldsOnlyTheFirstOfTwoAddsInARow) {
  GraphBuilder chain;
  chain.input("in").constant("w", iota_f32({1, 1, 2, 4})).constant("b", f32({0, 0, 0, 0}));
  chain.conv("conv", "in", "w", "b")
      .constant("k", f32({1, 1, 1, 1}))
      .binary("add", "add", "conv", "k");
  chain.constant("k2", f32({2, 2, 2, 2})).binary("add2", "add", "add", "k2");
  auto d = make_driver(std::move(chain));
  d->conv_add_bias_optimization();
  EXPECT_EQ(values(*d, "b"), (std::vector<double>{1, 1, 1, 1}));
  EXPECT_TRUE(has(*d, "add2"));
  EXPECT_EQ(rec(*d, "add2").at("x").as_text(), "conv");
  d->conv_add_bias_optimization();
  EXPECT_EQ(values(*d, "b"), (std::vector<double>{3, 3, 3, 3}));
  EXPECT_FALSE(has(*d, "add2"));
}

TEST(ConvAddBias, AddThatDoesNotReadTheConvIsAValueError) {
  GraphBuilder g;
  g.input("in").input("p").input("q").constant("w", iota_f32({1, 1, 2, 4}));
  g.constant("b", f32({0, 0, 0, 0})).conv("conv", "in", "w", "b").binary("add", "add", "p", "q");
  g.graph.add_edge("conv", "add");
  auto d = make_driver(std::move(g));
  try {
    d->conv_add_bias_optimization();
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Node conv does not exist as an input to the add node add");
  }
  EXPECT_TRUE(has(*d, "add"));
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
