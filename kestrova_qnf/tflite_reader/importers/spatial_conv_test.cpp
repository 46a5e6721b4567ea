// CONV_2D and DEPTHWISE_CONV_2D: window geometry, groups, keys, the missing bias, the
// single-channel depthwise filter, quantised models, messages and errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/tflite_reader/importers/spatial_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;

// Builds one-convolution models from a compact spec and checks the node that the reader makes of
// them, or the error it raises. The geometry cases compare complete nodes against this key list,
// in order, and the later tests vary the bias, filter layout, quantisation and data operand. The
// last test edits a built model into a malformed one and expects an exact message and an untouched
// graph. A key that the importer adds, drops or moves has to be changed here as well, since two
// other tests derive their expectations from this list.
const std::vector<std::string> kConvKeys = {
    "op",   "input",  "filter",     "bias",     "dilation", "stride",      "head",
    "tail", "groups", "activation", "datatype", "format",   "output_shape"};

// The four-entry lists are in NHWC order, so the window's values sit at index 1 (height) and 2
// (width). The outer entries are 1 for dilation and stride and 0 for head and tail.
struct GeometryCase {
  std::string name;
  ConvSpec spec;
  IntList output_shape;
  IntList dilation;
  IntList stride;
  IntList head;
  IntList tail;
  std::int64_t groups;
  std::string activation;
};

// The filter is in TFLite's order [out, h, w, in]. Padding is the schema code, 0 for SAME and 1
// for VALID, and other codes pass through unchanged so that the error cases can use them.
ConvSpec conv(Shape32 input, Shape32 filter, int stride, int padding, int dilation = 1) {
  ConvSpec s;
  s.input = std::move(input);
  s.filter = std::move(filter);
  s.stride_h = s.stride_w = stride;
  s.padding = padding;
  s.dilation_h = s.dilation_w = dilation;
  return s;
}

// The filter is [1, h, w, out] with stride 1 and SAME padding. The importer derives the groups as
// out / multiplier, so 64 output channels with multiplier 2 give 32 groups.
ConvSpec depthwise(Shape32 input, Shape32 filter, int multiplier) {
  ConvSpec s = conv(std::move(input), std::move(filter), 1, 0);
  s.depthwise = true;
  s.multiplier = multiplier;
  return s;
}

