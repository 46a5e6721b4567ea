// The layout change checked on numbers: a small NCHW model goes through the reader, and the
// cleaned graph, evaluated node by node, gives the model's own results (in NHWC where the
// model's result was NCHW).
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/cleanup/cleanup_test_support.hpp"
#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"
#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"
#include "testsupport/graph_values.hpp"

namespace kestrova_qnf::onnx_cleanup_test {
namespace {

using namespace onnx_reader_test;
using testsupport::expect_close;
using testsupport::GraphValues;
using testsupport::softmax_over;

const IntList kToNhwc{0, 2, 3, 1};

TEST(LayoutValues, TheCleanedGraphComputesTheModelsResults) {
  const Shape x_shape{1, 2, 3, 5};
  NdArray x = subtract(counting(x_shape), NdArray::scalar(dtypes::float32, 12.0));
  const NdArray bias = NdArray::from_vector<float>({-3.0f, 5.0f}, Shape{1, 2, 1, 1});

  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 2, 3, 5});
  b.initializer(tensor<float>("bias", {1, 2, 1, 1}, {-3.0f, 5.0f}));
  b.node("Add", {"x", "bias"}, {"a"});
  b.node("Relu", {"a"}, {"r"});
  b.node("Concat", {"r", "x"}, {"c"}, {attribute("axis", std::int64_t{1})});
  b.node("ReduceMean", {"c"}, {"m"}, {attribute("axes", std::vector<std::int64_t>{2, 3})});
  b.node("Sub", {"c", "m"}, {"s"});
  b.node("Transpose", {"s"}, {"t"}, {attribute("perm", std::vector<std::int64_t>{0, 2, 3, 1})});
  b.node("Softmax", {"s"}, {"sm"}, {attribute("axis", std::int64_t{1})});
  b.output("s");
  b.output("t");
  b.output("sm");
  ReaderOptions nchw;
  nchw.input_format = "nchw";
  Imported imported(b.finish(), nchw);

  // The model's own results, computed in NCHW.
  const NdArray r = maximum(add(x, bias), NdArray::scalar(dtypes::float32, 0.0));
  const NdArray c = concatenate({r, x}, 1);
  const NdArray s = subtract(c, mean(c, std::vector<std::int64_t>{2, 3}, true));
  const std::vector<NdArray> delivered = {transpose(s, kToNhwc), transpose(s, kToNhwc),
                                          transpose(softmax_over(s, 1), kToNhwc)};

  Graph& g = imported.graph();
  // No transpose is left between the nodes (one that carries its folded value is a constant
  // in the making).
  for (const auto& [name, node] : g.nodes_with_data()) {
    if (node->contains("np_tensor")) continue;
    EXPECT_NE(node->at("op"), Value("transpose")) << name << " is left in the graph";
  }
  ASSERT_EQ(imported.result.inputs, Names{"x"});
  const IntList in_shape = g.node("x").at("output_shape").to_int_list();
  ASSERT_EQ(in_shape, (IntList{1, 3, 5, 2}));  // the model input takes NHWC
  GraphValues eval(g);
  eval.feed("x", transpose(x, kToNhwc));
  eval.run();
  ASSERT_EQ(imported.result.outputs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& out = imported.result.outputs[i];
    expect_close(eval.at(out), delivered[i], "output " + std::to_string(i) + " (" + out + ")");
  }
}

// A slice of the channels and the width, with a step: its bounds move with their axes.
TEST(LayoutValues, ASliceCutsTheModelsEntries) {
  const NdArray x = counting(Shape{1, 4, 3, 6});
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 4, 3, 6});
  b.initializer(layout_test::int64s("starts", {1, 1}));
  b.initializer(layout_test::int64s("ends", {4, 6}));
  b.initializer(layout_test::int64s("axes", {1, 3}));
  b.initializer(layout_test::int64s("steps", {2, 2}));
  b.node("Relu", {"x"}, {"r"});
  b.node("Slice", {"r", "starts", "ends", "axes", "steps"}, {"y"});
  b.node("Relu", {"y"}, {"z"});
  b.output("z");
  ReaderOptions nchw;
  nchw.input_format = "nchw";
  Imported imported(b.finish(), nchw);

  const NdArray model = slice(x, {SliceSpec{}, SliceSpec{1, 4, 2}, SliceSpec{}, SliceSpec{1, 6, 2}});
  Graph& g = imported.graph();
  ASSERT_EQ(imported.result.outputs.size(), 1u);
  GraphValues eval(g);
  eval.feed("x", transpose(x, kToNhwc));
  eval.run();
  const bool nhwc = imported.result.output_layouts == std::vector<std::string>{kNhwcOfNchw};
  expect_close(eval.at(imported.result.outputs[0]), nhwc ? transpose(model, kToNhwc) : model, "the slice's result");
}

// A converted node read both by converted nodes (which read it as it is) and by a reshape
// that flattens it (which is not converted and reads it through a transpose back to NCHW):
// both results are the model's.
TEST(LayoutValues, ConvertedAndFlatteningConsumersOfOneNode) {
  const NdArray x = subtract(counting(Shape{1, 2, 3, 4}), NdArray::scalar(dtypes::float32, 9.0));
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 2, 3, 4});
  b.initializer(layout_test::int64s("flat", {1, 24}));
  b.node("Relu", {"x"}, {"r"});
  b.node("Add", {"r", "r"}, {"s"});
  b.node("Mul", {"s", "r"}, {"t"});
  b.node("Reshape", {"r", "flat"}, {"f"});
  b.output("t");
  b.output("f");
  ReaderOptions nchw;
  nchw.input_format = "nchw";
  Imported imported(b.finish(), nchw);

  const NdArray r = maximum(x, NdArray::scalar(dtypes::float32, 0.0));
  const NdArray s = add(r, r);
  const NdArray t = multiply(s, r);
  Graph& g = imported.graph();
  EXPECT_EQ(g.node("s").at("x"), Value("r"));  // read as it is, no transpose pair
  ASSERT_EQ(imported.result.outputs, (Names{"t", "f"}));
  GraphValues eval(g);
  eval.feed("x", transpose(x, kToNhwc));
  eval.run();
  expect_close(eval.at("t"), transpose(t, kToNhwc), "the converted chain's result");
  expect_close(eval.at("f"), reshape(r, Shape{1, 24}), "the flattened result");
}

}  // namespace
}  // namespace kestrova_qnf::onnx_cleanup_test
