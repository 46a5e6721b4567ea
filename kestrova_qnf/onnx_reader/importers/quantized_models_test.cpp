// Whole models: the two forms of a quantised model, and a shape computed from the model's
// own input.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importer_table.hpp"
#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

// Dequantize and quantize nodes around a float Conv: the quantised input, per-channel int8
// weights.
TEST(ONNXQuantizedModels, QuantizeDequantizeForm) {
  if (onnx_reader::importer_table().count("Conv") == 0) {
    GTEST_SKIP() << "the reader has no Conv importer in this build";
  }
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3, 8, 8});
  quantization<std::uint8_t>(b, "x", 0.02f, 128);
  b.initializer(tensor<std::int8_t>("w", {4, 3, 3, 3}, std::vector<std::int8_t>(108, 2)));
  b.initializer(tensor<float>("w_scale", {4}, {0.1f, 0.2f, 0.3f, 0.4f}));
  b.initializer(tensor<std::int8_t>("w_zp", {4}, {0, 0, 0, 0}));
  b.initializer(tensor<float>("bias", {4}, {1, 2, 3, 4}));
  quantization<std::uint8_t>(b, "y", 0.05f, 120);
  b.node("QuantizeLinear", {"x", "x_scale", "x_zp"}, {"xq"});
  b.node("DequantizeLinear", {"xq", "x_scale", "x_zp"}, {"xd"});
  b.node("DequantizeLinear", {"w", "w_scale", "w_zp"}, {"wd"}, {attribute("axis", 0)});
  b.node("Conv", {"xd", "wd", "bias"}, {"c"}, {attribute("pads", Ints{1, 1, 1, 1})});
  b.node("QuantizeLinear", {"c", "y_scale", "y_zp"}, {"y"});
  b.output("y");
  AsImported m(b.finish(), nchw());

  const Record& xq = m.node("xq");
  EXPECT_EQ(xq.at("op").as_text(), "quant");
  EXPECT_EQ(xq.at("datatype").as_dtype(), dtypes::uint8);
  EXPECT_EQ(xq.at("format").as_text(), "nchw");
  const Record& xd = m.node("xd");
  EXPECT_EQ(xd.at("op").as_text(), "dequant");
  EXPECT_EQ(xd.at("x").as_text(), "xq");
  EXPECT_EQ(xd.at("datatype").as_dtype(), dtypes::float32);
  EXPECT_TRUE(xd.at("quant_scale").as_array().shares_storage_with(xq.at("quant_scale").as_array()));
  const Record& wd = m.node("wd");
  EXPECT_EQ(wd.at("quant_axis").as_int(), 0);
  EXPECT_EQ(wd.at("quant_scale").as_array().size(), 4);
  EXPECT_EQ(wd.at("zero_point").as_array().dtype(), dtypes::int8);
  EXPECT_EQ(wd.at("output_shape").as_int_list(), (Ints{4, 3, 3, 3}));
  EXPECT_EQ(m.graph().predecessors("wd"), (TextList{"w"}));
  const Record& y = m.node("y");
  EXPECT_EQ(y.at("x").as_text(), "c");
  EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{1, 4, 8, 8}));
  EXPECT_EQ(y.at("quant_axis").as_int(), 1);
  EXPECT_EQ(y.at("datatype").as_dtype(), dtypes::uint8);
  // The scale and zero-point constants have no consumer left.
  EXPECT_FALSE(m.graph().has_node("y_scale"));
  EXPECT_FALSE(m.graph().has_node("w_zp"));
}