TEST(TFLiteSpatialConv, WindowGeometryAndGroups) {
  ConvSpec relu6 = conv({1, 224, 224, 3}, {32, 3, 3, 3}, 2, 0);
  relu6.activation = 3;
  // Height and width differ in input, filter and stride, so swapping them anywhere changes the
  // result. Height 7 with stride 2 gives 4 rows and needs 3 * 2 + 3 - 7 = 2 rows of padding, one
  // at each end; width 5 under a filter of width 1 needs none.
  ConvSpec rectangular = conv({1, 7, 5, 4}, {8, 3, 1, 4}, 1, 0);
  rectangular.stride_h = 2;
  const IntList zeros{0, 0, 0, 0};
  const IntList ones{1, 1, 1, 1};
  // clang-format off
  const std::vector<GeometryCase> cases = {
      {"same stride 2, odd total at the tail", relu6, {1, 112, 112, 32}, ones, {1, 2, 2, 1},
       zeros, {0, 1, 1, 0}, 1, "relu6"},
      {"depthwise multiplier 1", depthwise({1, 112, 112, 32}, {1, 3, 3, 32}, 1),
       {1, 112, 112, 32}, ones, ones, {0, 1, 1, 0}, {0, 1, 1, 0}, 32, "linear"},
      {"depthwise multiplier 2", depthwise({1, 56, 56, 32}, {1, 3, 3, 64}, 2), {1, 56, 56, 64},
       ones, ones, {0, 1, 1, 0}, {0, 1, 1, 0}, 32, "linear"},
      {"valid stride 2", conv({1, 10, 10, 8}, {16, 3, 3, 8}, 2, 1), {1, 4, 4, 16}, ones,
       {1, 2, 2, 1}, zeros, zeros, 1, "linear"},
      {"valid dilation 2", conv({1, 10, 10, 8}, {16, 3, 3, 8}, 1, 1, 2), {1, 6, 6, 16},
       {1, 2, 2, 1}, ones, zeros, zeros, 1, "linear"},
      {"same dilation 2", conv({1, 10, 10, 8}, {16, 3, 3, 8}, 1, 0, 2), {1, 10, 10, 16},
       {1, 2, 2, 1}, ones, {0, 2, 2, 0}, {0, 2, 2, 0}, 1, "linear"},
      {"height before width", rectangular, {1, 4, 5, 8}, ones, {1, 2, 1, 1}, {0, 1, 0, 0},
       {0, 1, 0, 0}, 1, "linear"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w(conv_model(c.spec));
    w.walk();
    EXPECT_THAT(w.printed, ElementsAre());
    const Record& y = w.node("y");
    // The comparison includes the order of the keys, which is the order in which import_CONV sets
    // them.
    EXPECT_EQ(y.keys(), kConvKeys);
    EXPECT_EQ(y.at("op"), Value("conv"));
    EXPECT_EQ(y.at("input"), Value("x"));
    EXPECT_EQ(y.at("filter"), Value("w"));
    EXPECT_EQ(y.at("bias"), Value("b"));
    EXPECT_EQ(y.at("output_shape"), Value(c.output_shape));
    EXPECT_EQ(y.at("dilation"), Value(c.dilation));
    EXPECT_EQ(y.at("stride"), Value(c.stride));
    EXPECT_EQ(y.at("head"), Value(c.head));
    EXPECT_EQ(y.at("tail"), Value(c.tail));
    EXPECT_EQ(y.at("groups"), Value(c.groups));
    EXPECT_EQ(y.at("activation"), Value(c.activation));
    EXPECT_EQ(y.at("datatype"), Value(dtypes::float32));
    EXPECT_EQ(y.at("format"), Value("nhwc"));
    // The edges follow the operand order of the node: data, filter, bias.
    EXPECT_THAT(w.graph().predecessors("y"), ElementsAre("x", "w", "b"));
    // The output tensor comes after the data, the filter and the bias if there is one, so its
    // index is 3 with a bias and 2 without.
    EXPECT_EQ(w.reader->tensor_map.at(2 + (c.spec.bias ? 1 : 0)), "y");
  }
}

// A bias index of -1, or no third input at all: no bias key and no bias edge (the driver
// gives the conv a zero bias later).
TEST(TFLiteSpatialConv, ConvolutionWithoutBias) {
  for (const bool depthwise_conv : {false, true}) {
    for (const bool listed : {true, false}) {
      SCOPED_TRACE(std::string(depthwise_conv ? "depthwise" : "conv") +
                   (listed ? ", bias -1" : ", two inputs"));
      ConvSpec s = depthwise_conv ? depthwise({1, 8, 8, 4}, {1, 3, 3, 4}, 1)
                                  : conv({1, 8, 8, 3}, {4, 3, 3, 3}, 1, 0);
      s.bias = false;
      TFLiteModelBuilder b;
      b.output(add_conv(b, s, b.input("x", TensorType::FLOAT32, s.input)));
      // Dropping the last entry removes the -1 placeholder, which leaves an operator that lists
      // just its data and filter. Both forms must give the same node.
      if (!listed) b.operators()[0].inputs.pop_back();
      Imported m(b.finish());
      const Record& y = m.node("y");
      EXPECT_FALSE(y.contains("bias"));
      // Apart from the bias, the node must keep its full set of keys.
      EXPECT_EQ(y.keys().size(), kConvKeys.size() - 1);
      EXPECT_THAT(m.graph().predecessors("y"), ElementsAre("x", "w"));
    }
  }
}

// A depthwise convolution of one input channel has groups 1, so its filter must be a plain
// conv filter: after the reader it is laid out height, width, 1, output channels, with the
// per-channel quantisation on the output channels.
TEST(TFLiteSpatialConv, SingleChannelDepthwiseGetsAPlainFilter) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::INT8, {1, 4, 4, 1}, Quant::per_tensor(0.5f, 0));
  // The 72 values run from 0 to 71, which fits int8 and makes every entry distinct, so any
  // misplaced element shows up in the comparison below.
  std::vector<std::int8_t> values(3 * 3 * 8);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>(i);
  const std::vector<float> scales{1, 2, 3, 4, 5, 6, 7, 8};
  const int w = b.constant<std::int8_t>(
      "w", {1, 3, 3, 8}, values, Quant::per_channel(scales, std::vector<std::int64_t>(8), 3));
  const int y = b.tensor("y", TensorType::INT8, {1, 4, 4, 8}, Quant::per_tensor(0.25f, 1));
  ts::DepthwiseConv2DOptionsT o;
  o.stride_h = o.stride_w = 1;
  // 8 output channels / multiplier 8 = 1 group, which together with more than one output channel
  // is what sends the filter through plain_filter.
  o.depth_multiplier = 8;
  b.op(BuiltinOperator::DEPTHWISE_CONV_2D, {x, w, -1}, {y}, o);
  b.output(y);
  Imported m(b.finish());

  const Record& conv_node = m.node("y");
  EXPECT_EQ(conv_node.at("groups"), Value(1));
  // The rearranged filter is a new constant named after the conv's output, so the original
  // constant is not altered for other readers.
  EXPECT_EQ(conv_node.at("filter"), Value("y_ks_conv_filter"));
  EXPECT_THAT(m.graph().predecessors("y"), ElementsAre("x", "y_ks_conv_filter"));
  EXPECT_FALSE(m.graph().has_node("w"));  // read by nothing else: pruned
  const Record& filter = m.node("y_ks_conv_filter");
  // The shape goes from [1, 3, 3, 8] to [8, 3, 3, 1] in plain_filter, and the filter pass then
  // lays that out as [3, 3, 1, 8].
  EXPECT_EQ(filter.at("output_shape"), Value(IntList{3, 3, 1, 8}));
  EXPECT_EQ(filter.at("datatype"), Value(dtypes::int8));
  // The axis makes the same round trip as the output channels: 3 in the model, 0 after the
  // transpose in plain_filter, 3 again after the filter pass.
  EXPECT_EQ(filter.at("quant_axis"), Value(3));
  EXPECT_EQ(filter.at("quant_scale").as_array().to_doubles(),
            std::vector<double>(scales.begin(), scales.end()));
  // Entry [h, w, 0, o] is the depthwise filter's [0, h, w, o].
  const NdArray laid_out = filter.at("np_tensor").as_array();
  // Moving an axis of size 1 does not change the flat order, so after both rearrangements the
  // values must be back in their original sequence.
  for (std::int64_t i = 0; i < 3 * 3 * 8; ++i) {
    EXPECT_EQ(laid_out.get_int(i), values[static_cast<std::size_t>(i)]) << i;
  }
  // The conv's own quantisation comes from its output tensor.
  EXPECT_EQ(conv_node.at("quant_scale").as_array().to_doubles(), std::vector<double>{0.25});
}

