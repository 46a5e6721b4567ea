// to_tensor_quant and to_channel_quant: requantised weights, scales and zero points.

#include <gtest/gtest.h>

#include <cmath>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

// conv_graph turns one of these into a model. The tests fill weights, scales and zeros by
// position, so a field inserted or moved among the first three would change what they mean. The
// last axis varies fastest: values {10, 7, -3, -8} in shape {1, 1, 2, 2} give output channel 0 the
// weights [10, -3] and channel 1 [7, -8].
struct ConvSpec {
  NdArray weights;  // height, width, input channels, output channels
  NdArray scales;
  NdArray zeros;
  std::int64_t groups = 1;
  DType filter_type = dtypes::int8;
  std::optional<NdArray> bias = std::nullopt;  // int32 values; scales in bias_scales
  NdArray bias_scales = f32({1.0f});
};

// Builds the smallest model the passes act on: an int8 input, a constant filter, an optional
// constant bias and one conv. The tests look tensors and nodes up by the fixed names "w", "b" and
// "conv".
GraphBuilder conv_graph(const ConvSpec& s) {
  GraphBuilder b;
  b.node("in", {{"op", "external"}, {"datatype", dtypes::int8}});
  b.constant("w", s.weights,
             {{"datatype", s.filter_type}, {"quant_scale", s.scales}, {"zero_point", s.zeros},
              {"quant_axis", 3}});
  Record conv{{"op", "conv"}, {"input", "in"}, {"filter", "w"}, {"groups", s.groups},
              {"datatype", dtypes::int8}};
  if (s.bias) {
    // The bias gets one int32 zero point per bias value, whatever the length of bias_scales.
    b.constant("b", *s.bias,
               {{"datatype", dtypes::int32},
                {"quant_scale", s.bias_scales},
                {"zero_point", NdArray::zeros(dtypes::int32, {s.bias->size()})}});
    conv.set("bias", "b");
  }
  b.node("conv", conv);
  return b;
}

// The zero points start as int64, a type that neither pass writes: to_tensor_quant leaves uint8
// and to_channel_quant int16. The type alone therefore shows whether a filter was converted.
NdArray zp64(std::vector<std::int64_t> v) { return NdArray::from_ints(dtypes::int64, v); }

// Scales as float32 values, the way the pass stores them.
std::vector<double> f32s(std::vector<double> v) {
  for (double& d : v) d = static_cast<double>(static_cast<float>(d));
  return v;
}

// ---- to_tensor_quant ----

TEST(ToTensorQuant, RequantisesChannelsToTheLargestScaleAndTheBiasToMatch) {
  // Channel 0 holds [10, -3, 5], channel 1 [7, -8, 1].
  ConvSpec s{i8({10, 7, -3, -8, 5, 1}, Shape{1, 1, 3, 2}), f32({0.25f, 0.5f}), zp64({0, 0})};
  // Bias and filter scales keep the ratio 0.125 / 0.25 = 0.25 / 0.5 = 0.5 in both channels, so the
  // new bias scale is 0.5 * 0.5 = 0.25. The first value goes from 40 * 0.125 to 20 * 0.25, both
  // 5.0; the second is on that scale already and stays -7.
  s.bias = NdArray::from_ints(dtypes::int32, {40, -7});
  s.bias_scales = f32({0.125f, 0.25f});
  auto d = make_driver(conv_graph(s));
  ConsoleCapture out;
  d->to_tensor_quant();
  EXPECT_EQ(out.text(), "");
  const Graph& g = d->kx_nx_graph;
  // Channel 0 is multiplied by 0.25 / 0.5 = 0.5, and halves round to the even neighbour: -3 gives
  // -1.5 and then -2, 5 gives 2.5 and then 2. Channel 1 has the largest scale and keeps its
  // integers.
  expect_array(d->tensor_dict.at("w"), dtypes::int8, {5, 7, -2, -8, 2, 1}, Shape{1, 1, 3, 2});
  expect_array(g.node("w").at("quant_scale"), dtypes::float32, {0.5});
  expect_array(g.node("w").at("zero_point"), dtypes::uint8, {0});
  // The axis attribute stays on the node although only one scale is left.
  EXPECT_EQ(g.node("w").at("quant_axis"), Value(3));
  expect_array(d->tensor_dict.at("b"), dtypes::int32, {20, -7});
  expect_array(g.node("b").at("quant_scale"), dtypes::float32, {0.25});
  expect_array(g.node("b").at("zero_point"), dtypes::int32, {0});
}

