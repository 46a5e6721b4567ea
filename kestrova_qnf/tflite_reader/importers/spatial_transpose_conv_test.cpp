// TRANSPOSE_CONV: operand order, output shape, its own SAME padding split, the optional
// bias, the fused activation of newer models, messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "kestrova_qnf/tflite_reader/importers/spatial_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;

struct TransposeSpec {
  Shape32 input{1, 4, 4, 2};
  Shape32 filter{3, 3, 3, 2};  // output channels, height, width, input channels
  std::vector<std::int32_t> output{1, 8, 8, 3};
  int stride = 2;
  int padding = 0;
  int activation = 0;
  int bias = 1;  // 1 a bias constant, -1 the index -1, 0 no fourth input
  bool constant_shape = true;
  bool constant_input = false;
  std::vector<std::int32_t> recorded{1, 7, 8, 3};  // the output tensor's stored shape
};

// Tensors: sizes 0, w 1, x 2, [b 3], y.
ModelBytes transpose_model(const TransposeSpec& s) {
  TFLiteModelBuilder b;
  const auto rank = static_cast<std::int32_t>(s.output.size());
  const int sizes = s.constant_shape ? b.constant<std::int32_t>("sizes", {rank}, s.output)
                                     : b.input("sizes", TensorType::INT32, {4});
  const int w = zeros_constant(b, "w", s.filter);
  const int x = s.constant_input ? zeros_constant(b, "x", s.input)
                                 : b.input("x", TensorType::FLOAT32, s.input);
  std::vector<std::int32_t> inputs{sizes, w, x};
  if (s.bias == 1) inputs.push_back(zeros_constant(b, "b", {s.filter[0]}));
  if (s.bias == -1) inputs.push_back(-1);
  const int y = b.tensor("y", TensorType::FLOAT32, s.recorded);
  ts::TransposeConvOptionsT o;
  o.padding = padding_code(s.padding);
  o.stride_h = o.stride_w = s.stride;
  o.fused_activation_function = activation_code(s.activation);
  b.op(BuiltinOperator::TRANSPOSE_CONV, inputs, {y}, o);
  b.output(y);
  return b.finish();
}

// SAME: head is the crop at the start of the full result (stride * (in - 1) + kernel), as
// the operator computes it: the smaller half of an odd total, never negative; tail the rest,
// negative when the output is larger than the full result.
TEST(TFLiteSpatialTransposeConv, SamePaddingSplit) {
  struct Case {
    int stride, in, kernel, out;
    std::int64_t head, tail;
  };
  const std::vector<Case> cases = {{2, 4, 3, 8, 0, 1}, {2, 4, 4, 8, 1, 1},  {2, 4, 3, 7, 1, 1},
                                   {1, 5, 3, 5, 1, 1}, {2, 4, 2, 9, 0, -1}, {2, 4, 2, 10, 0, -2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.stride << ", " << c.in << ", " << c.kernel << ", " << c.out);
    TransposeSpec s;
    s.stride = c.stride;
    // Width keeps 4 -> 8 with kernel 4: head 1, tail 1.
    s.input = {1, c.in, 4, 2};
    s.filter = {3, c.kernel, 4, 2};
    s.output = {1, c.out, 8 * c.stride / 2, 3};
    Walk w(transpose_model(s));
    w.walk();
    const Record& y = w.node("y");
    const std::int64_t width_total = c.stride * 3 + 4 - 8 * c.stride / 2;
    EXPECT_EQ(y.at("head"), Value(IntList{0, c.head, width_total / 2, 0}));
    EXPECT_EQ(y.at("tail"), Value(IntList{0, c.tail, width_total - width_total / 2, 0}));
  }
}

// VALID: nothing is cropped at the start; the end gives up what the output lacks of the full
// result, or (negative) holds what the output has beyond it: the output padding TensorFlow
// allows (input 2, kernel 2, stride 3: full 5, outputs 5 to 7).
TEST(TFLiteSpatialTransposeConv, ValidPaddingCropsOrExtendsTheEnd) {
  for (const auto& [out, tail] : std::vector<std::pair<int, std::int64_t>>{{5, 0}, {6, -1}, {7, -2}}) {
    TransposeSpec s;
    s.padding = 1;
    s.stride = 3;
    s.input = {1, 2, 2, 2};
    s.filter = {3, 2, 2, 2};
    s.output = {1, out, 5, 3};
    Walk w(transpose_model(s));
    w.walk();
    EXPECT_EQ(w.node("y").at("head"), Value(IntList{0, 0, 0, 0})) << out;
    EXPECT_EQ(w.node("y").at("tail"), Value(IntList{0, tail, 0, 0})) << out;
  }
}

