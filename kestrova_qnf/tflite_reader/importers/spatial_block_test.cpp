// A MobileNet-style block through the whole reader, float and int8 with per-channel filters:
// conv (relu6), pad, depthwise conv (relu6), pointwise conv, average pool, fully connected,
// softmax.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/importers/spatial_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;

// Builds a small image classifier as a TFLite model, reads it back and checks the resulting graph
// node by node. The Block class appends tensors and operators to one builder in execution order,
// with its helpers choosing plain float or quantised constants from a single flag, and model()
// hands over the finished bytes. The test runs the same expectations on both variants, then adds
// the quantisation checks for int8. Since model() appends to the builder it shares with the
// helpers, a Block is meant for one call.
class Block {
 public:
  explicit Block(bool int8) : int8_(int8) {}

  ModelBytes model() {
    const int x = b_.input("x", type(), {1, 16, 16, 3}, activation_quant());
    ConvSpec stem;
    stem.stride_h = stem.stride_w = 2;
    stem.activation = 3;
    const int c1 = conv("c1", x, {8, 3, 3, 3}, stem);
    // One (before, after) row per NHWC dimension: height and width grow by 1 on both sides, so
    // c1's 8x8 result becomes p1's 10x10.
    const int pad = b_.constant<std::int32_t>("pad", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
    const int p1 = b_.tensor("p1", type(), {1, 10, 10, 8}, activation_quant());
    b_.op(BuiltinOperator::PAD, {c1, pad}, {p1});
    ConvSpec dw = stem;
    // Padding 1 is VALID, so the explicit PAD supplies the border: (10 - 3) / 2 + 1 = 4 positions
    // per side, rounding the division down.
    dw.padding = 1;
    dw.depthwise = true;
    const int d1 = conv("d1", p1, {1, 3, 3, 8}, dw);
    ConvSpec pointwise;
    pointwise.activation = 3;
    const int c2 = conv("c2", d1, {16, 1, 1, 8}, pointwise);
    const int g = b_.tensor("g", type(), {1, 1, 1, 16}, activation_quant());
    ts::Pool2DOptionsT pool;
    // The 4x4 VALID window covers d1's and c2's whole 4x4 extent, which leaves one position per
    // channel for the fully connected layer.
    pool.filter_height = pool.filter_width = 4;
    pool.stride_h = pool.stride_w = 1;
    pool.padding = ts::Padding::VALID;
    b_.op(BuiltinOperator::AVERAGE_POOL_2D, {c2}, {g}, pool);
    const int fw = weights("fw", {10, 16}, 0);
    const int fb = bias("fb", 10);
    const int f = b_.tensor("f", type(), {1, 10}, activation_quant());
    b_.op(BuiltinOperator::FULLY_CONNECTED, {g, fw, fb}, {f}, ts::FullyConnectedOptionsT());
    const int out = b_.tensor("out", type(), {1, 10}, activation_quant());
    ts::SoftmaxOptionsT softmax;
    softmax.beta = 1.0f;
    b_.op(BuiltinOperator::SOFTMAX, {f}, {out}, softmax);
    b_.output(out);
    return b_.finish();
  }

 private:
  TensorType type() const { return int8_ ? TensorType::INT8 : TensorType::FLOAT32; }
  // At zero point -128 and scale 0.05 the int8 range covers real 0 to 12.75, so relu6's upper
  // bound of 6 fits, at -8.
  std::optional<Quant> activation_quant() const {
    return int8_ ? std::optional<Quant>(Quant::per_tensor(0.05f, -128)) : std::nullopt;
  }
  // Weights with one scale per output channel (along `axis`) in the int8 model.
  int weights(const std::string& name, const Shape32& shape, int axis) {
    if (!int8_) return zeros_constant(b_, name, shape);
    const auto channels = static_cast<std::size_t>(shape[static_cast<std::size_t>(axis)]);
    // The zero points are value-initialised to 0, one for each scale, so both vectors have the
    // length of the quantised axis.
    return b_.constant<std::int8_t>(name, shape, std::vector<std::int8_t>(volume(shape), 1),
                                    Quant::per_channel(std::vector<float>(channels, 0.02f),
                                                       std::vector<std::int64_t>(channels), axis));
  }
  // The int8 bias scale is the input scale times the weight scale, 0.05 * 0.02 = 0.001. One value
  // serves the whole tensor because the weight channels share the scale 0.02.
  int bias(const std::string& name, int channels) {
    if (!int8_) return zeros_constant(b_, name, {channels});
    return b_.constant<std::int32_t>(name, {channels},
                                     std::vector<std::int32_t>(static_cast<std::size_t>(channels)),
                                     Quant::per_tensor(0.001f, 0));
  }
  int conv(const std::string& name, int x, const Shape32& filter, const ConvSpec& s) {
    // The output channels are on axis 3 of a depthwise filter [1, h, w, out] and on axis 0 of a
    // conv filter [out, h, w, in]. The weight scales and the bias length must follow the same
    // axis.
    const int w = weights(name + "_w", filter, s.depthwise ? 3 : 0);
    const int bias_index = bias(name + "_b", filter[s.depthwise ? 3 : 0]);
    // The declared shape 1x1x1x1 is a placeholder: the importer works out the node's shape from
    // the window, so the shape checks in the test cannot pass by copying this one.
    const int y = b_.tensor(name, type(), {1, 1, 1, 1}, activation_quant());
    if (s.depthwise) {
      auto o = conv_options<ts::DepthwiseConv2DOptionsT>(s);
      o.depth_multiplier = 1;
      b_.op(BuiltinOperator::DEPTHWISE_CONV_2D, {x, w, bias_index}, {y}, o);
    } else {
      b_.op(BuiltinOperator::CONV_2D, {x, w, bias_index}, {y}, conv_options<ts::Conv2DOptionsT>(s));
    }
    return y;
  }

  bool int8_;
  TFLiteModelBuilder b_;
};

TEST(TFLiteSpatialBlock, MobileNetStyleBlockImportsEndToEnd) {
  for (const bool int8 : {false, true}) {
    SCOPED_TRACE(int8 ? "int8" : "float32");
    Imported m(Block(int8).model());
    EXPECT_THAT(messages(m.printed), ElementsAre());
    EXPECT_EQ(m.result.inputs, std::vector<std::string>{"x"});
    EXPECT_EQ(m.result.outputs, std::vector<std::string>{"out"});

    // The layers in order; the relu6 stayed fused. The pad went into the depthwise conv: it
    // fills with real 0, which in the int8 model is its zero point -128.
    std::vector<std::string> ops;
    for (const auto& name : m.graph().topological_sort()) {
      const std::string& op = m.node(name).at("op").as_text();
      // Constants are skipped because the weights and biases are nodes too, and their place among
      // the layers is not what this list checks.
      if (op != "constant") ops.push_back(name + ":" + op);
    }
    const std::vector<std::string> expected_ops = {"x:external", "c1:conv",  "d1:conv",    "c2:conv",
                                                   "g:avg_pool", "f:linear", "out:softmax"};
    EXPECT_EQ(ops, expected_ops);
    // This is the constant holding the padding amounts. Once the depthwise conv has taken them
    // over, no layer reads it, so it must not stay behind.
    EXPECT_FALSE(m.graph().has_node("pad"));
    const std::string d1_input = "c1";
    const IntList d1_padding{0, 1, 1, 0};

    const Record& c1 = m.node("c1");
    EXPECT_EQ(c1.at("output_shape"), Value(IntList{1, 8, 8, 8}));
    // SAME with stride 2 on 16 pixels needs (8 - 1) * 2 + 3 - 16 = 1 pixel of padding, and the odd
    // one goes to the tail.
    EXPECT_EQ(c1.at("tail"), Value(IntList{0, 1, 1, 0}));
    EXPECT_EQ(c1.at("activation"), Value("relu6"));
    const Record& d1 = m.node("d1");
    EXPECT_EQ(d1.at("input"), Value(d1_input));
    EXPECT_THAT(m.graph().predecessors("d1"), ::testing::UnorderedElementsAre("d1_w", "d1_b", d1_input));
    EXPECT_EQ(d1.at("head"), Value(d1_padding));
    EXPECT_EQ(d1.at("tail"), Value(d1_padding));
    EXPECT_EQ(d1.at("groups"), Value(8));
    // The absorbed padding counts towards the window: (8 + 1 + 1 - 3) / 2 + 1 = 4.
    EXPECT_EQ(d1.at("output_shape"), Value(IntList{1, 4, 4, 8}));
    EXPECT_EQ(m.node("c2").at("output_shape"), Value(IntList{1, 4, 4, 16}));
    EXPECT_EQ(m.node("g").at("output_shape"), Value(IntList{1, 1, 1, 16}));
    EXPECT_EQ(m.node("f").at("output_shape"), Value(IntList{1, 10}));
    EXPECT_EQ(m.node("f").at("bias"), Value("fb"));
    EXPECT_EQ(m.node("out").at("output_shape"), Value(IntList{1, 10}));

    // Filters in the graph's layout: height, width, input channels, output channels (a
    // depthwise filter: channels, 1).
    EXPECT_EQ(m.node("c1_w").at("output_shape"), Value(IntList{3, 3, 3, 8}));
    EXPECT_EQ(m.node("d1_w").at("output_shape"), Value(IntList{3, 3, 8, 1}));
    EXPECT_EQ(m.node("c2_w").at("output_shape"), Value(IntList{1, 1, 8, 16}));
    EXPECT_EQ(m.node("fw").at("output_shape"), Value(IntList{10, 16}));
    if (int8) {
      for (const auto& name : {"c1", "d1", "c2", "g", "f", "out"}) {
        EXPECT_EQ(m.node(name).at("datatype"), Value(dtypes::int8)) << name;
        // The softmax output is included, so every checked layer carries the zero point of its own
        // output tensor.
        EXPECT_EQ(m.node(name).at("zero_point").as_array().to_ints(),
                  std::vector<std::int64_t>{-128})
            << name;
      }
      // The quantised axis has to move with the layout: output channels go from axis 0 to 3 in a
      // conv filter, and from axis 3 to 2 in a depthwise one.
      EXPECT_EQ(m.node("c1_w").at("quant_axis"), Value(3));
      EXPECT_EQ(m.node("d1_w").at("quant_axis"), Value(2));
      EXPECT_EQ(m.node("c2_w").at("quant_scale").as_array().size(), 16);
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