// Quantised int8 models with per-channel filters: the conv takes its output tensor's
// parameters; the reader lays the filters out and moves their quantised axis.
TEST(TFLiteSpatialConv, QuantisedPerChannelFilters) {
  for (const bool depthwise_conv : {false, true}) {
    SCOPED_TRACE(depthwise_conv ? "depthwise" : "conv");
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::INT8, {1, 6, 6, 4}, Quant::per_tensor(0.5f, -3));
    const Shape32 filter_shape = depthwise_conv ? Shape32{1, 3, 3, 4} : Shape32{4, 3, 3, 4};
    const int w = b.constant<std::int8_t>(
        "w", filter_shape, std::vector<std::int8_t>(volume(filter_shape), 1),
        Quant::per_channel({0.1f, 0.2f, 0.3f, 0.4f}, {0, 0, 0, 0}, depthwise_conv ? 3 : 0));
    // Each bias scale is the input scale 0.5 times the filter scale of that channel, for example
    // 0.5 * 0.3 = 0.15.
    const int bias = b.constant<std::int32_t>(
        "b", {4}, {1, 2, 3, 4}, Quant::per_channel({0.05f, 0.1f, 0.15f, 0.2f}, {0, 0, 0, 0}, 0));
    const int y = b.tensor("y", TensorType::INT8, {1, 3, 3, 4}, Quant::per_tensor(0.75f, 5));
    // SAME with stride 2 takes the 6x6 input to 3x3. Activation code 1 is relu.
    ConvSpec s = conv({1, 6, 6, 4}, filter_shape, 2, 0);
    s.activation = 1;
    if (depthwise_conv) {
      auto o = conv_options<ts::DepthwiseConv2DOptionsT>(s);
      o.depth_multiplier = 1;
      b.op(BuiltinOperator::DEPTHWISE_CONV_2D, {x, w, bias}, {y}, o);
    } else {
      b.op(BuiltinOperator::CONV_2D, {x, w, bias}, {y}, conv_options<ts::Conv2DOptionsT>(s));
    }
    b.output(y);
    Imported m(b.finish());

    const Record& node = m.node("y");
    std::vector<std::string> keys = kConvKeys;
    // The quantisation keys come after the conv's own keys, so a quantised node is the float
    // node's list with three more at the end.
    keys.insert(keys.end(), {"quant_scale", "zero_point", "quant_axis"});
    EXPECT_EQ(node.keys(), keys);
    EXPECT_EQ(node.at("datatype"), Value(dtypes::int8));
    EXPECT_EQ(node.at("activation"), Value("relu"));  // conv nodes keep it fused
    EXPECT_EQ(node.at("groups"), Value(depthwise_conv ? 4 : 1));
    EXPECT_EQ(node.at("output_shape"), Value(IntList{1, 3, 3, 4}));
    EXPECT_EQ(node.at("quant_scale").as_array().to_doubles(), std::vector<double>{0.75});
    EXPECT_EQ(node.at("zero_point").as_array().to_ints(), std::vector<std::int64_t>{5});
    // The output tensor has a single scale, and its axis stays 0 even though the filter is
    // quantised per channel.
    EXPECT_EQ(node.at("quant_axis"), Value(0));
    const Record& filter = m.node("w");
    // Both filters end up with height and width first. The depthwise one, [1, 3, 3, 4] in the
    // model, keeps its 4 channels on axis 2, with the 1 behind them.
    EXPECT_EQ(filter.at("output_shape"),
              Value(depthwise_conv ? IntList{3, 3, 4, 1} : IntList{3, 3, 4, 4}));
    EXPECT_EQ(filter.at("quant_axis"), Value(depthwise_conv ? 2 : 3));
    EXPECT_EQ(filter.at("quant_scale").as_array().size(), 4);
  }
}

