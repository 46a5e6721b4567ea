// The fusion chain of a MobileNet-style block through the whole pass pipeline.

#include <gtest/gtest.h>

#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

// in -> pad -> conv (2 output channels) -> add bias -> batch norm -> relu6
//    -> depthwise conv -> batch norm -> relu6 (model output "out")
GraphBuilder mobilenet_block() {
  GraphBuilder g;
  g.input("in", {1, 8, 8, 1});
  g.node("pad", Record{{"op", "pad"},
                       {"input", "in"},
                       {"head", IntList{0, 1, 1, 0}},
                       {"tail", IntList{0, 1, 1, 0}},
                       {"value", 0},
                       {"output_shape", IntList{1, 10, 10, 1}}});
  const Record conv_keys{{"stride", IntList{1, 1}},     {"dilation", IntList{1, 1}},
                         {"head", IntList{0, 0, 0, 0}}, {"tail", IntList{0, 0, 0, 0}},
                         {"activation", "linear"},      {"datatype", dtypes::float32}};
  g.constant("w", f32({1, 2}, Shape{1, 1, 1, 2}), {{"datatype", dtypes::float32}});
  g.constant("b", f32({0, 0}), {{"datatype", dtypes::float32}});
  g.conv("conv", "pad", "w", "b", {1, 10, 10, 2}, 1, conv_keys);
  g.constant("k", f32({1, -1})).binary("bias_add", "add", "conv", "k");
  // Channel 0: d = 4 / sqrt(3 + 1) = 2, shift = 5 - 4 * 1 / 2 = 3; channel 1: identity.
  g.batch_norm("bn", "bias_add", {1, 0}, {3, 0}, {4, 1}, {5, 0}, 1.0f);
  g.unary("act", "relu6", "bn");
  g.constant("dw", f32({3, 3}, Shape{1, 1, 2, 1}), {{"datatype", dtypes::float32}});
  g.constant("dwb", f32({0, 0}), {{"datatype", dtypes::float32}});
  g.conv("dwconv", "act", "dw", "dwb", {1, 10, 10, 2}, 2, conv_keys);
  g.batch_norm("bn2", "dwconv", {0, 0}, {1, 1}, {2, 2}, {1, 1}, 0.0f);
  return g.unary("out", "relu6", "bn2");
}

TEST(FusionPipeline, ConvBiasAddBatchNormRelu6BecomeOneConv) {
  auto d = make_driver(mobilenet_block(), {"out"});
  d->orig_inputs = {"in"};
  d->optimize();

  // Two layers remain besides the input, each with its constants.
  Names layers;
  for (const auto& name : d->kx_nx_graph.nodes()) {
    if (!op_is(rec(*d, name), "constant")) layers.push_back(name);
  }
  EXPECT_EQ(layers, (Names{"in", "conv", "out"}));

  const Record& first = rec(*d, "conv");
  EXPECT_EQ(first.at("op").as_text(), "conv");
  EXPECT_EQ(first.at("activation").as_text(), "relu6");
  EXPECT_EQ(first.at("input").as_text(), "in");
  EXPECT_EQ(first.at("head").to_int_list(), (IntList{0, 1, 1, 0}));
  EXPECT_EQ(first.at("tail").to_int_list(), (IntList{0, 1, 1, 0}));
  EXPECT_EQ(values(*d, first.at("filter").as_text()), (std::vector<double>{2, 2}));
  // (0 + 1) * 2 + 3 and (0 - 1) * 1 + 0.
  EXPECT_EQ(values(*d, first.at("bias").as_text()), (std::vector<double>{5, -1}));

  const Record& second = rec(*d, "out");
  EXPECT_EQ(second.at("op").as_text(), "conv");
  EXPECT_EQ(second.at("activation").as_text(), "relu6");
  EXPECT_EQ(second.at("input").as_text(), "conv");
  EXPECT_EQ(out_nodes(*d, "conv"), Names{"out"});
  EXPECT_EQ(values(*d, second.at("filter").as_text()), (std::vector<double>{6, 6}));
  EXPECT_EQ(values(*d, second.at("bias").as_text()), (std::vector<double>{1, 1}));
  EXPECT_EQ(d->orig_outputs, Names{"out"});
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
