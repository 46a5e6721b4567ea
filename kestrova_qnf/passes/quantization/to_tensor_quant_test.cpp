// to_tensor_quant: per-channel int8 filters get one scale; weights, bias and zero points follow.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

TEST(ToTensorQuant, RequantisesChannelsToTheLargestScaleAndTheBiasToMatch) {
  // Channel 0 holds [10, -3, 5], channel 1 [7, -8, 1].
  ConvSpec s{i8({10, 7, -3, -8, 5, 1}, Shape{1, 1, 3, 2}), f32({0.25f, 0.5f}), zp64({0, 0})};
  s.bias = NdArray::from_ints(dtypes::int32, {40, -7});
  s.bias_scales = f32({0.125f, 0.25f});
  auto d = make_driver(conv_graph(s));
  ConsoleCapture out;
  d->to_tensor_quant();
  EXPECT_EQ(out.text(), "");
  const Graph& g = d->kx_nx_graph;
  expect_array(d->tensor_dict.at("w"), dtypes::int8, {5, 7, -2, -8, 2, 1}, Shape{1, 1, 3, 2});
  expect_array(g.node("w").at("quant_scale"), dtypes::float32, {0.5});
  expect_array(g.node("w").at("zero_point"), dtypes::uint8, {0});
  EXPECT_EQ(g.node("w").at("quant_axis"), Value(3));
  expect_array(d->tensor_dict.at("b"), dtypes::int32, {20, -7});
  expect_array(g.node("b").at("quant_scale"), dtypes::float32, {0.25});
  expect_array(g.node("b").at("zero_point"), dtypes::int32, {0});
}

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
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(out.warnings_text(), c.printed);
    expect_array(d->tensor_dict.at("w"), dtypes::int8, c.weights);
    expect_array(d->kx_nx_graph.node("w").at("quant_scale"), dtypes::float32, c.scale);
    expect_array(d->kx_nx_graph.node("w").at("zero_point"), dtypes::uint8, {0});
    expect_array(d->tensor_dict.at("b"), dtypes::int32, c.bias);
    expect_array(d->kx_nx_graph.node("b").at("quant_scale"), dtypes::float32, c.bias_scale);
  }
}

// Forced, the largest scale is taken over the regular channels; irregular ones would be
// pruned (their weights zeroed), which the model does not compute: refused by name.
TEST(ToTensorQuant, ForcedWithSeveralIrregularChannelsIsRefused) {
  ConvSpec s{i8({10, 20, 30}, Shape{1, 1, 1, 3}), f32({0.5f, 0.25f, 1.0f}), zp64({0, 3, 7})};
  PipelineOptions o;
  o.force_quant_tensor = true;
  auto d = make_driver(conv_graph(s), {}, {}, o);
  ConsoleCapture out;
  try {
    d->to_tensor_quant();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot convert filter w to per-tensor quantisation: channels 1, 2 have zero points other "
              "than 0, and pruning them would zero weights the model uses (convert without "
              "--force-quant-tensor to requantise each channel about its own zero point)");
  }
}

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
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ToTensorQuant, ForcedWithoutAnyRegularChannelIsAValueError) {
  ConvSpec s{i8({1, 2}, Shape{1, 1, 1, 2}), f32({0.5f, 0.25f}), zp64({1, 2})};
  PipelineOptions o;
  o.force_quant_tensor = true;
  auto d = make_driver(conv_graph(s), {}, {}, o);
  ConsoleCapture out;
  EXPECT_THROW(d->to_tensor_quant(), ValueError);
}

TEST(ToTensorQuant, WeightsThatWouldLeaveTheInt8RangeAreRefused) {
  // Forced: the largest scale is taken over channel 0 only; channel 1 (one irregular zero
  // point, so not pruned) has a factor of 4 and would leave the int8 range: clipped, the
  // weights 39.6 and -40.4 would become 12.7 and -12.8.
  ConvSpec s{i8({50, 100, -50, -100}, Shape{1, 1, 2, 2}), f32({0.1f, 0.4f}), zp64({0, 1})};
  PipelineOptions o;
  o.force_quant_tensor = true;
  auto d = make_driver(conv_graph(s), {}, {}, o);
  try {
    d->to_tensor_quant();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot convert filter w to per-tensor quantisation: requantised "
                                         "to one scale, its weights would leave the int8 range (-404 to 396)"),
              std::string::npos)
        << e.what();
  }
}

