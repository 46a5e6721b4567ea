// to_channel_quant: per-tensor int8 filters get one scale per output channel.

#include <gtest/gtest.h>

#include <cmath>

#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

TEST(ToChannelQuant, StretchesEachChannelWithinTheInt8Range) {
  // Two input channels, five output channels with the (min, max) pairs
  // (-64, -10), (-127, 0), (0, 0), (0, 64), (-50, 60).
  ConvSpec s{i8({-64, -127, 0, 0, -50, -10, 0, 0, 64, 60}, Shape{1, 1, 2, 5}), f32({0.5f}),
             zp64({0})};
  s.bias = NdArray::from_ints(dtypes::int32, {1, 2, 3, 4, 5});
  auto d = make_driver(conv_graph(s));
  d->to_channel_quant();
  const double k_mixed = 127.0 / 60.0;  // the smaller candidate; 60 maps to 127
  expect_array(d->tensor_dict.at("w"), dtypes::int8,
               {-127, -127, 0, 0, std::nearbyint(-50 * k_mixed), -20, 0, 0, 127, 127},
               Shape{1, 1, 2, 5});
  const Record& w = d->kx_nx_graph.node("w");
  expect_array(w.at("zero_point"), dtypes::int16, {0, 0, 0, 0, 0});
  // The channel of zeros keeps its scale: the bias adds 3 to it.
  const double kf = static_cast<double>(static_cast<float>(k_mixed));
  expect_array(w.at("quant_scale"), dtypes::float32,
               f32s({0.5 / 1.984375, 0.5, 0.5, 0.5 / 1.984375, 0.5 / kf}));
  // The bias follows the filter onto one scale per channel, with the same real values.
  expect_array(d->tensor_dict.at("b"), dtypes::int32, {2, 2, 3, 8, std::nearbyint(5 * kf)});
  expect_array(d->kx_nx_graph.node("b").at("quant_scale"), dtypes::float32,
               f32s({1 / 1.984375, 1.0, 1.0, 1 / 1.984375, 1 / kf}));
}