// The operators carry their parameters: two QLinearConv sharing one bias, a QLinearAdd of
// both, a global average, and a QLinearMatMul over a [1, N, K] operand.
TEST(ONNXQuantizedModels, QLinearOperatorForm) {
  ONNXModelBuilder b;
  b.input("x", TP::UINT8, {1, 3, 8, 8});
  quantization<std::uint8_t>(b, "x", 0.02f, 128);
  for (const char* w : {"w1", "w2"}) {
    b.initializer(tensor<std::int8_t>(w, {4, 3, 3, 3}, std::vector<std::int8_t>(108, 1)));
  }
  b.initializer(tensor<float>("w_scale", {4}, {0.5f, 0.25f, 0.5f, 0.25f}));
  b.initializer(tensor<std::int8_t>("w_zp", {4}, {0, 0, 0, 0}));
  b.initializer(tensor<std::int32_t>("bias", {4}, {10, 20, 30, 40}));
  quantization<std::uint8_t>(b, "c1", 0.1f, 100);
  quantization<std::uint8_t>(b, "c2", 0.2f, 110);
  quantization<std::uint8_t>(b, "s", 0.3f, 120);
  quantization<std::uint8_t>(b, "g", 0.4f, 125);
  b.initializer(int64s("shape", {1, 1, 4}));
  b.initializer(tensor<std::uint8_t>("m", {4, 5}, std::vector<std::uint8_t>(20, 3)));
  quantization<std::uint8_t>(b, "m", 0.01f, 0);
  quantization<std::uint8_t>(b, "y", 0.5f, 50);
  const std::vector<onnx::AttributeProto> pads = {attribute("pads", Ints{1, 1, 1, 1})};
  b.node("QLinearConv",
         {"x", "x_scale", "x_zp", "w1", "w_scale", "w_zp", "c1_scale", "c1_zp", "bias"}, {"c1"},
         pads);
  b.node("QLinearConv",
         {"x", "x_scale", "x_zp", "w2", "w_scale", "w_zp", "c2_scale", "c2_zp", "bias"}, {"c2"},
         pads);
  b.node("QLinearAdd", {"c1", "c1_scale", "c1_zp", "c2", "c2_scale", "c2_zp", "s_scale", "s_zp"},
         {"s"}, {}, "com.microsoft");
  b.node("QLinearGlobalAveragePool", {"s", "s_scale", "s_zp", "g_scale", "g_zp"}, {"g"}, {},
         "com.microsoft");
  b.node("Reshape", {"g", "shape"}, {"r"});
  b.node("QLinearMatMul", {"r", "g_scale", "g_zp", "m", "m_scale", "m_zp", "y_scale", "y_zp"},
         {"y"});
  b.output("y");
  b.output("c1_scale");  // kept, to compare arrays with
  b.output("c2_scale");
  AsImported m(b.finish(), nchw());

  for (const auto& [conv, bias] : {std::pair{"c1", "bias"}, std::pair{"c2", "bias_1"}}) {
    SCOPED_TRACE(conv);
    const Record& c = m.node(conv);
    EXPECT_EQ(c.at("op").as_text(), "conv");
    EXPECT_EQ(c.at("output_shape").as_int_list(), (Ints{1, 4, 8, 8}));
    EXPECT_EQ(c.at("bias").as_text(), bias);
    EXPECT_TRUE(
        c.at("quant_scale")
            .as_array()
            .shares_storage_with(m.node(std::string(conv) + "_scale").at("np_tensor").as_array()));
    const Record& bias_record = m.node(bias);
    EXPECT_EQ(bias_record.at("quant_scale").as_array().to_doubles(),
              (std::vector<double>{0.02f * 0.5f, 0.02f * 0.25f, 0.02f * 0.5f, 0.02f * 0.25f}));
    EXPECT_EQ(bias_record.at("zero_point").as_array().dtype(), dtypes::int32);
    EXPECT_EQ(m.graph().predecessors(conv),
              (TextList{"x", conv == std::string("c1") ? "w1" : "w2", bias}));
  }
  EXPECT_EQ(m.node("x").at("zero_point").as_array().to_doubles(), (std::vector<double>{128}));
  const Record& s = m.node("s");
  EXPECT_EQ(s.at("op").as_text(), "add");
  EXPECT_EQ(s.at("format").as_text(), "nchw");
  EXPECT_EQ(s.at("zero_point").as_array().to_doubles(), (std::vector<double>{120}));
  const Record& g = m.node("g");
  EXPECT_EQ(g.at("op").as_text(), "avg_pool");
  EXPECT_EQ(g.at("size").as_int_list(), (Ints{8, 8}));
  EXPECT_EQ(g.at("output_shape").as_int_list(), (Ints{1, 4, 1, 1}));
  EXPECT_EQ(m.node("s").at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.3f}));
  // The reshape passes g's parameters on; the matmul's operand reshape takes them as a's.
  const Record& r = m.node("r");
  EXPECT_EQ(r.at("zero_point").as_array().to_doubles(), (std::vector<double>{125}));
  const Record& ra = m.node("r_ks_matmul_reshape");
  EXPECT_EQ(ra.at("output_shape").as_int_list(), (Ints{1, 4}));
  EXPECT_EQ(ra.at("zero_point").as_array().to_doubles(), (std::vector<double>{125}));
  const Record& p = m.node("y_ks_batch_matmul");
  EXPECT_EQ(p.at("output_shape").as_int_list(), (Ints{1, 5}));
  EXPECT_EQ(p.at("B").as_text(), "m");
  const Record& y = m.node("y");
  EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{1, 1, 5}));
  EXPECT_EQ(y.at("zero_point").as_array().to_doubles(), (std::vector<double>{50}));
  EXPECT_EQ(m.node("m").at("zero_point").as_array().to_doubles(), (std::vector<double>{0}));
  // Nothing reads the scale and zero-point constants any more.
  for (const char* gone : {"x_scale", "w_zp", "c1_zp", "y_scale", "shape"}) {
    EXPECT_FALSE(m.graph().has_node(gone)) << gone;
  }
}

// Shape -> Gather -> Unsqueeze -> Concat -> Reshape: the target is worked out from the
// input's true shape, whatever the input is called, and the chain leaves only the reshape.
TEST(ONNXQuantizedModels, ShapeChainFoldsIntoAReshape) {
  struct Case {
    std::string input;
    Ints shape;
    std::int64_t batch;
    Ints out;
  };
  const std::vector<Case> cases = {
      {"input", {1, 3, 4, 4}, 1, {1, 48}},
      {"x", {2, 3, 4, 4}, 1, {2, 48}},
      {"input", {-1, 3, 4, 4}, 3, {3, 48}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + ::testing::PrintToString(c.shape));
    ONNXModelBuilder b;
    b.input(c.input, TP::FLOAT, dims_of(c.shape));
    b.initializer(tensor<std::int64_t>("zero", {}, {0}));
    b.initializer(int64s("rest", {-1}));
    b.node("Shape", {c.input}, {"s"});
    b.node("Gather", {"s", "zero"}, {"n"}, {attribute("axis", 0)});
    b.node("Unsqueeze", {"n"}, {"u"}, {attribute("axes", Ints{0})});
    b.node("Concat", {"u", "rest"}, {"target"}, {attribute("axis", 0)});
    b.node("Reshape", {c.input, "target"}, {"y"});
    b.output("y");
    ReaderOptions o = nchw();
    o.batch = c.batch;
    AsImported m(b.finish(), o);
    EXPECT_EQ(m.node("y").at("output_shape").as_int_list(), c.out);
    EXPECT_EQ(m.node("y").at("input").as_text(), c.input);
    EXPECT_EQ(m.graph().nodes(), (TextList{c.input, "y"}));
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