// An output shape the model computes: the recorded one is taken only where it is fully known
// and belongs to the input, the filter and the padding.
TEST(TFLiteSpatialTransposeConv, ARecordedOutputShapeIsChecked) {
  struct Case {
    std::vector<std::int32_t> recorded;
    std::optional<std::vector<std::int32_t>> signature;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{1, 9, 8, 3}, std::nullopt, "its height 9 gives 5 under SAME padding"},
           {{2, 7, 8, 3}, std::nullopt, "has another batch than the input [1, 4, 4, 2]"},
           {{1, 7, 8, 3}, std::vector<std::int32_t>{1, -1, -1, 3}, "leaves entries open (-1)"},
       }) {
    TransposeSpec s;
    s.constant_shape = false;
    s.recorded = c.recorded;
    ModelBytes bytes = transpose_model(s);
    if (c.signature) {
      // Rebuild with the signature on the output tensor.
      TFLiteModelBuilder b;
      const int sizes = b.input("sizes", TensorType::INT32, {4});
      const int w = zeros_constant(b, "w", s.filter);
      const int x = b.input("x", TensorType::FLOAT32, s.input);
      const int bias = zeros_constant(b, "b", {s.filter[0]});
      testsupport::TensorSpec spec;
      spec.name = "y";
      spec.shape = c.recorded;
      spec.shape_signature = c.signature;
      const int y = b.tensor(spec);
      ts::TransposeConvOptionsT o;
      o.stride_h = o.stride_w = 2;
      b.op(BuiltinOperator::TRANSPOSE_CONV, {sizes, w, x, bias}, {y}, o);
      b.output(y);
      bytes = b.finish();
    }
    Walk w(bytes);
    const auto [kind, message] = w.error();
    EXPECT_EQ(kind, "ValueError");
    EXPECT_THAT(message, ::testing::HasSubstr("TRANSPOSE_CONV (operator 0, output 'y')"));
    EXPECT_THAT(message, ::testing::HasSubstr(c.message));
    EXPECT_TRUE(w.unchanged());
  }
}

TEST(TFLiteSpatialTransposeConv, NodeOperandsAndOutputShape) {
  TransposeSpec valid;
  valid.padding = 1;
  TransposeSpec no_slot;
  no_slot.bias = 0;
  TransposeSpec absent;
  absent.bias = -1;
  TransposeSpec dynamic;
  dynamic.constant_shape = false;
  struct Case {
    std::string name;
    TransposeSpec spec;
    IntList head;
    IntList tail;
    IntList output_shape;
    bool bias;
    bool warned;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"same, bias", TransposeSpec(), {0, 0, 0, 0}, {0, 1, 1, 0}, {1, 8, 8, 3}, true, false},
      // VALID crops nothing at the start; the full result (9) is one longer than the output.
      {"valid", valid, {0, 0, 0, 0}, {0, 1, 1, 0}, {1, 8, 8, 3}, true, false},
      {"bias -1", absent, {0, 0, 0, 0}, {0, 1, 1, 0}, {1, 8, 8, 3}, false, false},
      {"no bias slot", no_slot, {0, 0, 0, 0}, {0, 1, 1, 0}, {1, 8, 8, 3}, false, false},
      // The stored output shape [1, 7, 8, 3], also for the padding.
      {"output shape not constant", dynamic, {0, 1, 0, 0}, {0, 1, 1, 0}, {1, 7, 8, 3}, true,
       true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w(transpose_model(c.spec));
    w.walk();
    EXPECT_EQ(w.printed,
              c.warned ? std::vector<std::string>{"WARNING: TRANSPOSE_CONV (operator 0, output "
                                                  "'y'): " + w.reader->calc_warning_message +
                                                  " The shape taken is [1, 7, 8, 3]: its "
                                                  "output-shape operand 'sizes' is computed by "
                                                  "the model; batch, channels, height and width "
                                                  "agree with the input, the filter and the "
                                                  "padding."}
                       : std::vector<std::string>{});
    Record expected{{"op", "transpose_conv"},
                    {"input", "x"},
                    {"filter", "w"},
                    {"dilation", IntList{1, 1, 1, 1}},
                    {"stride", IntList{1, 2, 2, 1}},
                    {"head", c.head},
                    {"tail", c.tail},
                    {"activation", "linear"},
                    {"datatype", dtypes::float32},
                    {"format", "nhwc"},
                    {"output_shape", c.output_shape}};
    if (c.bias) expected.set("bias", "b");
    EXPECT_EQ(w.node("y"), expected);
    if (c.bias) {
      EXPECT_THAT(w.graph().predecessors("y"), ElementsAre("x", "w", "b"));
    } else {
      EXPECT_THAT(w.graph().predecessors("y"), ElementsAre("x", "w"));
    }
  }
}

