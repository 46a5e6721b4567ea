// A quantised convolution in the quantize/dequantize form through the whole reader: the conv
// carries the quantisation itself, reads the quantised input directly, and its int8 weights
// are laid out for NHWC with their channel axis. The model's output is the QuantizeLinear's
// tensor: the folded conv delivers it under that name.
#include <gtest/gtest.h>

#include <algorithm>

#include "kestrova_qnf/onnx_reader/cleanup/cleanup_test_support.hpp"
#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_cleanup_test {
namespace {

using namespace onnx_reader_test;

// Follows one model from ONNX nodes to the final graph: three dequantize nodes feed a Conv, a
// quantize node ends it, and the checks cover first the folded conv, then its constants, then the
// graph as a whole.
TEST(QdqModel, AConvFoldsItsQuantisationAndIsLaidOutForNhwc) {
  std::vector<std::int8_t> weights(4 * 3 * 3 * 3);
  // The 108 weights cycle through -25 to 24 (i = 0 gives -25, i = 49 gives 24, i = 50 starts
  // over), so they fit int8 and neighbours differ, which lets the comparison by value below notice
  // a wrong permutation.
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<std::int8_t>(i % 50 - 25);
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3, 8, 8});
  b.initializer(tensor<float>("x_scale", {1}, {0.02f}));
  b.initializer(tensor<std::uint8_t>("x_zp", {1}, {128}));
  b.initializer(tensor<std::int8_t>("w", {4, 3, 3, 3}, weights));
  // One scale for each of the four output channels, all different, so a reordered or collapsed
  // list would show.
  b.initializer(tensor<float>("w_scale", {4}, {0.1f, 0.2f, 0.3f, 0.4f}));
  b.initializer(tensor<std::int8_t>("w_zp", {4}, {0, 0, 0, 0}));
  b.initializer(tensor<std::int32_t>("b", {4}, {10, -20, 30, -40}));
  // Each bias scale is the input scale times the weight scale of its channel: 0.02 * 0.1 = 0.002,
  // up to 0.02 * 0.4 = 0.008.
  b.initializer(tensor<float>("b_scale", {4}, {0.002f, 0.004f, 0.006f, 0.008f}));
  b.initializer(tensor<std::int32_t>("b_zp", {4}, {0, 0, 0, 0}));
  b.initializer(tensor<float>("y_scale", {1}, {0.05f}));
  b.initializer(tensor<std::uint8_t>("y_zp", {1}, {120}));
  b.node("QuantizeLinear", {"x", "x_scale", "x_zp"}, {"xq"});
  b.node("DequantizeLinear", {"xq", "x_scale", "x_zp"}, {"xd"});
  b.node("DequantizeLinear", {"w", "w_scale", "w_zp"}, {"wd"}, {attribute("axis", 0)});
  b.node("DequantizeLinear", {"b", "b_scale", "b_zp"}, {"bd"}, {attribute("axis", 0)});
  // With a 3x3 kernel, one pixel of padding on each side keeps the size: 8 + 2 - 3 + 1 = 8.
  b.node("Conv", {"xd", "wd", "bd"}, {"c"}, {attribute("pads", std::vector<std::int64_t>{1, 1, 1, 1})});
  b.node("QuantizeLinear", {"c", "y_scale", "y_zp"}, {"y"});
  b.output("y");
  ReaderOptions o;
  o.input_format = "nchw";
  Imported m(b.finish(), o);
  Graph& g = m.graph();

  EXPECT_EQ(m.result.outputs, Names{"y"});
  EXPECT_FALSE(g.has_node("c"));
  const Record& c = m.node("y");
  EXPECT_EQ(c.at("op"), Value("conv"));
  // The reference skips xd and names the quantize node itself, so the conv reads the stored
  // integers.
  EXPECT_EQ(c.at("input"), Value("xq"));
  EXPECT_EQ(c.at("filter"), Value("w"));
  EXPECT_EQ(c.at("bias"), Value("b"));
  // The type comes from y_zp, which is uint8.
  EXPECT_EQ(c.at("datatype"), Value(dtypes::uint8));
  EXPECT_EQ(c.at("quant_scale"), Value(NdArray::from_vector<float>({0.05f})));
  EXPECT_EQ(c.at("format"), Value("nhwc"));
  EXPECT_EQ(c.at("output_shape"), Value(IntList{1, 8, 8, 4}));
  // Sorted because the order of the edges does not matter here; the exact list still rules out
  // leftover edges to dequantize nodes or to scales.
  Names producers = g.predecessors("y");
  std::sort(producers.begin(), producers.end());
  EXPECT_EQ(producers, (Names{"b", "w", "xq"}));

  const Record& w = m.node("w");
  EXPECT_EQ(w.at("output_shape"), Value(IntList{3, 3, 3, 4}));
  // Permutation {2, 3, 1, 0} turns [4, 3, 3, 3] into [3, 3, 3, 4]. Old axis 0, the output
  // channels, lands at position 3, hence the quant_axis below; the channels keep their order, so
  // the scales stay as they were.
  EXPECT_EQ(w.at("np_tensor"), Value(transpose(NdArray::from_vector(weights, Shape{4, 3, 3, 3}), {2, 3, 1, 0})));
  EXPECT_EQ(w.at("quant_axis"), Value(3));
  EXPECT_EQ(w.at("quant_scale"), Value(NdArray::from_vector<float>({0.1f, 0.2f, 0.3f, 0.4f})));
  EXPECT_EQ(m.node("b").at("quant_scale"),
            Value(NdArray::from_vector<float>({0.002f, 0.004f, 0.006f, 0.008f})));

  // The model input itself is now NHWC, which is why the conv can read xq with no transpose
  // between them.
  EXPECT_EQ(g.node("x").at("output_shape"), Value(IntList{1, 8, 8, 3}));
  for (const auto& [name, node] : g.nodes_with_data()) {
    EXPECT_NE(node->at("op"), Value("dequant")) << name;
    // Nodes that hold their value are exempt from the transpose check only; the dequant check
    // above applies to them too.
    if (node->contains("np_tensor")) continue;
    EXPECT_NE(node->at("op"), Value("transpose")) << name;
  }
}