TEST(TFLiteSpatialConv, MessageForConstantData) {
  for (const bool depthwise_conv : {false, true}) {
    SCOPED_TRACE(depthwise_conv ? "depthwise" : "conv");
    ConvSpec s = depthwise_conv ? depthwise({1, 4, 4, 2}, {1, 3, 3, 2}, 1)
                                : conv({1, 4, 4, 2}, {2, 3, 3, 2}, 1, 0);
    TFLiteModelBuilder b;
    // The data operand is a constant instead of a model input, which is the case that import_CONV
    // passes to report_constant_data after adding the node.
    const int x = zeros_constant(b, "x", s.input);
    b.output(add_conv(b, s, x));
    Walk w(b);
    w.walk();
    const std::string name = depthwise_conv ? "DEPTHWISE_CONV_2D" : "CONV_2D";
    expect_not_implemented_on_constant_data(w, name);
  }
}

TEST(TFLiteSpatialConv, MalformedOperatorsEndTheReadAndLeaveNothing) {
  // The edit runs on the finished builder, for faults that a ConvSpec cannot express, such as a
  // missing options table or a bias without a producer. The kind is the name of the error type.
  struct ErrorCase {
    std::string name;
    ConvSpec spec;
    std::function<void(TFLiteModelBuilder&)> edit;
    std::string kind;
    std::string message;
  };
  // 48 % 5 leaves 3, so no whole number of groups exists. The multipliers 0 and -2 below need the
  // lower bound of 1: a remainder by 0 is undefined, and 8 % -2 is 0, which would pass the
  // divisibility test.
  ConvSpec bad_multiplier = depthwise({1, 8, 8, 32}, {1, 3, 3, 48}, 5);
  ConvSpec zero_stride = conv({1, 8, 8, 3}, {4, 3, 3, 3}, 0, 0);
  const auto none = [](TFLiteModelBuilder&) {};
  // The grouped cases follow refuse_grouped_conv. 4 input channels with 2 per filter give 2
  // groups, and 6 outputs divide by 2, so the operator is refused as grouped. With 3 outputs, or
  // with 6 inputs and 4 per filter, the division fails and check_layer_channels reports the
  // mismatch instead. In the dilated VALID case, 3 taps spread by 3 span 7 pixels, more than the
  // 5x6 input holds.
  const std::vector<ErrorCase> cases = {
      {"depth multiplier does not divide", bad_multiplier, none, "ValueError",
       "DEPTHWISE_CONV_2D (operator 0, output 'y'): its depth multiplier 5 does not give its output channels 48 "
       "from the input channels 32 (a depth multiplier is at least 1 and divides the output channels)"},
      {"depth multiplier 0", depthwise({1, 8, 8, 4}, {1, 3, 3, 4}, 0), none, "ValueError",
       "DEPTHWISE_CONV_2D (operator 0, output 'y'): its depth multiplier 0 does not give its output channels 4 "
       "from the input channels 4 (a depth multiplier is at least 1 and divides the output channels)"},
      {"depth multiplier -2", depthwise({1, 8, 8, 4}, {1, 3, 3, 8}, -2), none, "ValueError",
       "DEPTHWISE_CONV_2D (operator 0, output 'y'): its depth multiplier -2 does not give its output channels 8 "
       "from the input channels 4 (a depth multiplier is at least 1 and divides the output channels)"},
      // Option values that describe no window, or that TFLite does not define, in a table the
      // operator carries.
      {"stride 0", zero_stride, none, "ValueError",
       "CONV_2D (operator 0, output 'y'): its Conv2DOptions table gives stride_w 0, stride_h 0, which describe "
       "no window"},
      {"depthwise stride -1 and dilation 0", depthwise({1, 8, 8, 4}, {1, 3, 3, 4}, 1),
       [](TFLiteModelBuilder& b) {
         // The stride and the dilation are each spoiled in one direction, and the message must
         // list those two fields without the valid ones beside them.
         auto& o = *b.operators()[0].options.AsDepthwiseConv2DOptions();
         o.stride_h = -1;
         o.dilation_w_factor = 0;
       },
       "ValueError",
       "DEPTHWISE_CONV_2D (operator 0, output 'y'): its DepthwiseConv2DOptions table gives stride_h -1, "
       "dilation_w_factor 0, which describe no window"},
      {"valid window dilated past the input", conv({1, 5, 6, 3}, {4, 3, 3, 3}, 1, 1, 3), none, "ValueError",
       "CONV_2D (operator 0, output 'y'): its 3x3 VALID window, dilated by 3 x 3, is larger than its 5x6 input"},
      {"padding 5", conv({1, 8, 8, 3}, {4, 3, 3, 3}, 1, 5), none, "ValueError",
       "CONV_2D (operator 0, output 'y'): its Conv2DOptions table holds padding 5, which TFLite does not define "
       "(it defines SAME 0, VALID 1)"},
      {"padding -1 and a bias type of no tensor type", conv({1, 8, 8, 3}, {4, 3, 3, 3}, 1, -1),
       [](TFLiteModelBuilder& b) {
         // Together with the padding of -1 this puts two undefined codes in one table, and a
         // single error must report both.
         b.operators()[0].options.AsConv2DOptions()->quantized_bias_type = static_cast<ts::TensorType>(99);
       },
       "ValueError",
       "CONV_2D (operator 0, output 'y'): its Conv2DOptions table holds padding -1, which TFLite does not define "
       "(it defines SAME 0, VALID 1); quantized_bias_type 99, which TFLite does not define (it defines the codes "
       "0 to 22)"},
      {"no options table", conv({1, 8, 8, 3}, {4, 3, 3, 3}, 1, 0),
       [](TFLiteModelBuilder& b) { b.operators()[0].options.Reset(); }, "ValueError",
       "CONV_2D (operator 0, output 'y') carries no Conv2DOptions options table, and the table's defaults "
       "(stride_w 0, stride_h 0) describe no window; the model file must give the table"},
      {"bias produced by nothing", conv({1, 8, 8, 3}, {4, 3, 3, 3}, 1, 0),
       [](TFLiteModelBuilder& b) {
         // The builder already holds x, w, b and y as tensors 0 to 3, so the new one gets index 4,
         // which the message quotes.
         b.operators()[0].inputs[2] = b.tensor("u", TensorType::FLOAT32, {4});
       },
       "ValueError",
       "CONV_2D (operator 0, output 'y'): input 2 reads tensor 4 'u', which no model input, "
       "constant or operator defines (its buffer holds no data and no operator before this one "
       "writes it)"},
      {"filter with a short shape", conv({1, 8, 8, 3}, {4, 3}, 1, 0), none, "IndexError",
       "filter shape index 2 out of range (size 2)"},
      {"input with a short shape", conv({1, 8}, {4, 3, 3, 3}, 1, 0), none, "IndexError",
       "input shape index 2 out of range (size 2)"},
      // Channel counts that disagree with the filter.
      {"depthwise groups and input channels", depthwise({1, 8, 8, 16}, {1, 3, 3, 48}, 1), none,
       "ValueError",
       "DEPTHWISE_CONV_2D 'y': the input has 16 channels, but the weights expect 48 (48 groups "
       "of 1); the model file is inconsistent"},
      {"input channels", conv({1, 8, 8, 5}, {4, 3, 3, 3}, 1, 0), none, "ValueError",
       "CONV_2D 'y': the input has 5 channels, but the weights expect 3; the model file is "
       "inconsistent"},
      // A filter that takes a part of the input's channels: a grouped convolution where that
      // part divides the input's channels and the groups the output's, as TFLite's kernel
      // reads it, which the converter does not take (only depthwise ones); inconsistent
      // otherwise.
      {"two groups", conv({1, 8, 8, 4}, {6, 3, 3, 2}, 1, 0), none, "ValueError",
       "CONV_2D (operator 0, output 'y'): a grouped convolution of 2 groups (its filter takes 2 of the input's 4 "
       "channels in each) does not convert; the converter takes grouped convolutions only where they are "
       "depthwise (DEPTHWISE_CONV_2D)"},
      {"one channel per group", conv({1, 8, 8, 4}, {4, 3, 3, 1}, 1, 0), none, "ValueError",
       "CONV_2D (operator 0, output 'y'): a grouped convolution of 4 groups (its filter takes 1 of the input's 4 "
       "channels in each) does not convert; the converter takes grouped convolutions only where they are "
       "depthwise (DEPTHWISE_CONV_2D)"},
      {"input channels the filter's do not divide", conv({1, 8, 8, 6}, {4, 3, 3, 4}, 1, 0), none, "ValueError",
       "CONV_2D 'y': the input has 6 channels, but the weights expect 4; the model file is inconsistent"},
      {"groups that do not divide the output channels", conv({1, 8, 8, 4}, {3, 3, 3, 2}, 1, 0), none,
       "ValueError", "CONV_2D 'y': the input has 4 channels, but the weights expect 2; the model file is inconsistent"},
      {"bias length", conv({1, 8, 8, 3}, {4, 3, 3, 3}, 1, 0),
       [](TFLiteModelBuilder& b) {
         // The filter gives 4 output channels, so a bias of 6 values fails the length check
         // although it is a valid constant.
         b.operators()[0].inputs[2] = zeros_constant(b, "b6", {6});
       },
       "ValueError",
       "CONV_2D 'y': the bias holds 6 values, but the layer has 4 output channels; the model "
       "file is inconsistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFLiteModelBuilder b;
    // The operator has to be in the builder before the edit runs, because the edits reach into
    // operators()[0], and the reader must be given the model after the edit.
    b.output(add_conv(b, c.spec, b.input("x", TensorType::FLOAT32, c.spec.input)));
    c.edit(b);
    Walk w(b);
    EXPECT_EQ(w.error(), std::make_pair(c.kind, c.message));
    // This holds because import_CONV finishes its checks before it adds a node. A check placed
    // after plain_filter or add_output_node could leave part of a convolution behind.
    EXPECT_TRUE(w.unchanged());
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