// After the reader: the filter is laid out like a conv filter, the output-shape constant is
// gone, and a fused activation of a newer model is a node of its own.
TEST(TFLiteSpatialTransposeConv, AfterTheReader) {
  TransposeSpec s;
  s.activation = 3;
  Imported m(transpose_model(s));
  EXPECT_FALSE(m.graph().has_node("sizes"));
  EXPECT_EQ(m.node("w").at("output_shape"), Value(IntList{3, 3, 2, 3}));
  EXPECT_EQ(m.node("y").at("op"), Value("relu6"));
  const Record& pre = m.node("y_preact_ks");
  EXPECT_EQ(pre.at("op"), Value("transpose_conv"));
  EXPECT_EQ(pre.at("activation"), Value("linear"));
}

// The filter [3, 3, 3, 2] fixes 3 output and 2 input channels: an output shape, a bias or
// an input that says otherwise is refused, naming the node, before anything is added (5
// and 0x20000004 output channels are the reproducers of a flipped bit; the latter once
// asked the zero-bias pass for a 2 GiB bias).
TEST(TFLiteSpatialTransposeConv, ShapesThatDisagreeWithTheFilterAreRefused) {
  struct Case {
    std::string name;
    TransposeSpec spec;
    std::string text;
  };
  std::vector<Case> cases;
  for (const std::int32_t channels : {4, 0x20000004, 2}) {
    TransposeSpec s;
    s.output = {1, 8, 8, channels};
    cases.push_back({"output channels " + std::to_string(channels), s,
                     "the output shape gives " + std::to_string(channels) +
                         " channels, but the weights hold 3 output channels"});
  }
  {
    TransposeSpec s;
    s.input = {1, 4, 4, 5};
    cases.push_back({"input channels", s, "the input has 5 channels, but the weights expect 2"});
  }
  {
    TransposeSpec s;
    s.output = {1, 8, 8};
    cases.push_back({"three-entry output shape", s, "does not have the four NHWC entries"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w(transpose_model(c.spec));
    const auto [kind, text] = w.error();
    EXPECT_EQ(kind, "ValueError");
    EXPECT_EQ(text.rfind("TRANSPOSE_CONV 'y': ", 0), 0u) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_TRUE(w.unchanged());
  }

  // A bias whose length is not the filter's output channels.
  TFLiteModelBuilder b;
  const int sizes = b.constant<std::int32_t>("sizes", {4}, {1, 8, 8, 3});
  const int w = zeros_constant(b, "w", {3, 3, 3, 2});
  const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
  const int bias = zeros_constant(b, "b", {4});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 8, 8, 3});
  ts::TransposeConvOptionsT o;
  o.stride_h = o.stride_w = 2;
  b.op(BuiltinOperator::TRANSPOSE_CONV, {sizes, w, x, bias}, {y}, o);
  b.output(y);
  Walk walk(b);
  EXPECT_EQ(walk.error().second,
            "TRANSPOSE_CONV 'y': the bias holds 4 values, but the layer has 3 output channels; "
            "the model file is inconsistent");
  EXPECT_TRUE(walk.unchanged());
}

// An output-shape operand of 64-bit sizes cannot wrap the SAME padding arithmetic.
TEST(TFLiteSpatialTransposeConv, PaddingArithmeticIsChecked) {
  TFLiteModelBuilder b;
  const int sizes = b.constant<std::int64_t>(
      "sizes", {4}, {1, std::numeric_limits<std::int64_t>::max(), 8, 3});
  const int w = zeros_constant(b, "w", {3, 3, 3, 2});
  const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 8, 8, 3});
  ts::TransposeConvOptionsT o;
  o.stride_h = o.stride_w = 2;
  b.op(BuiltinOperator::TRANSPOSE_CONV, {sizes, w, x}, {y}, o);
  b.output(y);
  Walk walk(b);
  const auto [kind, text] = walk.error();
  EXPECT_EQ(kind, "ValueError");
  EXPECT_NE(text.find("overflows"), std::string::npos) << text;
  EXPECT_TRUE(walk.unchanged());
}

TEST(TFLiteSpatialTransposeConv, ConstantDataOperand) {
  TransposeSpec s;
  s.constant_input = true;
  Walk w(transpose_model(s));
  w.walk();
  EXPECT_THAT(w.printed, ElementsAre(not_implemented("TRANSPOSE_CONV", 0, "y")));
  EXPECT_EQ(w.reader->tensor_map.at(4), "y");
  EXPECT_FALSE(w.node("y").contains("np_tensor"));
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
