#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

GraphBuilder conv_with_filter(const Shape& shape, Record filter_extra = {}) {
  GraphBuilder g;
  g.input("in").constant("w", iota_f32(shape), filter_extra);
  return g.conv("conv", "in", "w", 0.0);
}

PipelineOptions target(Value panel_shuffle) {
  PipelineOptions o;
  o.panel_shuffle = std::move(panel_shuffle);
  return o;
}

TEST(PanelShuffle, WidestWidthThatDividesTheOutputChannels) {
  struct Case {
    const char* target;
    Shape shape;
    std::int64_t panel;
  };
  const std::vector<Case> cases = {
      {"avx2", {3, 3, 16, 48}, 16}, {"avx2", {1, 1, 8, 24}, 8},  {"armv8", {1, 1, 8, 24}, 8},
      {"armv7", {1, 1, 8, 24}, 8},  {"armv7", {3, 3, 3, 12}, 4}, {"armv8", {1, 1, 1, 64}, 16},
      {"none", {1, 1, 2, 8}, 4},    {"x86", {1, 1, 2, 32}, 4},
  };
  for (const auto& c : cases) {
    auto d = make_driver(conv_with_filter(c.shape), {}, target(c.target));
    d->panel_shuffle_optimization();
    EXPECT_EQ(rec(*d, "w").at("panel").to_int(), c.panel) << c.target;
    EXPECT_EQ(d->tensor_dict.at("w").shape(), c.shape) << c.target;
    EXPECT_EQ(rec(*d, "w").at("output_shape").to_int_list(), IntList(c.shape)) << c.target;
  }
}

TEST(PanelShuffle, StoresTheFilterPanelAfterPanel) {
  auto d = make_driver(conv_with_filter({1, 1, 2, 8}), {}, target(true));
  const NdArray old = d->tensor_dict.at("w");
  d->panel_shuffle_optimization();
  EXPECT_EQ(values(*d, "w"),
            (std::vector<double>{0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15}));
  EXPECT_EQ(old.to_doubles()[4], 4);  // the old array object is not changed
}