// After the filter moved to one scale per channel, its int32 bias is on the grid the layer
// contract gives a conv's bias (input scale times the channel's filter scale), and the conv
// computes the same: the stored bias is rounded on its finer grid, within half its step.
TEST(ToChannelQuant, TheConvKeepsItsValues) {
  struct Case {
    const char* what;
    std::vector<std::int8_t> weights;  // [1, 1, 1, 3]
    std::vector<std::int32_t> bias;
  };
  const Case cases[] = {
      {"three channels stretched by different factors", {-1, 3, 127}, {5, -7, 100}},
      {"a channel of zeros with a bias", {0, 2, -5}, {40, 3, -2}},
      {"a channel of zeros without a bias", {0, 2, -5}, {0, 3, -2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConvSpec s{NdArray::from_vector(c.weights, Shape{1, 1, 1, 3}), f32({0.5f}), zp64({0})};
    s.bias = NdArray::from_vector(c.bias, Shape{3});
    s.bias_scales = f32({0.125f});  // input scale 0.25 times filter scale 0.5
    GraphBuilder g = conv_graph(s);
    g.graph.node("in").update(Record{{"quant_scale", f32({0.25f})}, {"zero_point", zp64({0})},
                                     {"output_shape", IntList{1, 1, 2, 1}}});
    g.graph.node("conv").set("output_shape", IntList{1, 1, 2, 3});
    auto d = make_driver(std::move(g), {"in"}, {"conv"});
    const std::map<std::string, NdArray> in{{"in", f32({1.5f, -2.0f}, Shape{1, 1, 2, 1})}};
    const auto before = pass_values::evaluate(*d, in, {"conv"}).at("conv").to_doubles();
    d->to_channel_quant();
    const auto after = pass_values::evaluate(*d, in, {"conv"}).at("conv").to_doubles();
    const auto filter_scales = quant_param_array(d->kx_nx_graph.node("w").at("quant_scale"), dtypes::float64).to_doubles();
    const auto bias_scales = quant_param_array(d->kx_nx_graph.node("b").at("quant_scale"), dtypes::float64).to_doubles();
    ASSERT_EQ(bias_scales.size(), 3u);
    for (std::size_t ch = 0; ch < 3; ++ch) EXPECT_NEAR(bias_scales[ch], 0.25 * filter_scales.at(ch), 1e-9) << ch;
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_NEAR(after[i], before[i], 0.5001 * bias_scales[i % 3]) << i;
  }
}

// A filter of one scale carries whatever axis its reader gave it (the ONNX reader lays the
// axis of a per-tensor DequantizeLinear, 1 by default, out as the input channels, 2): the
// scales per channel lie along the output channels all the same, and the conv computes what
// it computed (three input and three output channels, each output channel another factor).
TEST(ToChannelQuant, TheScalesLieAlongTheOutputChannelsWhateverAxisTheFilterCarried) {
  ConvSpec s{i8({-1, 3, 127, 60, -2, 5, 10, 1, -40}, Shape{1, 1, 3, 3}), f32({0.5f}), zp64({0})};
  GraphBuilder g = conv_graph(s);
  g.graph.node("w").set("quant_axis", 2);
  g.graph.node("in").update(Record{{"quant_scale", f32({0.25f})}, {"zero_point", zp64({0})},
                                   {"output_shape", IntList{1, 1, 2, 3}}});
  g.graph.node("conv").set("output_shape", IntList{1, 1, 2, 3});
  auto d = make_driver(std::move(g), {"in"}, {"conv"});
  const std::map<std::string, NdArray> in{{"in", f32({1.5f, -2.0f, 0.75f, 1.0f, 0.5f, -1.25f}, Shape{1, 1, 2, 3})}};
  const auto before = pass_values::evaluate(*d, in, {"conv"}).at("conv").to_doubles();
  d->to_channel_quant();
  EXPECT_EQ(d->kx_nx_graph.node("w").at("quant_axis"), Value(3));
  const auto after = pass_values::evaluate(*d, in, {"conv"}).at("conv").to_doubles();
  const auto scales = quant_param_array(d->kx_nx_graph.node("w").at("quant_scale"), dtypes::float64).to_doubles();
  ASSERT_EQ(after.size(), before.size());
  // Each stretched weight is rounded within half its channel's new step; three inputs of at
  // most 2 (times the input scale's real values) move the result by at most that much.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_NEAR(after[i], before[i], 3 * 2.0 * 0.5 * scales[i % 3]) << i;
}

TEST(ToChannelQuant, PerChannelScalesAndNonZeroZeroPoints) {
  struct Case {
    const char* what;
    NdArray weights, scales, zeros;
    std::vector<double> stretched, new_scales, new_zeros;
  };
  const std::vector<Case> cases = {
      // Each channel's own scale is divided by its own factor.
      {"one zero point, a scale per channel", i8({-64, -127, -10, 0}, Shape{1, 1, 2, 2}),
       f32({0.5f, 0.25f}), zp64({0}), {-127, -127, -20, 0}, f32s({0.5 / 1.984375, 0.25}),
       {0, 0}},
      // Stretched about the zero point -20: 0 lies 20 above it and goes to 127 above it.
      {"zero point -20", i8({-20, -20, 0, -20}, Shape{1, 1, 2, 2}), f32({1.0f}), zp64({-20}),
       {-20, -20, 107, -20}, f32s({1.0 / static_cast<double>(127.0f / 20.0f), 0.0}), {-20, -20}},
      // Zero point 4: 127 above it is past the int8 range, so channel 0 stretches to 123
      // above it (127); channel 1 stretches to 127 below it.
      {"zero point 4", i8({8, 4, 4, 0}, Shape{1, 1, 2, 2}), f32({1.0f}), zp64({4}), {127, 4, 4, -123},
       f32s({1.0 / static_cast<double>(123.0f / 4.0f), 1.0 / static_cast<double>(127.0f / 4.0f)}), {4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = make_driver(conv_graph({c.weights, c.scales, c.zeros}));
    d->to_channel_quant();
    expect_array(d->tensor_dict.at("w"), dtypes::int8, c.stretched);
    const Record& w = d->kx_nx_graph.node("w");
    expect_array(w.at("quant_scale"), dtypes::float32, c.new_scales);
    expect_array(w.at("zero_point"), dtypes::int16, c.new_zeros);
  }
}

TEST(ToChannelQuant, FiltersThatAreAlreadyPerChannelOrSingleChannelStay) {
  const std::vector<std::pair<const char*, ConvSpec>> cases = {
      {"one output channel", {i8({5, 6}, Shape{1, 1, 2, 1}), f32({0.5f}), zp64({0})}},
      {"already per channel", {i8({5, 6}, Shape{1, 1, 1, 2}), f32({0.5f, 0.25f}), zp64({0, 0})}},
      {"values without axes",
       {i8({5, 6}, Shape{1, 1, 1, 2}), NdArray::scalar(dtypes::float32, 0.5),
        NdArray::scalar(dtypes::int64, 0)}},
  };
  for (const auto& [what, spec] : cases) {
    SCOPED_TRACE(what);
    auto d = make_driver(conv_graph(spec));
    const Record before = d->kx_nx_graph.node("w");
    d->to_channel_quant();
    EXPECT_EQ(d->kx_nx_graph.node("w"), before);
  }
}

TEST(ToChannelQuant, AfterToTensorQuantTheFilterIsPerChannelAgain) {
  ConvSpec s{i8({10, 7, -3, -8, 5, 1}, Shape{1, 1, 3, 2}), f32({0.25f, 0.5f}), zp64({0, 0})};
  auto d = make_driver(conv_graph(s));
  d->to_tensor_quant();
  d->to_channel_quant();
  // After to_tensor_quant: channel 0 [5, -2, 2], channel 1 [7, -8, 1], one scale 0.5.
  expect_array(d->tensor_dict.at("w"), dtypes::int8,
               {127, 111, -51, -127, 51, 16});
  const Record& w = d->kx_nx_graph.node("w");
  expect_array(w.at("zero_point"), dtypes::int16, {0, 0});
  expect_array(w.at("quant_scale"), dtypes::float32,
               f32s({0.5 / static_cast<double>(127.0f / 5.0f), 0.5 / static_cast<double>(127.0f / 8.0f)}));
}

}  // namespace
}  // namespace kestrova_qnf
