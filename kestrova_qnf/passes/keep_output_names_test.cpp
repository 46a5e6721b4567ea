// After the pipeline, the node that delivers a model output carries the output's name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

// in -> conv -> bn1 -> relu, with bn1 a model output beside relu.
GraphBuilder conv_bn_relu() {
  GraphBuilder g;
  g.input("in").node("conv", Record{{"op", "conv"}, {"input", "in"}});
  g.batch_norm("bn1", "conv", {1}, {3}, {2}, {0}, 1.0f);
  return g.unary("relu", "relu", "bn1");
}

TEST(KeepOutputNames, TheExpandedBatchNormalisationsAddTakesTheOutputsName) {
  auto d = make_driver(conv_bn_relu(), {"relu", "bn1"});
  d->batchnorm_removal_optimization();
  ASSERT_EQ(d->orig_outputs, (Names{"relu", "bn1_add"}));
  d->keep_output_names({"relu", "bn1"});

  EXPECT_EQ(d->orig_outputs, (Names{"relu", "bn1"}));
  EXPECT_FALSE(has(*d, "bn1_add"));
  const Record& add = rec(*d, "bn1");
  EXPECT_EQ(add.at("op").as_text(), "add");
  EXPECT_EQ(add.at("x").as_text(), "bn1_mul");
  EXPECT_EQ(add.at("y").as_text(), "bn1_offset");
  EXPECT_THAT(in_nodes(*d, "bn1"), ::testing::UnorderedElementsAre("bn1_mul", "bn1_offset"));
  const Record& mul = rec(*d, "bn1_mul");
  EXPECT_EQ(mul.at("op").as_text(), "mul");
  EXPECT_EQ(mul.at("x").as_text(), "conv");
  EXPECT_EQ(out_nodes(*d, "bn1_mul"), Names{"bn1"});
  EXPECT_EQ(rec(*d, "relu").at("x").as_text(), "bn1");
  EXPECT_EQ(in_nodes(*d, "relu"), Names{"bn1"});
  EXPECT_EQ(values(*d, "bn1_offset"), std::vector<double>{-1});
}

TEST(KeepOutputNames, TheHelpersGeneratedNameIsUniqueAndConstantsMoveWithTheirArrays) {
  GraphBuilder g = conv_bn_relu();
  g.constant("bn1_mul", f32({0}));  // the generated name is taken
  auto d = make_driver(std::move(g), {"bn1"});
  d->batchnorm_removal_optimization();
  d->keep_output_names({"bn1"});
  EXPECT_EQ(rec(*d, "bn1").at("op").as_text(), "add");
  EXPECT_EQ(rec(*d, "bn1").at("x").as_text(), "bn1_mul_1");
  EXPECT_EQ(rec(*d, "bn1_mul_1").at("op").as_text(), "mul");

  // An output handed over to a constant keeps its array under the output's name.
  GraphBuilder h;
  h.input("in").constant("c", f32({3}));
  auto e = make_driver(std::move(h), {"c"});
  e->kx_nx_graph.add_node("c_copy", Record{{"op", "constant"}});
  e->tensor_dict.set("c_copy", e->tensor_dict.at("c"));
  e->orig_outputs = {"c_copy"};
  e->keep_output_names({"c"});
  EXPECT_EQ(e->orig_outputs, Names{"c"});
  EXPECT_EQ(values(*e, "c"), std::vector<double>{3});
  EXPECT_EQ(values(*e, "c_constant"), std::vector<double>{3});
  EXPECT_FALSE(e->tensor_dict.contains("c_copy"));
}

TEST(KeepOutputNames, InputsAndNamesOfOtherOutputsStay) {
  // An output handed over to a model input keeps the input's name.
  GraphBuilder g;
  g.input("in").unary("q", "relu", "in");
  auto d = make_driver(std::move(g), {"q"});
  d->orig_inputs = {"in"};
  d->orig_outputs = {"in"};
  d->keep_output_names({"q"});
  EXPECT_EQ(d->orig_outputs, Names{"in"});
  EXPECT_TRUE(has(*d, "in"));

  // A node that delivers another output under that output's own name keeps it.
  GraphBuilder h;
  h.input("in").unary("a", "relu", "in").unary("b", "relu", "a");
  auto e = make_driver(std::move(h), {"a", "b"});
  e->orig_outputs = {"b", "b"};
  e->keep_output_names({"a", "b"});
  EXPECT_EQ(e->orig_outputs, (Names{"b", "b"}));
  EXPECT_EQ(rec(*e, "a").at("x").as_text(), "in");
  EXPECT_EQ(rec(*e, "b").at("x").as_text(), "a");
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