TEST(ToTensorQuant, GroupedAndDepthwiseConvsOnlyWhenForced) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    // Depthwise layout: height, width, channels, 1; the scales run along the third axis.
    ConvSpec s{i8({10, 20, 30}, Shape{1, 1, 3, 1}), f32({0.5f, 0.25f, 1.0f}), zp64({0, 0, 0})};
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
  auto spec = [] {
    ConvSpec s{i8({1, 2, 3, 4}, Shape{1, 1, 2, 2}), f32({0.5f, 0.25f}), zp64({0, 0})};
    s.bias = NdArray::from_ints(dtypes::int32, {3, 4});
    return s;
  };
  std::vector<std::pair<const char*, GraphBuilder>> out;
  auto with = [&](const char* what, auto change) {
    ConvSpec s = spec();
    GraphBuilder b = conv_graph(s);
    change(b);
    out.emplace_back(what, std::move(b));
  };
  with("uint8 filter", [](GraphBuilder& b) { b.graph.node("w").set("datatype", dtypes::uint8); });
  with("float32 filter", [](GraphBuilder& b) { b.graph.node("w").set("datatype", dtypes::float32); });
  with("no datatype", [](GraphBuilder& b) { b.graph.node("w").erase("datatype"); });
  with("no quant_scale", [](GraphBuilder& b) { b.graph.node("w").erase("quant_scale"); });
  with("no zero_point", [](GraphBuilder& b) { b.graph.node("w").erase("zero_point"); });
  with("filter not a constant", [](GraphBuilder& b) { b.graph.node("w").set("op", "relu"); });
  with("groups 2", [](GraphBuilder& b) { b.graph.node("conv").set("groups", 2); });
  // The bias is requantised with the filter: one the model computes (no stored integers, as a
  // model input holds none) or one without a grid leaves both as they are, checked before the
  // bias is read (each ended in a bare KeyError).
  with("int32 bias computed by the model", [](GraphBuilder& b) {
    Record& bias = b.graph.node("b");
    bias.set("op", "external");
    bias.erase("np_tensor");
  });
  with("float bias without a grid", [](GraphBuilder& b) {
    Record& bias = b.graph.node("b");
    for (const char* key : {"quant_scale", "zero_point"}) bias.erase(key);
    bias.set("datatype", dtypes::float32);
    bias.set("np_tensor", f32({3, 4}));
  });
  // The same under a filter of one scale, which to_channel_quant would stretch: an int32 bias
  // that cannot follow it onto one scale per channel keeps the filter on its grid.
  auto per_tensor = [&](const char* what, auto change) {
    ConvSpec s{i8({1, 2, 3, 4}, Shape{1, 1, 2, 2}), f32({0.5f}), zp64({0})};
    s.bias = NdArray::from_ints(dtypes::int32, {3, 4});
    GraphBuilder b = conv_graph(s);
    change(b);
    out.emplace_back(what, std::move(b));
  };
  per_tensor("one scale, int32 bias computed by the model", [](GraphBuilder& b) {
    Record& bias = b.graph.node("b");
    bias.set("op", "external");
    bias.erase("np_tensor");
  });
  per_tensor("one scale, int32 bias of one value for two channels", [](GraphBuilder& b) {
    b.graph.node("b").set("np_tensor", NdArray::from_ints(dtypes::int32, {3}));
  });
  // A filter rewritten in place would hand its new integers to any other reader.
  const auto read_by_another_node = [](GraphBuilder& b) { b.node("copy", {{"op", "relu"}, {"input", "w"}}); };
  with("filter also read by another node", read_by_another_node);
  per_tensor("one scale, filter also read by another node", read_by_another_node);
  const auto read_as_input_too = [](GraphBuilder& b) { b.graph.node("conv").set("input", "w"); };
  with("filter also the conv's input", read_as_input_too);
  per_tensor("one scale, filter also the conv's input", read_as_input_too);
  // A bias shared with another node gets no copy for a filter that stays.
  const auto bias_read_elsewhere = [](GraphBuilder& b) {
    b.graph.node("w").set("datatype", dtypes::uint8);
    b.node("bias_reader", {{"op", "relu"}, {"input", "b"}});
  };
  with("uint8 filter, bias also read by another node", bias_read_elsewhere);
  per_tensor("one scale, uint8 filter, bias also read by another node", bias_read_elsewhere);
  return out;
}

