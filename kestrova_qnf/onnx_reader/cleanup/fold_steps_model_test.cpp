// The folding steps on a model read through the whole reader: a Pad in front of a Conv, a
// Clip between 0 and 6 and a ReduceMean that keeps its axes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using ::testing::ElementsAre;

TEST(ONNXCleanUpModel, PadFoldsClipBecomesRelu6AndTheMeanGetsItsReshape) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3, 8, 6});
  b.initializer(tensor<std::int64_t>("pads", {8}, {0, 0, 1, 2, 0, 0, 3, 4}));
  b.initializer(tensor<float>("w", {4, 3, 3, 3}, std::vector<float>(4 * 3 * 3 * 3, 0.5f)));
  b.initializer(tensor<float>("lo", {1}, {0.f}));
  b.initializer(tensor<float>("hi", {1}, {6.f}));
  b.node("Pad", {"x", "pads"}, {"padded"});
  b.node("Conv", {"padded", "w"}, {"conv"}, {attribute("pads", std::vector<std::int64_t>{1, 0, 1, 0})});
  b.node("Clip", {"conv", "lo", "hi"}, {"act"});
  b.node("ReduceMean", {"act"}, {"mean"}, {attribute("axes", std::vector<std::int64_t>{2, 3})});
  b.output("mean");
  ReaderOptions o;
  o.input_format = "nchw";
  Imported m(b.finish(), o);

  EXPECT_FALSE(m.graph().has_node("padded"));
  const Record& conv = m.node("conv");
  EXPECT_EQ(conv.at("input").as_text(), "x");
  EXPECT_EQ(conv.at("head").as_int_list(), (IntList{0, 2, 2, 0}));
  EXPECT_EQ(conv.at("tail").as_int_list(), (IntList{0, 4, 4, 0}));
  EXPECT_EQ(m.node("act").at("op").as_text(), "relu6");
  EXPECT_EQ(m.node("act").at("x").as_text(), "conv");
  EXPECT_FALSE(m.graph().has_node("lo"));  // pruned: nothing reads the bounds any more
  EXPECT_EQ(m.node("mean").at("op").as_text(), "reshape");
  EXPECT_EQ(m.node("mean").at("input").as_text(), "mean_mean_reduction_ks");
  EXPECT_EQ(m.node("mean_mean_reduction_ks").at("output_shape").as_int_list(), (IntList{1, 4}));
  EXPECT_THAT(m.result.outputs, ElementsAre("mean"));
  EXPECT_THAT(m.result.inputs, ElementsAre("x"));
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
