// QLinearConv, on models run through the reader.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

// Settings of the model that qlinear_conv builds; a test changes only the fields it is about. By
// default a 16-channel 224x224 input meets 8 filters of 3x3, so without padding the result is {1,
// 8, 222, 222} (224 - 3 + 1 = 222).
struct ConvModel {
  Ints x{1, 16, 224, 224}, w{8, 16, 3, 3};
  std::vector<onnx::AttributeProto> attrs;
  bool bias = true;
  int convs = 1;
  bool earlier_reader = false;  // a Relu of the bias before the convs
  bool b1_taken = false;        // a model tensor named b_1
};

// Builds one model with c.convs QLinearConv nodes, y0, y1 and so on, which all read the same x, w,
// parameters and bias b. Sharing b is what makes the later convs need copies. The scales are
// powers of two, so x_scale times w_scale is exactly 0.125 and the tests can compare without a
// tolerance.
ModelBytes qlinear_conv(const ConvModel& c) {
  ONNXModelBuilder b;
  b.input("x", TP::UINT8, dims_of(c.x));
  b.initializer(tensor<std::int8_t>("w", c.w, std::vector<std::int8_t>(count_of(c.w), 1)));
  quantization<std::uint8_t>(b, "x", 0.5f, 128);
  // One scale and one zero point per filter, c.w[0] of each, so the import reads them along axis 0
  // of w rather than as a single value.
  b.initializer(tensor<float>("w_scale", {c.w[0]}, std::vector<float>(c.w[0], 0.25f)));
  b.initializer(tensor<std::int8_t>("w_zp", {c.w[0]}, std::vector<std::int8_t>(c.w[0], 0)));
  quantization<std::uint8_t>(b, "y", 0.125f, 3);
  b.initializer(tensor<std::int32_t>("b", {c.w[0]}, std::vector<std::int32_t>(c.w[0], 7)));
  // Placed ahead of the convs, so b already has a reader when the first conv asks for its bias.
  if (c.earlier_reader) {
    b.node("Relu", {"b"}, {"rb"});
    b.output("rb");
  }
  // Occupies the first name that a copy of b would otherwise get.
  if (c.b1_taken) {
    b.initializer(tensor<std::int32_t>("b_1", {1}, {0}));
    b.node("Relu", {"b_1"}, {"r1"});
    b.output("r1");
  }
  for (int i = 0; i < c.convs; ++i) {
    const std::string y = fmt::format("y{}", i);
    std::vector<std::string> inputs{"x",       "x_scale", "x_zp",    "w",
                                    "w_scale", "w_zp",    "y_scale", "y_zp"};
    // The bias is input 8, the last one, so leaving it off shortens the input list and shifts no
    // other input.
    if (c.bias) inputs.push_back("b");
    b.node("QLinearConv", inputs, {y}, c.attrs);
    b.output(y);
  }
  return b.finish();
}

// Runs one conv per window setting and checks the resolved padding, stride, dilation and output
// shape, along with the output's quantisation parameters.
TEST(ONNXQLinearConv, WindowsAndParameters) {
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
    Ints x{1, 16, 224, 224};
    // Each list holds height then width; head is the padding before the data and tail the padding
    // after it.
    Ints head, tail, stride, dilation, out;
  };
  // The size along an axis is (in + head + tail - dilation * 2 - 1) / stride, rounded down, plus
  // 1. ONNX lists all the heads before the tails, so pads {1, 2, 3, 4} give 224 + 1 + 3 - 2 = 226
  // by 224 + 2 + 4 - 2 = 228. SAME with stride 2 aims at 112, which takes 111 * 2 + 3 - 224 = 1
  // padded element: at the tail for SAME_UPPER, at the head for SAME_LOWER. In the truncated case
  // 5 / 2 rounds down to 2, giving 3.
  const std::vector<Case> cases = {
      {"defaults", {}, {1, 16, 224, 224}, {0, 0}, {0, 0}, {1, 1}, {1, 1}, {1, 8, 222, 222}},
      {"pads",
       {attribute("pads", Ints{1, 2, 3, 4})},
       {1, 16, 224, 224},
       {1, 2},
       {3, 4},
       {1, 1},
       {1, 1},
       {1, 8, 226, 228}},
      {"SAME_UPPER",
       {attribute("strides", Ints{2, 2}), attribute("auto_pad", "SAME_UPPER")},
       {1, 16, 224, 224},
       {0, 0},
       {1, 1},
       {2, 2},
       {1, 1},
       {1, 8, 112, 112}},
      {"SAME_LOWER",
       {attribute("strides", Ints{2, 2}), attribute("auto_pad", "SAME_LOWER")},
       {1, 16, 224, 224},
       {1, 1},
       {0, 0},
       {2, 2},
       {1, 1},
       {1, 8, 112, 112}},
      {"dilated",
       {attribute("dilations", Ints{2, 2})},
       {1, 16, 224, 224},
       {0, 0},
       {0, 0},
       {1, 1},
       {2, 2},
       {1, 8, 220, 220}},
      {"truncated",
       {attribute("strides", Ints{2, 2})},
       {1, 16, 8, 8},
       {0, 0},
       {0, 0},
       {2, 2},
       {1, 1},
       {1, 8, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConvModel cm;
    cm.x = c.x;
    cm.attrs = c.attrs;
    AsImported m(qlinear_conv(cm), nchw());
    const Record& y = m.node("y0");
    EXPECT_EQ(y.at("op").as_text(), "conv");
    EXPECT_EQ(y.at("input").as_text(), "x");
    EXPECT_EQ(y.at("filter").as_text(), "w");
    EXPECT_EQ(y.at("head").as_int_list(), c.head);
    EXPECT_EQ(y.at("tail").as_int_list(), c.tail);
    EXPECT_EQ(y.at("stride").as_int_list(), c.stride);
    EXPECT_EQ(y.at("dilation").as_int_list(), c.dilation);
    EXPECT_EQ(y.at("groups").as_int(), 1);
    EXPECT_EQ(y.at("format").as_text(), "nchw");
    EXPECT_EQ(y.at("datatype").as_dtype(), dtypes::uint8);
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.out);
    EXPECT_EQ(y.at("zero_point").as_array().to_doubles(), (std::vector<double>{3}));
    EXPECT_EQ(y.at("quant_axis").as_int(), 0);
  }
}