TEST(FilterRequantisation, FiltersOutsideTheSelectionAreLeftAlone) {
  for (auto& [what, graph] : unconverted_filters()) {
    SCOPED_TRACE(what);
    auto d = make_driver(std::move(graph));
    const Graph before = d->kx_nx_graph;
    const NdArray w = d->tensor_dict.at("w");
    ConsoleCapture out;
    d->to_tensor_quant();
    d->to_channel_quant();
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(d->kx_nx_graph.nodes(), before.nodes());
    for (const auto& name : before.nodes()) {
      EXPECT_EQ(d->kx_nx_graph.node(name), before.node(name)) << name;
    }
    EXPECT_TRUE(d->tensor_dict.at("w").shares_storage_with(w));
  }
}

// A bias that something besides the convs of the filter reads keeps, for that reader, the
// integers and grid of the model; the convs of the filter read a copy that follows the filter
// (on the input scale times the filter's, per channel) and compute what they computed. The
// copy is made only where the filter changes, and a bias that the filter's convs alone read
// (one or two of them) is requantised in place.
TEST(FilterRequantisation, ABiasReadElsewhereKeepsTheModelsValuesForItsOtherReaders) {
  // The conv "conv" of in [1, 1, 1, 2] (scale 0.25) and filter w [1, 1, 2, 2], with the bias b:
  // to_channel_quant stretches a filter of one scale, to_tensor_quant brings one of a scale per
  // channel onto one.
  struct Pass {
    const char* name;
    void (GraphPasses::*run)();
    ConvSpec spec;
    ConvSpec other;  // a filter of the same form that the pass leaves alone
  };
  const auto spec = [](NdArray weights, NdArray scales, NdArray zeros, std::vector<std::int32_t> bias,
                       NdArray bias_scales) {
    ConvSpec s{std::move(weights), std::move(scales), std::move(zeros)};
    if (!bias.empty()) s.bias = NdArray::from_vector(bias, Shape{2});
    s.bias_scales = std::move(bias_scales);
    return s;
  };
  // The other filter gives the bias the grid it has for the filter the pass changes.
  ConvSpec uint8_filter = spec(i8({1, 2, 3, 4}, Shape{1, 1, 2, 2}), f32({0.5f, 0.25f}), zp64({0, 0}), {}, {});
  uint8_filter.filter_type = dtypes::uint8;
  const std::vector<Pass> passes = {
      {"to_channel_quant", &GraphPasses::to_channel_quant,
       spec(i8({10, -3, 7, 20}, Shape{1, 1, 2, 2}), f32({0.5f}), zp64({0}), {5, -7}, f32({0.125f})),
       spec(i8({1, 2, 3, 4}, Shape{1, 1, 2, 2}), f32({0.5f, 0.5f}), zp64({0, 0}), {}, {})},
      {"to_tensor_quant", &GraphPasses::to_tensor_quant,
       spec(i8({10, 20, 30, 40}, Shape{1, 1, 2, 2}), f32({0.5f, 0.25f}), zp64({0, 0}), {3, 4},
            f32({0.125f, 0.0625f})),
       uint8_filter},
  };
  // A second conv "conv2" of in, with the filter `filter`, that reads b as its bias.
  const auto second_conv = [](GraphBuilder& g, const std::string& filter) {
    g.node("conv2", {{"op", "conv"}, {"input", "in"}, {"filter", filter}, {"bias", "b"}, {"groups", 1},
                     {"datatype", dtypes::int8}, {"output_shape", IntList{1, 1, 1, 2}}});
  };
  struct Reader {
    const char* what;
    std::function<void(GraphBuilder&, const Pass&)> add;
    bool output;                     // b is a model output
    std::vector<std::string> convs;  // the convs of the filter, reading the copy
    std::string other;               // the node that reads b (none: b is an output)
  };
  const std::vector<Reader> readers = {
      {"a model output", [](GraphBuilder&, const Pass&) {}, true, {"conv"}, ""},
      {"a dequant", [](GraphBuilder& g, const Pass&) {
         g.node("bd", {{"op", "dequant"}, {"x", "b"}, {"datatype", dtypes::float32},
                       {"quant_scale", g.graph.node("b").at("quant_scale")}, {"zero_point", zp64({0})},
                       {"quant_axis", 0}});
       }, false, {"conv"}, "bd"},
      {"a mul", [](GraphBuilder& g, const Pass&) {
         g.constant("k", f32({2.0f, 3.0f}));
         g.node("m", {{"op", "mul"}, {"x", "b"}, {"y", "k"}});
       }, false, {"conv"}, "m"},
      {"a reshape", [](GraphBuilder& g, const Pass&) {
         g.node("r", {{"op", "reshape"}, {"input", "b"}, {"output_shape", IntList{2, 1}}});
       }, false, {"conv"}, "r"},
      {"a conv of a filter the pass leaves alone", [&](GraphBuilder& g, const Pass& p) {
         g.constant("w2", p.other.weights, {{"datatype", p.other.filter_type}, {"quant_scale", p.other.scales},
                                            {"zero_point", p.other.zeros}, {"quant_axis", 3}});
         second_conv(g, "w2");
       }, false, {"conv"}, "conv2"},
      {"two convs of the filter and a model output", [&](GraphBuilder& g, const Pass&) { second_conv(g, "w"); },
       true, {"conv", "conv2"}, ""},
  };
  for (const Pass& p : passes) {
    for (const Reader& r : readers) {
      SCOPED_TRACE(fmt::format("{}: the bias also read by {}", p.name, r.what));
      GraphBuilder g = conv_graph(p.spec);
      g.graph.node("in").update(Record{{"quant_scale", f32({0.25f})}, {"zero_point", zp64({0})},
                                       {"output_shape", IntList{1, 1, 1, 2}}});
      g.graph.node("conv").set("output_shape", IntList{1, 1, 1, 2});
      r.add(g, p);
      std::vector<std::string> outputs = r.convs;
      if (r.output) outputs.push_back("b");
      if (!r.other.empty()) outputs.push_back(r.other);
      auto d = make_driver(std::move(g), {"in"}, outputs);
      const Record b_before = d->kx_nx_graph.node("b");
      const NdArray b_stored = d->tensor_dict.at("b");
      const std::map<std::string, NdArray> in{{"in", f32({1.5f, -2.0f}, Shape{1, 1, 1, 2})}};
      std::vector<std::string> evaluated = r.convs;
      if (!r.other.empty()) evaluated.push_back(r.other);
      const auto before = pass_values::evaluate(*d, in, evaluated);
      ((*d).*p.run)();
      const Graph& after = d->kx_nx_graph;
      // b is as the model holds it, and every other reader reads it.
      EXPECT_EQ(after.node("b"), b_before);
      EXPECT_TRUE(d->tensor_dict.at("b").shares_storage_with(b_stored));
      const auto now = pass_values::evaluate(*d, in, evaluated);
      if (!r.other.empty()) {
        EXPECT_TRUE(after.has_edge("b", r.other));
        EXPECT_TRUE(model_graph::reads_operand(after.node(r.other), "b"));
        EXPECT_EQ(now.at(r.other).to_doubles(), before.at(r.other).to_doubles());
      }
      // The filter's convs read one copy, on the grid the layer contract gives their bias.
      const std::string copy = after.node("conv").at("bias").as_text();
      EXPECT_NE(copy, "b");
      const auto filter_scales = quant_param_array(after.node("w").at("quant_scale"), dtypes::float64).to_doubles();
      const auto copy_scales = quant_param_array(after.node(copy).at("quant_scale"), dtypes::float64).to_doubles();
      for (std::size_t c = 0; c < copy_scales.size(); ++c) {
        EXPECT_NEAR(copy_scales[c], 0.25 * filter_scales.at(filter_scales.size() == 1 ? 0 : c), 1e-9) << c;
      }
      for (const auto& conv : r.convs) {
        SCOPED_TRACE(conv);
        EXPECT_EQ(after.node(conv).at("bias"), Value(copy));
        EXPECT_TRUE(after.has_edge(copy, conv));
        EXPECT_FALSE(after.has_edge("b", conv));
        const auto a = now.at(conv).to_doubles(), e = before.at(conv).to_doubles();
        ASSERT_EQ(a.size(), e.size());
        // The stretched weights and the bias are rounded on their finer grids.
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], e[i], 0.05) << i;
      }
    }
  }
}