// A DequantizeLinear of other parameters than the QuantizeLinear it reads: no consumer reads
// the integers in its place, and the reader refuses the model (the written dequant layer would
// read them on the quantize node's grid). Equal parameters from other initializers fold.
TEST(QdqModel, ADequantizeOnAnotherGridThanItsQuantizeIsRefused) {
  for (const char* consumer : {"Add", "Conv", "MaxPool"}) {
    for (const bool same_grid : {true, false}) {
      SCOPED_TRACE(std::string(consumer) + (same_grid ? " same grid" : " other grid"));
      ONNXModelBuilder b;
      b.input("x", TP::FLOAT, {1, 2, 4, 4});
      b.initializer(tensor<float>("q_scale", {}, {0.02f}));
      b.initializer(tensor<std::uint8_t>("q_zp", {}, {128}));
      b.initializer(tensor<float>("d_scale", {}, {same_grid ? 0.02f : 0.03f}));
      b.initializer(tensor<std::uint8_t>("d_zp", {}, {128}));
      b.initializer(tensor<float>("y_scale", {}, {0.05f}));
      b.initializer(tensor<std::uint8_t>("y_zp", {}, {128}));
      b.node("QuantizeLinear", {"x", "q_scale", "q_zp"}, {"xq"});
      b.node("DequantizeLinear", {"xq", "d_scale", "d_zp"}, {"xd"});
      const std::string c = consumer;
      if (c == "Add") {
        // The second operand is always on the quantize node's grid, so in the refused case only xd
        // differs, and the error must name it.
        b.node("DequantizeLinear", {"xq", "q_scale", "q_zp"}, {"xd2"});
        b.node("Add", {"xd", "xd2"}, {"c"});
      } else if (c == "Conv") {
        b.initializer(tensor<std::int8_t>("w", {2, 2, 1, 1}, {1, -2, 3, 4}));
        b.initializer(tensor<float>("w_scale", {}, {0.1f}));
        b.initializer(tensor<std::int8_t>("w_zp", {}, {0}));
        b.node("DequantizeLinear", {"w", "w_scale", "w_zp"}, {"wd"});
        b.node("Conv", {"xd", "wd"}, {"c"});
      } else {
        b.node("MaxPool", {"xd"}, {"c"}, {attribute("kernel_shape", std::vector<std::int64_t>{2, 2})});
      }
      b.node("QuantizeLinear", {"c", "y_scale", "y_zp"}, {"y"});
      b.output("y");
      ReaderOptions o;
      o.input_format = "nchw";
      if (same_grid) {
        Imported m(b.finish(), o);
        // For MaxPool the matching grid is checked only by the import succeeding.
        if (c != "MaxPool") {
          EXPECT_EQ(m.node("y").at(c == "Add" ? "x" : "input"), Value("xq"));
        }
      } else {
        const std::string error = import_error<ValueError>(b.finish(), o);
        // rfind with position 0 can match only at the start, so this tests a prefix; the message
        // may go on freely after the scale.
        EXPECT_EQ(error.rfind("DequantizeLinear 'xd' reads 'xq' (a quant node stored on scale "
                              "[0.02], zero point [128]) on another grid (scale [0.03]",
                              0),
                  0u)
            << error;
      }
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_cleanup_test