// Follows the bias through three situations: shared by several convs, already read by a node of
// another kind, and absent.
TEST(ONNXQLinearConv, BiasCopiesAndScales) {
  {
    ConvModel cm;
    cm.convs = 3;
    AsImported m(qlinear_conv(cm), nchw());
    // The first conv reads b; each further one a copy of its own.
    EXPECT_EQ(m.node("y0").at("bias").as_text(), "b");
    EXPECT_EQ(m.node("y1").at("bias").as_text(), "b_1");
    EXPECT_EQ(m.node("y2").at("bias").as_text(), "b_2");
    for (const char* bias : {"b", "b_1", "b_2"}) {
      SCOPED_TRACE(bias);
      // A copy is a new constant node over the same array: the integers are shared, while the
      // quantisation parameters belong to each node.
      const Record& r = m.node(bias);
      EXPECT_EQ(r.at("op").as_text(), "constant");
      EXPECT_TRUE(
          r.at("np_tensor").as_array().shares_storage_with(m.node("b").at("np_tensor").as_array()));
      // x_scale x w_scale, one per output channel; zeros of the bias' type.
      EXPECT_EQ(r.at("quant_scale").as_array().to_doubles(), std::vector<double>(8, 0.125));
      // The zero point has one entry per filter scale, and its type is the bias' int32, not the
      // uint8 of x.
      const NdArray& zp = r.at("zero_point").as_array();
      EXPECT_EQ(zp.dtype(), dtypes::int32);
      EXPECT_EQ(zp.to_doubles(), std::vector<double>(8, 0));
      EXPECT_EQ(r.at("quant_axis").as_int(), 0);
      // A constant has no producer, and an out-degree of 1 shows that no two convs ended up on the
      // same bias node.
      EXPECT_EQ(m.graph().in_degree(bias), 0u);
      EXPECT_EQ(m.graph().out_degree(bias), 1u);
    }
    // The bias comes last because its edge is added after the conv node and its first two
    // operands.
    EXPECT_EQ(m.graph().predecessors("y1"), (TextList{"x", "w", "b_1"}));
    EXPECT_EQ(m.node("x").at("zero_point").as_array().to_doubles(), (std::vector<double>{128}));
    EXPECT_EQ(m.node("w").at("quant_scale").as_array().size(), 8);
    EXPECT_EQ(m.node("w").at("quant_axis").as_int(), 0);
  }
  {
    // A bias that a node of another kind reads is copied too; a free name is found past a
    // tensor of the model named b_1.
    ConvModel cm;
    cm.earlier_reader = true;
    cm.b1_taken = true;
    AsImported m(qlinear_conv(cm), nchw());
    EXPECT_EQ(m.node("y0").at("bias").as_text(), "b_2");
    // The parameters go on the copy alone; on b they would also change how the Relu's operand is
    // described.
    EXPECT_FALSE(m.node("b").contains("quant_scale"));
    EXPECT_FALSE(m.node("b_1").contains("quant_scale"));
  }
  {
    ConvModel cm;
    cm.bias = false;
    AsImported m(qlinear_conv(cm), nchw());
    // Without a bias the key is absent, not empty, and no third edge exists.
    EXPECT_FALSE(m.node("y0").contains("bias"));
    EXPECT_EQ(m.graph().predecessors("y0"), (TextList{"x", "w"}));
  }
}

// The filter's second dimension times the group count must equal the 16 channels of x. The refused
// cases give 12 * 1 = 12, 16 * 2 = 32 and 1 * 8 = 8.
TEST(ONNXQLinearConv, ChannelsAreChecked) {
  for (const auto& [w, group] :
       std::vector<std::pair<Ints, std::int64_t>>{{{8, 12, 3, 3}, 1},    // 12 input channels for 16
                                                  {{8, 16, 3, 3}, 2},    // 16 per group for 8
                                                  {{8, 1, 3, 3}, 8}}) {  // depthwise over 8 of 16
    SCOPED_TRACE(::testing::PrintToString(w));
    ConvModel cm;
    cm.w = w;
    cm.bias = false;
    cm.attrs = {attribute("group", group)};
    import_error<ValueError>(qlinear_conv(cm), nchw());
  }
  {
    ConvModel cm;
    // The accepted depthwise form: 1 * 16 matches the input, and the 16 filters give 16 output
    // channels.
    cm.w = {16, 1, 3, 3};
    cm.attrs = {attribute("group", 16)};
    cm.bias = false;
    AsImported m(qlinear_conv(cm), nchw());
    EXPECT_EQ(m.node("y0").at("groups").as_int(), 16);
    EXPECT_EQ(m.node("y0").at("output_shape").as_int_list(), (Ints{1, 16, 222, 222}));
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