TEST(PanelShuffle, FilterSharedByTwoConvsIsShuffledOnce) {
  GraphBuilder g = conv_with_filter({1, 1, 2, 8});
  g.conv("conv2", "in", "w", 0.0);
  auto d = make_driver(std::move(g), {}, target("armv7"));
  d->panel_shuffle_optimization();
  EXPECT_EQ(rec(*d, "w").at("panel").to_int(), 8);
  EXPECT_EQ(values(*d, "w"),
            (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(PanelShuffle, LeavesOtherConstantsUnchanged) {
  std::vector<UnchangedCase> cases;
  cases.push_back({"depthwise filter", conv_with_filter({3, 3, 8, 1})});
  cases.push_back({"channels not a multiple of 4", conv_with_filter({1, 1, 2, 6})});
  {
    GraphBuilder g;
    g.input("in").constant("w", iota_f32({1, 1, 2, 8}));
    g.node("t", Record{{"op", "transpose_conv"}, {"input", "in"}, {"filter", "w"}});
    cases.push_back({"transpose_conv filter", std::move(g)});
  }
  {
    GraphBuilder g;
    g.input("in").constant("w", iota_f32({2, 8}));
    g.node("fc", Record{{"op", "dense"}, {"input", "in"}, {"filter", "w"}});
    cases.push_back({"dense weights", std::move(g)});
  }
  expect_unchanged(cases, &GraphPasses::panel_shuffle_optimization, target("avx2"));
}

// A filter that something else reads too: whichever reads it first, the convs read a copy in
// panels and every other reader the plain array (a transposed convolution's turned by the
// rotation that follows).
TEST(PanelShuffle, EveryOtherReaderKeepsThePlainOrder) {
  const std::vector<double> plain{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::vector<double> panels{0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15};
  struct Case {
    const char* what;
    std::function<void(GraphBuilder&)> other;  // adds a node "other" that reads w, or nothing
    Names outputs;
    std::vector<double> other_reads;
  };
  const std::vector<Case> cases = {
      {"transpose_conv",
       [](GraphBuilder& g) { g.node("other", Record{{"op", "transpose_conv"}, {"input", "in"}, {"filter", "w"}}); },
       {},
       // [2, 1, 1, 8]: the two kernel rows change places.
       {8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7}},
      {"add", [](GraphBuilder& g) { g.binary("other", "add", "in", "w"); }, {}, plain},
      {"conv reading it as input", [](GraphBuilder& g) { g.conv("other", "w", "in", 0.0); }, {}, plain},
      {"model output", [](GraphBuilder&) {}, {"w"}, plain},
  };
  for (const auto& c : cases) {
    for (const bool conv_first : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (conv_first ? ", conv first" : ", conv second"));
      GraphBuilder g;
      g.input("in").constant("w", iota_f32({2, 1, 1, 8}));
      if (conv_first) g.conv("conv", "in", "w", 0.0);
      c.other(g);
      if (!conv_first) g.conv("conv", "in", "w", 0.0);
      auto d = make_driver(std::move(g), c.outputs, target(true));
      d->panel_shuffle_optimization();
      d->transpose_conv_rotation_optimization();
      const std::string laid = rec(*d, "conv").at("filter").as_text();
      EXPECT_EQ(laid, "w_copy1");
      EXPECT_EQ(out_nodes(*d, laid), Names{"conv"});
      EXPECT_EQ(rec(*d, laid).at("panel").to_int(), 4);
      EXPECT_EQ(values(*d, laid), panels);
      EXPECT_FALSE(rec(*d, "w").contains("panel"));
      EXPECT_EQ(values(*d, "w"), c.other_reads);
      if (has(*d, "other")) {
        EXPECT_EQ(out_nodes(*d, "w"), Names{"other"});
      }
    }
  }
}

TEST(PanelShuffle, BiasOfAConvIsNoFilter) {
  GraphBuilder g;
  g.input("in").constant("w", iota_f32({1, 1, 2, 8})).constant("b", iota_f32({1, 1, 1, 8}));
  g.conv("conv", "in", "w", "b");
  auto d = make_driver(std::move(g), {}, target("avx2"));
  d->panel_shuffle_optimization();
  EXPECT_TRUE(rec(*d, "w").contains("panel"));
  EXPECT_FALSE(rec(*d, "b").contains("panel"));
  EXPECT_EQ(values(*d, "b"), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(PanelShuffle, ThreeAxisFilterIsReportedAndLeft) {
  auto d = make_driver(conv_with_filter({3, 3, 16}), {}, target("avx2"));
  const Snapshot before(*d);
  ConsoleCapture out;
  d->panel_shuffle_optimization();
  EXPECT_TRUE(Snapshot(*d) == before);
  EXPECT_EQ(out.text(), "");
  EXPECT_THAT(out.warnings_text(), ::testing::StartsWith("WARNING: Cannot panel optimize constant w for layer " +
                                                         rec(*d, "conv").repr() + " which has shape [3, 3, 16]\n"));
}

// The option changes nothing where no filter is laid out, and says so; once one filter is, it
// says nothing.
TEST(PanelShuffle, SaysWhenItLaysOutNoFilter) {
  struct Case {
    const char* what;
    GraphBuilder graph;
    PipelineOptions options;
    std::string said;  // "" when nothing is said
  };
  const std::string nothing = "WARNING: panel_shuffle (--panel-shuffle avx2) changes nothing: the model has no conv "
                              "filter it lays out in panels (a filter of four axes whose last extent 32, 16, 8 or 4 "
                              "divides";
  PipelineOptions requantised = target("avx2");
  requantised.quant_channel = true;
  GraphBuilder no_conv;
  no_conv.input("in").constant("w", iota_f32({1, 1, 2, 8})).binary("add", "add", "in", "w");
  GraphBuilder two = conv_with_filter({1, 1, 2, 6});
  two.constant("w2", iota_f32({1, 1, 2, 8})).conv("conv2", "in", "w2", 0.0);
  std::vector<Case> cases;
  cases.push_back({"depthwise filter", conv_with_filter({3, 3, 8, 1}), target("avx2"), nothing + ")\n"});
  cases.push_back({"channels not a multiple of 4", conv_with_filter({1, 1, 2, 6}), target("avx2"), nothing + ")\n"});
  cases.push_back({"no conv", std::move(no_conv), target("avx2"), nothing + ")\n"});
  cases.push_back({"int8 filter requantised later", conv_with_filter({1, 1, 2, 8}, {{"datatype", dtypes::int8}}),
                   requantised,
                   nothing + "; an int8 or uint8 filter keeps its layout with --quant-tensor or --quant-channel)\n"});
  cases.push_back({"another target", conv_with_filter({1, 1, 2, 6}), target("armv7"),
                   "WARNING: panel_shuffle (--panel-shuffle armv7) changes nothing: the model has no conv filter it "
                   "lays out in panels (a filter of four axes whose last extent 8 or 4 divides)\n"});
  cases.push_back({"one filter of two laid out", std::move(two), target("avx2"), ""});
  // A filter the model computes (a dequantisation of stored integers) is no constant to lay
  // out, whatever its extents: said, naming it.
  GraphBuilder computed;
  computed.input("in").constant("wq", iota_f32({1, 1, 2, 8})).unary("w", "dequant", "wq");
  computed.conv("conv", "in", "w", 0.0);
  cases.push_back({"a computed filter", std::move(computed), target("avx2"),
                   nothing + "); the filter 'w' of conv 'conv' is computed by the model (op dequant), not a constant\n"});
  for (auto& c : cases) {
    auto d = make_driver(std::move(c.graph), {}, c.options);
    ConsoleCapture out;
    d->panel_shuffle_optimization();
    EXPECT_EQ(out.warnings_text(), c.said) << c.what;
  }
}

TEST(PanelShuffle, QuantisedFilterKeepsItsLayoutWhenItIsRequantisedLater) {
  const Record int8_filter{{"datatype", dtypes::int8}};
  for (bool requantised : {false, true}) {
    PipelineOptions o = target("avx2");
    o.quant_channel = requantised;
    auto d = make_driver(conv_with_filter({1, 1, 2, 8}, int8_filter), {}, o);
    d->panel_shuffle_optimization();
    EXPECT_EQ(rec(*d, "w").contains("panel"), !requantised);
  }
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