// A channel is irregular when its zero point is not 0. One such channel is converted without a
// warning; two bring the warning, and with force_quant_tensor they are zeroed as well.
TEST(ToTensorQuant, IrregularZeroPoints) {
  const char* warning =
      "WARNING: irregular per-channel weights observed, might due to insufficient training "
      "for QAT\nWARNING: Trying to convert (pruning) ill-conditioned weights w\n";
  struct Case {
    const char* what;
    std::vector<std::int64_t> zeros;
    bool force;
    std::vector<double> weights, scale, bias, bias_scale;
    const char* printed;
  };
  // One input channel, three output channels [10, 20, 30] with scales [0.5, 0.25, 1.0];
  // bias [100, 100, 100] with scales [0.5, 0.25, 1.0]. Each channel is requantised about
  // its own zero point, so the new zero point 0 keeps its real values.
  const std::vector<Case> cases = {
      {"single non-zero zero point", {0, 5, 0}, false, {5, 4, 30}, {1.0}, {50, 25, 100}, {1.0}, ""},
      {"several, not forced", {0, 3, 7}, false, {5, 4, 23}, {1.0}, {50, 25, 100}, {1.0}, warning},
      {"several, forced: pruned", {0, 3, 7}, true, {10, 0, 0}, {0.5}, {100, 50, 200}, {0.5}, warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConvSpec s{i8({10, 20, 30}, Shape{1, 1, 1, 3}), f32({0.5f, 0.25f, 1.0f}), zp64(c.zeros)};
    s.bias = NdArray::from_ints(dtypes::int32, {100, 100, 100});
    s.bias_scales = f32({0.5f, 0.25f, 1.0f});
    PipelineOptions o;
    o.force_quant_tensor = c.force;
    auto d = make_driver(conv_graph(s), {}, {}, o);
    ConsoleCapture out;
    d->to_tensor_quant();
    // Warnings are captured apart from ordinary output, which has to stay empty even in the cases
    // that warn.
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(out.warnings_text(), c.printed);
    expect_array(d->tensor_dict.at("w"), dtypes::int8, c.weights);
    expect_array(d->kx_nx_graph.node("w").at("quant_scale"), dtypes::float32, c.scale);
    expect_array(d->kx_nx_graph.node("w").at("zero_point"), dtypes::uint8, {0});
    expect_array(d->tensor_dict.at("b"), dtypes::int32, c.bias);
    expect_array(d->kx_nx_graph.node("b").at("quant_scale"), dtypes::float32, c.bias_scale);
  }
}

// The first case has a single scale, so the check also covers filters that need no conversion. In
// the second case NaN stands beside a negative scale and the NaN/Inf message wins, which fixes the
// order of the two checks.
TEST(ToTensorQuant, InvalidScalesAreValueErrors) {
  const double nan = std::nan("");
  struct Case {
    std::vector<float> scales;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{0.0f}, "Model contains Negative/Zero scale values"},
      {{static_cast<float>(nan), -1.0f}, "Model contains NaN/Inf scale values"},
      {{0.5f, INFINITY}, "Model contains NaN/Inf scale values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto n = static_cast<std::int64_t>(c.scales.size());
    ConvSpec s{NdArray::zeros(dtypes::int8, {1, 1, 1, n}), f32(c.scales),
               NdArray::zeros(dtypes::int64, {n})};
    auto d = make_driver(conv_graph(s));
    try {
      d->to_tensor_quant();
      // Without this line a call that returns normally would skip the handler and the test would
      // pass. An exception of another type is not caught here and fails the test too.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// When forced, the common scale comes from the channels whose zero point is 0. With zero points 1
// and 2 there is none to take it from, so the pass has to throw.
TEST(ToTensorQuant, ForcedWithoutAnyRegularChannelIsAValueError) {
  ConvSpec s{i8({1, 2}, Shape{1, 1, 1, 2}), f32({0.5f, 0.25f}), zp64({1, 2})};
  PipelineOptions o;
  o.force_quant_tensor = true;
  auto d = make_driver(conv_graph(s), {}, {}, o);
  ConsoleCapture out;
  EXPECT_THROW(d->to_tensor_quant(), ValueError);
}

TEST(ToTensorQuant, StretchedChannelsSaturateAtTheInt8Range) {
  // Forced: the largest scale is taken over channel 0 only; channel 1 (one irregular zero
  // point, so not pruned) has a factor of 4 and would leave the int8 range.
  ConvSpec s{i8({50, 100, -50, -100}, Shape{1, 1, 2, 2}), f32({0.1f, 0.4f}), zp64({0, 1})};
  // The common scale is 0.1 and channel 1 is stretched by 0.4 / 0.1 = 4 about its zero point 1:
  // (100 - 1) * 4 = 396 is clamped to 127 and (-100 - 1) * 4 = -404 to -128. Without the clamp the
  // values would not fit int8.
  PipelineOptions o;
  o.force_quant_tensor = true;
  auto d = make_driver(conv_graph(s), {}, {}, o);
  d->to_tensor_quant();
  expect_array(d->tensor_dict.at("w"), dtypes::int8, {50, 127, -50, -128});
}

TEST(ToTensorQuant, GroupedAndDepthwiseConvsOnlyWhenForced) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    // Depthwise layout: height, width, channels, 1; the scales run along the third axis.
    ConvSpec s{i8({10, 20, 30}, Shape{1, 1, 3, 1}), f32({0.5f, 0.25f, 1.0f}), zp64({0, 0, 0})};
    // Three groups over three channels make the conv depthwise. When forced, the common scale is
    // 1.0, so 10 * 0.5 and 20 * 0.25 both become 5 and 30 stays.
    s.groups = 3;
    PipelineOptions o;
    o.force_quant_tensor = force;
    auto d = make_driver(conv_graph(s), {}, {}, o);
    d->to_tensor_quant();
    expect_array(d->tensor_dict.at("w"), dtypes::int8,
                 force ? std::vector<double>{5, 5, 30} : std::vector<double>{10, 20, 30},
                 Shape{1, 1, 3, 1});
  }
}

// Filters that neither pass converts, each with a bias that must stay as well.
std::vector<std::pair<const char*, GraphBuilder>> unconverted_filters() {
  // Unchanged, this filter meets the conditions of to_tensor_quant: int8, two scales, zero points
  // 0, one group. Each entry below alters one property, so that property alone explains why the
  // filter is left.
  auto spec = [] {
    ConvSpec s{i8({1, 2, 3, 4}, Shape{1, 1, 2, 2}), f32({0.5f, 0.25f}), zp64({0, 0})};
    s.bias = NdArray::from_ints(dtypes::int32, {3, 4});
    return s;
  };
  std::vector<std::pair<const char*, GraphBuilder>> out;
  // The change is made on the finished graph because conv_graph always writes these attributes,
  // and a ConvSpec cannot express a missing one.
  auto with = [&](const char* what, auto change) {
    ConvSpec s = spec();
    GraphBuilder b = conv_graph(s);
    change(b);
    out.emplace_back(what, std::move(b));
  };
  // Only the attribute changes; the stored array is still int8. The selection therefore has to go
  // by the node's datatype.
  with("uint8 filter", [](GraphBuilder& b) { b.graph.node("w").set("datatype", dtypes::uint8); });
  with("float32 filter", [](GraphBuilder& b) { b.graph.node("w").set("datatype", dtypes::float32); });
  with("no datatype", [](GraphBuilder& b) { b.graph.node("w").erase("datatype"); });
  with("no quant_scale", [](GraphBuilder& b) { b.graph.node("w").erase("quant_scale"); });
  with("no zero_point", [](GraphBuilder& b) { b.graph.node("w").erase("zero_point"); });
  with("filter not a constant", [](GraphBuilder& b) { b.graph.node("w").set("op", "relu"); });
  with("groups 2", [](GraphBuilder& b) { b.graph.node("conv").set("groups", 2); });
  return out;
}

TEST(FilterRequantisation, FiltersOutsideTheSelectionAreLeftAlone) {
  for (auto& [what, graph] : unconverted_filters()) {
    SCOPED_TRACE(what);
    auto d = make_driver(std::move(graph));
    // The passes work on the driver's own graph, so the state to compare with is copied before
    // they run.
    const Graph before = d->kx_nx_graph;
    const NdArray w = d->tensor_dict.at("w");
    ConsoleCapture out;
    d->to_tensor_quant();
    d->to_channel_quant();
    EXPECT_EQ(out.text(), "");
    for (const auto& name : before.nodes()) {
      EXPECT_EQ(d->kx_nx_graph.node(name), before.node(name)) << name;
    }
    // Sharing storage is a stricter test than equal values: it also fails if a pass stores a new
    // array with the same numbers.
    EXPECT_TRUE(d->tensor_dict.at("w").shares_storage_with(w));
  }
}

// With one scale there is nothing to merge. The zero point is still int64 rather than uint8, which
// shows that the node was not rewritten at all.
TEST(ToTensorQuant, PerTensorFilterIsLeftAlone) {
  ConvSpec s{i8({10, 7}, Shape{1, 1, 1, 2}), f32({0.25f}), zp64({0})};
  s.bias = NdArray::from_ints(dtypes::int32, {40, -7});
  s.bias_scales = f32({0.125f});
  auto d = make_driver(conv_graph(s));
  d->to_tensor_quant();
  expect_array(d->tensor_dict.at("w"), dtypes::int8, {10, 7});
  expect_array(d->kx_nx_graph.node("w").at("zero_point"), dtypes::int64, {0});
  expect_array(d->tensor_dict.at("b"), dtypes::int32, {40, -7});
}

// ---- to_channel_quant ----

TEST(ToChannelQuant, StretchesEachChannelWithinTheInt8Range) {
  // Two input channels, five output channels with the (min, max) pairs
  // (-64, -10), (-127, 0), (0, 0), (0, 64), (-50, 60).
  ConvSpec s{i8({-64, -127, 0, 0, -50, -10, 0, 0, 64, 60}, Shape{1, 1, 2, 5}), f32({0.5f}),
             zp64({0})};
  // Each channel is multiplied by the smaller of 127 / max and -127 / min, so its furthest value
  // lands on 127 or -127. For (-64, -10) that is 127 / 64 = 1.984375, and -10 becomes -19.8,
  // rounded to -20. The channel (-127, 0) has factor 1 and stays.
  s.bias = NdArray::from_ints(dtypes::int32, {1, 2, 3, 4, 5});
  auto d = make_driver(conv_graph(s));
  d->to_channel_quant();
  const double k_mixed = 127.0 / 60.0;  // the smaller candidate; 60 maps to 127
  expect_array(d->tensor_dict.at("w"), dtypes::int8,
               {-127, -127, 0, 0, std::nearbyint(-50 * k_mixed), -20, 0, 0, 127, 127},
               Shape{1, 1, 2, 5});
  const Record& w = d->kx_nx_graph.node("w");
  // The single zero point is repeated for every output channel. The all-zero channel has nothing
  // to stretch and gets scale 0.0.
  expect_array(w.at("zero_point"), dtypes::int16, {0, 0, 0, 0, 0});
  expect_array(w.at("quant_scale"), dtypes::float32,
               f32s({0.5 / 1.984375, 0.5, 0.0, 0.5 / 1.984375,
                     0.5 / static_cast<double>(static_cast<float>(k_mixed))}));
  // The bias is not touched.
  expect_array(d->tensor_dict.at("b"), dtypes::int32, {1, 2, 3, 4, 5});
  expect_array(d->kx_nx_graph.node("b").at("quant_scale"), dtypes::float32, {1.0});
}

TEST(ToChannelQuant, PerChannelScalesAndNonZeroZeroPoints) {
  struct Case {
    const char* what;
    NdArray weights, scales, zeros;
    std::vector<double> stretched, new_scales, new_zeros;
  };
  // In the second case channel 1 holds only its zero point -20, so it counts as empty and gets
  // scale 0.0, just as an all-zero channel does with zero point 0. In channel 0 the value 0
  // becomes -20 + 20 * 127 / 20 = 107.
  const std::vector<Case> cases = {
      // Each channel's own scale is divided by its own factor.
      {"one zero point, a scale per channel", i8({-64, -127, -10, 0}, Shape{1, 1, 2, 2}),
       f32({0.5f, 0.25f}), zp64({0}), {-127, -127, -20, 0}, f32s({0.5 / 1.984375, 0.25}),
       {0, 0}},
      // Stretched about the zero point -20: 0 lies 20 above it and goes to 127 above it.
      {"zero point -20", i8({-20, -20, 0, -20}, Shape{1, 1, 2, 2}), f32({1.0f}), zp64({-20}),
       {-20, -20, 107, -20}, f32s({1.0 / static_cast<double>(127.0f / 20.0f), 0.0}), {-20, -20}},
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
  // The last case differs from a convertible filter only in rank: its scale and zero point are
  // scalars, whereas f32({0.5f}) is an array with one axis.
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

// The two passes do not cancel out, because the rounding of the first remains. Weight -3 at scale
// 0.25 stood for -0.75; it became -2 at 0.5, and now -51 at 0.5 / 25.4, which is about -1.0.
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