// A bias that the convs of the filter alone read is requantised in place: no copy.
TEST(FilterRequantisation, ABiasOfTheFiltersConvsAloneIsRequantisedInPlace) {
  ConvSpec s{i8({10, 20, 30, 40}, Shape{1, 1, 2, 2}), f32({0.5f, 0.25f}), zp64({0, 0})};
  s.bias = NdArray::from_ints(dtypes::int32, {3, 4});
  s.bias_scales = f32({0.125f, 0.0625f});
  GraphBuilder g = conv_graph(s);
  g.node("conv2", {{"op", "conv"}, {"input", "in"}, {"filter", "w"}, {"bias", "b"}, {"groups", 1},
                   {"datatype", dtypes::int8}});
  auto d = make_driver(std::move(g), {"in"}, {"conv", "conv2"});
  const std::vector<std::string> nodes = d->kx_nx_graph.nodes();
  d->to_tensor_quant();
  EXPECT_EQ(d->kx_nx_graph.nodes(), nodes);
  expect_array(d->tensor_dict.at("b"), dtypes::int32, {3, 2});
  for (const char* conv : {"conv", "conv2"}) EXPECT_EQ(d->kx_nx_graph.node(conv).at("bias"), Value("b")) << conv;
}

// Where a pass changes nothing because a bias keeps an int8 filter it would take as it is,
// the warning names the filter, the bias, its conv and why; a float conv that reads the
// filter dequantised because of its bias is said so, naming the three.
TEST(FilterRequantisation, ABiasThatKeepsTheFilterIsNamed) {
  const auto model_input = [](GraphBuilder& b) {
    Record& bias = b.graph.node("b");
    bias.set("op", "external");
    bias.erase("np_tensor");
  };
  // A float conv between dequant and quant nodes, its filter an int8 constant read through a
  // dequant and its bias a float model input (`read_as` "quant"); or a conv of a dequantised
  // bias whose result a float node reads ("sigmoid"), or a second node besides the quant
  // ("both"), or the model delivers as an output ("output").
  const auto float_conv = [](bool per_channel, const std::string& read_as = "quant") {
    GraphBuilder b;
    b.node("xq", {{"op", "external"}, {"datatype", dtypes::int8}});
    b.node("xd", {{"op", "dequant"}, {"x", "xq"}, {"datatype", dtypes::float32}});
    const NdArray scales = per_channel ? f32({0.5f, 0.25f}) : f32({0.5f});
    const NdArray zeros = per_channel ? zp64({0, 0}) : zp64({0});
    b.constant("wq", i8({1, 2, 3, 4}, Shape{1, 1, 2, 2}),
               {{"datatype", dtypes::int8}, {"quant_scale", scales}, {"zero_point", zeros}, {"quant_axis", 3}});
    b.node("wd", {{"op", "dequant"}, {"x", "wq"}, {"datatype", dtypes::float32}, {"quant_scale", scales},
                  {"zero_point", zeros}, {"quant_axis", 3}});
    if (read_as == "quant") {
      b.node("b", {{"op", "external"}, {"datatype", dtypes::float32}});
    } else {
      b.constant("bq", NdArray::from_ints(dtypes::int32, {3, 4}),
                 {{"datatype", dtypes::int32}, {"quant_scale", f32({0.25f})}, {"zero_point", zp64({0})}});
      b.node("b", {{"op", "dequant"}, {"x", "bq"}, {"datatype", dtypes::float32}});
    }
    b.node("conv", {{"op", "conv"}, {"input", "xd"}, {"filter", "wd"}, {"bias", "b"}, {"groups", 1},
                    {"datatype", dtypes::float32}});
    if (read_as == "sigmoid" || read_as == "both") b.node("s", {{"op", "sigmoid"}, {"x", "conv"}});
    if (read_as != "sigmoid") b.node("q", {{"op", "quant"}, {"x", "conv"}, {"datatype", dtypes::int8}});
    return b;
  };
  const auto conv_of = [](bool per_channel, auto change) {
    ConvSpec s{i8({1, 2, 3, 4}, Shape{1, 1, 2, 2}), per_channel ? f32({0.5f, 0.25f}) : f32({0.5f}),
               per_channel ? zp64({0, 0}) : zp64({0})};
    s.bias = NdArray::from_ints(dtypes::int32, {3, 4});
    GraphBuilder b = conv_graph(s);
    change(b);
    return b;
  };
  struct Case {
    const char* what;
    GraphBuilder graph;
    bool per_channel_pass;  // to_channel_quant, else to_tensor_quant
    std::string warned;
    Names outputs = {};  // the model outputs, where the case gives them
  };
  std::vector<Case> cases;
  cases.push_back({"one scale, int32 bias computed by the model", conv_of(false, model_input), true,
                   "quant_channel (--quant-channel) changes nothing: the int8 filter 'w' keeps its grid, because the "
                   "int32 bias 'b' of the convolution 'conv' is a model input, and so cannot follow the filter onto "
                   "one scale per channel"});
  cases.push_back({"one scale, int32 bias of one value for two channels",
                   conv_of(false, [](GraphBuilder& b) {
                     b.graph.node("b").set("np_tensor", NdArray::from_ints(dtypes::int32, {3}));
                   }),
                   true,
                   "quant_channel (--quant-channel) changes nothing: the int8 filter 'w' keeps its grid, because the "
                   "int32 bias 'b' of the convolution 'conv' holds 1 value for 2 output channels, and so cannot "
                   "follow the filter onto one scale per channel"});
  cases.push_back({"per channel, int32 bias computed by the model", conv_of(true, model_input), false,
                   "quant_tensor (--quant-tensor) changes nothing: the int8 filter 'w' keeps its grid, because the "
                   "bias 'b' of the convolution 'conv' is a model input, which cannot be requantised with the filter"});
  cases.push_back({"per channel, float bias without a grid",
                   conv_of(true,
                           [](GraphBuilder& b) {
                             Record& bias = b.graph.node("b");
                             for (const char* key : {"quant_scale", "zero_point"}) bias.erase(key);
                             bias.set("datatype", dtypes::float32);
                           }),
                   false,
                   "quant_tensor (--quant-tensor) changes nothing: the int8 filter 'w' keeps its grid, because the "
                   "bias 'b' of the convolution 'conv' is a float32 constant without a quantisation grid, which "
                   "cannot be requantised with the filter"});
  cases.push_back({"one scale, float conv of a float bias", float_conv(false), true,
                   "quant_channel (--quant-channel) changes nothing: the convolution 'conv' reads the int8 filter 'wq' "
                   "(one scale) dequantised and computes in float, because its bias 'b' is a model input, where a "
                   "quantised convolution takes int32 bias values on the grid of its input and filter"});
  cases.push_back({"per channel, float conv of a float bias", float_conv(true), false,
                   "quant_tensor (--quant-tensor) changes nothing: the convolution 'conv' reads the int8 filter 'wq' "
                   "(one scale per output channel) dequantised and computes in float, because its bias 'b' is a "
                   "model input, where a quantised convolution takes int32 bias values on the grid of its input and "
                   "filter"});
  const std::string read_in_float =
      "quant_channel (--quant-channel) changes nothing: the convolution 'conv' reads the int8 filter 'wq' (one scale) "
      "dequantised and computes in float, because ";
  const std::string one_quant = ", where a quantised convolution gives its result to one quantisation node alone";
  cases.push_back({"one scale, float conv read by a float node", float_conv(false, "sigmoid"), true,
                   read_in_float + "the float node 's' (op sigmoid) reads its result" + one_quant});
  cases.push_back({"one scale, float conv read by a quant and a float node", float_conv(false, "both"), true,
                   read_in_float + "2 nodes read its result ('s', 'q')" + one_quant});
  cases.push_back({"per channel, float conv read by a float node", float_conv(true, "sigmoid"), false,
                   "quant_tensor (--quant-tensor) changes nothing: the convolution 'conv' reads the int8 filter 'wq' "
                   "(one scale per output channel) dequantised and computes in float, because the float node 's' (op "
                   "sigmoid) reads its result" + one_quant});
  cases.push_back({"one scale, float conv delivered as an output", float_conv(false, "output"), true,
                   read_in_float + "the model delivers its result as an output, in float" + one_quant,
                   {"q", "conv"}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = make_driver(std::move(c.graph), {}, c.outputs);
    const NdArray before = d->tensor_dict.at(d->kx_nx_graph.has_node("wq") ? "wq" : "w");
    ConsoleCapture out;
    if (c.per_channel_pass) {
      d->to_channel_quant();
    } else {
      d->to_tensor_quant();
    }
    EXPECT_EQ(out.warnings_text(), "WARNING: " + c.warned + "\n");
    EXPECT_TRUE(d->tensor_dict.at(d->kx_nx_graph.has_node("wq") ? "wq" : "w").shares_storage_with(before));
  }
}

// A filter the model delivers as an output keeps its values and grid under both passes (one
// scale for to_channel_quant, one per channel for to_tensor_quant).
TEST(FilterRequantisation, AFilterThatIsAModelOutputKeepsItsGrid) {
  for (const bool per_channel : {false, true}) {
    SCOPED_TRACE(per_channel ? "one scale per channel" : "one scale");
    ConvSpec s{i8({1, 2, 3, 4}, Shape{1, 1, 2, 2}), per_channel ? f32({0.5f, 0.25f}) : f32({0.5f}),
               per_channel ? zp64({0, 0}) : zp64({0})};
    auto d = make_driver(conv_graph(s), {"in"}, {"conv", "w"});
    const Record before = d->kx_nx_graph.node("w");
    const NdArray w = d->tensor_dict.at("w");
    d->to_tensor_quant();
    d->to_channel_quant();
    EXPECT_EQ(d->kx_nx_graph.node("w"), before);
    EXPECT_TRUE(d->tensor_dict.at("w").shares_storage_with(w));
  }
}

// One filter read by two convs, each with a bias of its own: both biases follow it onto one
// scale (the input scale times the filter's), and both convs compute what they computed.
TEST(ToTensorQuant, EveryConvReadingTheFilterHasItsBiasRequantised) {
  ConvSpec s{i8({10, 20, 30, 40}, Shape{1, 1, 2, 2}), f32({0.5f, 0.25f}), zp64({0, 0})};
  s.bias = NdArray::from_ints(dtypes::int32, {3, 4});
  s.bias_scales = f32({0.125f, 0.0625f});
  GraphBuilder g = conv_graph(s);
  g.graph.node("in").update(Record{{"quant_scale", f32({0.25f})}, {"zero_point", zp64({0})},
                                   {"output_shape", IntList{1, 1, 1, 2}}});
  g.graph.node("conv").set("output_shape", IntList{1, 1, 1, 2});
  g.constant("b2", NdArray::from_ints(dtypes::int32, {8, -10}),
             {{"datatype", dtypes::int32}, {"quant_scale", f32({0.125f, 0.0625f})},
              {"zero_point", NdArray::zeros(dtypes::int32, {2})}});
  g.node("conv2", {{"op", "conv"}, {"input", "in"}, {"filter", "w"}, {"bias", "b2"}, {"groups", 1},
                   {"datatype", dtypes::int8}, {"output_shape", IntList{1, 1, 1, 2}}});
  auto d = make_driver(std::move(g), {"in"}, {"conv", "conv2"});
  const std::map<std::string, NdArray> in{{"in", f32({1.5f, -2.0f}, Shape{1, 1, 1, 2})}};
  const auto before = pass_values::evaluate(*d, in, {"conv", "conv2"});
  d->to_tensor_quant();
  const auto after = pass_values::evaluate(*d, in, {"conv", "conv2"});
  expect_array(d->kx_nx_graph.node("w").at("quant_scale"), dtypes::float32, {0.5});
  for (const char* bias : {"b", "b2"}) {
    SCOPED_TRACE(bias);
    expect_array(d->kx_nx_graph.node(bias).at("quant_scale"), dtypes::float32, {0.125});
  }
  expect_array(d->tensor_dict.at("b2"), dtypes::int32, {8, -5});
  for (const char* conv : {"conv", "conv2"}) {
    EXPECT_EQ(after.at(conv).to_doubles(), before.at(conv).to_doubles()) << conv;
  }
}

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

}  // namespace
}  // namespace kestrova_qnf
