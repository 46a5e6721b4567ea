#include <gtest/gtest.h>

#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"
#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "testsupport/graph_values.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

Record pad(const std::string& input, IntList head, IntList tail, Value value = 0) {
  return Record{
      {"op", "pad"}, {"input", input}, {"head", head}, {"tail", tail}, {"value", std::move(value)}};
}

Record padded_layer(const std::string& op, const std::string& input) {
  return Record{
      {"op", op}, {"input", input}, {"head", IntList{0, 0, 0, 0}}, {"tail", IntList{0, 0, 0, 0}}};
}

TEST(FoldPadding, SpatialZeroPadGoesIntoTheConv) {
  GraphBuilder g;
  g.input("in").node("p", pad("in", {0, 1, 2, 0}, {0, 2, 1, 0}));
  Record conv = padded_layer("conv", "p");
  conv.set("head", IntList{0, 1, 0, 0});
  g.node("L", conv);
  auto d = make_driver(std::move(g));
  d->fold_padding_optimization();
  EXPECT_EQ(rec(*d, "L").at("head").to_int_list(), (IntList{0, 2, 2, 0}));
  EXPECT_EQ(rec(*d, "L").at("tail").to_int_list(), (IntList{0, 2, 1, 0}));
  EXPECT_EQ(rec(*d, "L").at("input").as_text(), "in");
  EXPECT_EQ(in_nodes(*d, "L"), Names{"in"});
  EXPECT_FALSE(has(*d, "p"));
}

TEST(FoldPadding, PadIntoAPadOfTheSameFillValue) {
  GraphBuilder g;
  g.input("in").node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}, -1.0));
  g.node("q", pad("p", {0, 2, 2, 0}, {0, 0, 0, 0}, -1.0)).unary("tail", "neg", "q");
  auto d = make_driver(std::move(g));
  d->fold_padding_optimization();
  EXPECT_EQ(rec(*d, "q").at("op").as_text(), "pad");
  EXPECT_EQ(rec(*d, "q").at("head").to_int_list(), (IntList{0, 3, 3, 0}));
  EXPECT_EQ(rec(*d, "q").at("input").as_text(), "in");
  EXPECT_FALSE(has(*d, "p"));
}

TEST(FoldPadding, TwoPadsInARowDependOnWalkOrder) {
  // A before B in the walk: both fold into L.
  GraphBuilder g;
  g.input("in").node("A", pad("in", {0, 1, 0, 0}, {0, 0, 0, 0}));
  g.node("B", pad("A", {0, 0, 1, 0}, {0, 0, 0, 0})).node("L", padded_layer("conv", "B"));
  auto d = make_driver(std::move(g));
  d->fold_padding_optimization();
  EXPECT_EQ(rec(*d, "L").at("head").to_int_list(), (IntList{0, 1, 1, 0}));
  EXPECT_EQ(rec(*d, "L").at("input").as_text(), "in");
  EXPECT_FALSE(has(*d, "A"));
  EXPECT_FALSE(has(*d, "B"));

  // B before A: B folds into L, A then has two out-edges and stays.
  GraphBuilder h;
  h.input("in").node("B", pad("A", {0, 0, 1, 0}, {0, 0, 0, 0}));
  h.node("A", pad("in", {0, 1, 0, 0}, {0, 0, 0, 0}));
  h.graph.add_edge("A", "B");
  h.node("L", padded_layer("conv", "B"));
  d = make_driver(std::move(h));
  d->fold_padding_optimization();
  EXPECT_EQ(rec(*d, "L").at("head").to_int_list(), (IntList{0, 0, 1, 0}));
  EXPECT_EQ(rec(*d, "L").at("input").as_text(), "A");
  EXPECT_TRUE(has(*d, "A"));
  EXPECT_FALSE(has(*d, "B"));
}

TEST(FoldPadding, LeavesEveryOtherPadUnchanged) {
  const auto pad_into = [](Record consumer, Value value = 0) {
    GraphBuilder g;
    g.input("in").node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}, std::move(value)));
    return g.node("L", consumer);
  };
  std::vector<UnchangedCase> cases;
  {
    GraphBuilder g;
    g.input("in").node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}));
    cases.push_back({"no consumer", std::move(g), {}});
  }
  {
    GraphBuilder g = pad_into(padded_layer("conv", "p"));
    g.node("L2", padded_layer("conv", "p"));
    cases.push_back({"two consumers", std::move(g), {}});
  }
  for (const char* op : {"add", "concat", "dense", "relu"}) {
    cases.push_back({op, pad_into(Record{{"op", op}, {"x", "p"}}), {}});
  }
  cases.push_back({"fill value other than zero", pad_into(padded_layer("conv", "p"), 1.5), {}});
  {
    Record other_fill = pad("p", {0, 0, 0, 0}, {0, 0, 0, 0}, 3);
    cases.push_back({"pads of different fill values", pad_into(other_fill), {}});
  }
  cases.push_back({"pad is a model output", pad_into(padded_layer("conv", "p")), {"p"}});
  // Layers whose own padding is not a fill with zeros: a pool skips it (max) or leaves it
  // out of the count (average), a transpose conv crops its output by it.
  for (const char* op : {"max_pool", "avg_pool", "transpose_conv"}) {
    cases.push_back({op, pad_into(padded_layer(op, "p")), {}});
  }
  cases.push_back({"batch and channel amounts",
                   [] {
                     GraphBuilder g;
                     g.input("in").node("p", pad("in", {1, 1, 1, 0}, {0, 1, 1, 2}));
                     return g.node("L", padded_layer("conv", "p"));
                   }(),
                   {}});
  cases.push_back({"negative amounts crop",
                   [] {
                     GraphBuilder g;
                     g.input("in").node("p", pad("in", {0, -1, 0, 0}, {0, 0, 0, 0}));
                     return g.node("L", padded_layer("conv", "p"));
                   }(),
                   {}});
  {
    Record by_filter{{"op", "conv"},         {"input", "in"},
                     {"filter", "p"},        {"head", IntList{0, 0, 0, 0}},
                     {"tail", IntList{0, 0, 0, 0}}};
    cases.push_back({"pad read as the conv's filter", pad_into(by_filter), {}});
  }
  {
    // A quantised pad fills with its stored value: it pads with a real zero only when that
    // value is the zero point.
    GraphBuilder g;
    g.input("in").node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}, 0));
    g.graph.node("p").update(Record{{"datatype", dtypes::int8},
                                    {"quant_scale", f32({0.5f})},
                                    {"zero_point", NdArray::from_ints(dtypes::int64, {-128})}});
    cases.push_back({"quantised pad of value 0 and zero point -128",
                     std::move(g.node("L", padded_layer("conv", "p"))), {}});
  }
  {
    Record short_lists{
        {"op", "conv"}, {"input", "p"}, {"head", IntList{0, 0}}, {"tail", IntList{0, 0}}};
    cases.push_back({"consumer lists of another length", pad_into(short_lists), {}});
  }
  expect_unchanged(cases, &GraphPasses::fold_padding_optimization);
}


// ---- on values ----

// What layer L computes for the input's values, before and after the pass (GraphValues: a pad
// fills with its value; a conv pads with zeros by its head and tail; a pool's own padding is
// no candidate of a max pool and not counted by an average pool).
NdArray evaluate(const GraphPasses& d, const NdArray& input) {
  testsupport::GraphValues eval(d.kx_nx_graph, &d.tensor_dict);
  eval.feed("in", input);
  return eval.value("L");
}

TEST(FoldPadding, KeepsWhatEveryLayerComputes) {
  // A 1 x 4 x 4 x 2 input of mostly negative values: an explicit zero pad changes a max pool
  // at the border, an average pool's count and a conv's border sums alike.
  std::vector<double> input_values;
  for (int i = 0; i < 32; ++i) input_values.push_back(-3.0 + 0.25 * i * ((i % 3) ? 1 : -1));
  const NdArray input = NdArray::from_doubles(dtypes::float32, input_values, Shape{1, 4, 4, 2});
  struct Case {
    const char* what;
    Record layer;
    bool folds;
  };
  Record conv{{"op", "conv"}, {"input", "p"}, {"filter", "f"},
              {"head", IntList{0, 0, 0, 0}}, {"tail", IntList{0, 0, 0, 0}}};
  Record conv_same = conv;
  conv_same.set("head", IntList{0, 1, 1, 0});
  conv_same.set("tail", IntList{0, 1, 1, 0});
  Record pool{{"op", "max_pool"}, {"input", "p"}, {"size", IntList{1, 2, 2, 1}},
              {"stride", IntList{1, 2, 2, 1}}, {"head", IntList{0, 0, 0, 0}},
              {"tail", IntList{0, 0, 0, 0}}};
  Record avg = pool;
  avg.set("op", "avg_pool");
  Record pool_3x3 = pool;
  pool_3x3.set("size", IntList{1, 3, 3, 1});
  pool_3x3.set("stride", IntList{1, 1, 1, 1});
  const std::vector<Case> cases = {
      {"VALID conv", conv, true},
      {"conv with padding of its own", conv_same, true},
      {"VALID max pool", pool, false},
      {"VALID 3x3 max pool of stride 1", pool_3x3, false},
      {"VALID average pool", avg, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphBuilder g;
    g.input("in", {1, 4, 4, 2});
    g.constant("f", iota_f32({3, 3, 2, 3}));
    g.node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}));
    g.node("L", c.layer);
    auto d = make_driver(std::move(g));
    const NdArray before = evaluate(*d, input);
    d->fold_padding_optimization();
    EXPECT_EQ(has(*d, "p"), !c.folds);
    const NdArray after = evaluate(*d, input);
    EXPECT_EQ(after.shape(), before.shape());
    EXPECT_EQ(after.to_doubles(), before.to_doubles());
  }
}

// Two pads in a row merge only when the first one adds entries: a crop then a pad of the
// same amount puts the fill where the first pad dropped a row.
TEST(FoldPadding, PadsMergeOnlyWhenTheFirstAdds) {
  struct Case {
    const char* what;
    IntList first_head, second_head;
    bool folds;
  };
  const Case cases[] = {
      {"crop a row, then pad one", {0, -1, 0, 0}, {0, 1, 0, 0}, false},
      {"crop a column, then pad two", {0, 0, -1, 0}, {0, 0, 2, 0}, false},
      {"pad a row, then crop one", {0, 1, 0, 0}, {0, -1, 0, 0}, true},
      {"pad a row, then crop two", {0, 1, 0, 0}, {0, -2, 0, 0}, true},
      {"pad a row, then pad one", {0, 1, 0, 0}, {0, 1, 1, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphBuilder g;
    g.input("in", {1, 3, 3, 2});
    const auto shape_after = [](IntList s, const IntList& head) {
      for (std::size_t i = 0; i < s.size(); ++i) s[i] += head[i];
      return s;
    };
    const IntList p_shape = shape_after({1, 3, 3, 2}, c.first_head);
    Record p = pad("in", c.first_head, {0, 0, 0, 0});
    p.set("output_shape", p_shape);
    Record q = pad("p", c.second_head, {0, 0, 0, 0});
    q.set("output_shape", shape_after(p_shape, c.second_head));
    g.node("p", p).node("q", q).unary("out", "relu", "q", Record{{"output_shape", shape_after(p_shape, c.second_head)}});
    auto d = make_driver(std::move(g), {"out"});
    std::vector<float> xv;
    for (int i = 0; i < 18; ++i) xv.push_back(0.5f + 0.25f * static_cast<float>(i));
    const std::map<std::string, NdArray> inputs{{"in", f32(xv, Shape{1, 3, 3, 2})}};
    const NdArray before = pass_values::evaluate(*d, inputs, {"out"}).at("out");
    d->fold_padding_optimization();
    EXPECT_EQ(has(*d, "p"), !c.folds);
    testsupport::expect_close(pass_values::evaluate(*d, inputs, {"out"}).at("out"), before, c.what);
  }
}

// Two quantised pads merge only when they store on the same grid: the first pad's own grid
// rounds and clips what it copies, and each fill is a stored value on its pad's grid.
TEST(FoldPadding, QuantisedPadsMergeOnlyOnTheSameGrid) {
  struct Case {
    const char* what;
    double first_scale, second_scale;
    std::int64_t first_zero, second_zero;
    bool folds;
  };
  const Case cases[] = {
      {"same grid", 0.5, 0.5, 3, 3, true},
      {"the first pad's finer grid clips the input", 0.0625, 0.5, 3, 3, false},
      {"same scales, zero points differ: the same stored fill is another real value", 0.5, 0.5, 3, -5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto grid = [](double scale, std::int64_t zero) {
      return Record{{"datatype", dtypes::int8}, {"quant_scale", f32({static_cast<float>(scale)})},
                    {"zero_point", NdArray::from_ints(dtypes::int64, {zero})}, {"quant_axis", 0}};
    };
    GraphBuilder g;
    g.node("in", Record{{"op", "external"}, {"output_shape", IntList{1, 2, 2, 1}}});
    g.graph.node("in").update(grid(0.5, 3));
    Record p = pad("in", {0, 1, 0, 0}, {0, 0, 0, 0}, 7);
    p.update(grid(c.first_scale, c.first_zero));
    p.set("output_shape", IntList{1, 3, 2, 1});
    Record q = pad("p", {0, 0, 1, 0}, {0, 0, 0, 0}, 7);
    q.update(grid(c.second_scale, c.second_zero));
    q.set("output_shape", IntList{1, 3, 3, 1});
    g.node("p", p).node("q", q);
    auto d = make_driver(std::move(g), {"q"});
    // 20 lies beyond the finer grid's largest value, (127 - 3) / 16.
    const std::map<std::string, NdArray> inputs{{"in", f32({20.0f, -1.0f, 0.5f, 2.0f}, Shape{1, 2, 2, 1})}};
    const NdArray before = pass_values::evaluate(*d, inputs, {"q"}).at("q");
    d->fold_padding_optimization();
    EXPECT_EQ(has(*d, "p"), !c.folds);
    testsupport::expect_close(pass_values::evaluate(*d, inputs, {"q"}).at("q"), before, c.what);
  }
}

// A quantised pad folds into a conv only when it stores on its input's grid: a grid of its own
// rounds (and clips) what the conv would read.
// A pad without a grid of its own stores its fill on its input's grid: only the input's zero
// point is a real zero there.
TEST(FoldPadding, AQuantisedPadFoldsIntoAConvOnlyOnItsInputsGrid) {
  struct Case {
    const char* what;
    double pad_scale;  // 0: no grid of its own
    std::int64_t pad_zero;
    double fill;
    bool folds;
  };
  const Case cases[] = {
      {"the input's grid", 0.0625, -8, -8, true},
      {"a coarser grid that rounds", 0.125, -3, -3, false},
      {"no grid of its own, filled with 0, off the input's zero point", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto grid = [](double scale, std::int64_t zero) {
      return Record{{"datatype", dtypes::int8}, {"quant_scale", f32({static_cast<float>(scale)})},
                    {"zero_point", NdArray::from_ints(dtypes::int64, {zero})}, {"quant_axis", 0}};
    };
    GraphBuilder g;
    g.node("in", Record{{"op", "external"}, {"output_shape", IntList{1, 2, 2, 1}}});
    g.graph.node("in").update(grid(0.0625, -8));
    Record p = pad("in", {0, 0, 0, 0}, {0, 1, 0, 0}, c.fill);
    p.update(c.pad_scale > 0 ? grid(c.pad_scale, c.pad_zero) : Record{{"datatype", dtypes::int8}});
    p.set("output_shape", IntList{1, 3, 2, 1});
    g.node("p", p);
    g.constant("w", NdArray::from_vector(std::vector<std::int8_t>{6, 3}, Shape{1, 1, 1, 2}),
               Record{{"datatype", dtypes::int8}, {"quant_scale", f32({0.25f})},
                      {"zero_point", NdArray::from_ints(dtypes::int64, {0})}, {"quant_axis", 3}});
    g.conv("c", "p", "w", Value{}, {1, 3, 2, 2}, 1,
           Record{{"activation", "linear"}, {"head", IntList{0, 0, 0, 0}}, {"tail", IntList{0, 0, 0, 0}},
                  {"stride", IntList{1, 1, 1, 1}}, {"dilation", IntList{1, 1, 1, 1}}});
    g.graph.node("c").update(grid(0.0625, -5));
    auto d = make_driver(std::move(g), {"c"});
    // Values on the input's grid that the coarser grid rounds.
    const std::map<std::string, NdArray> inputs{{"in", f32({0.0625f, 1.1875f, -0.3125f, 2.0f}, Shape{1, 2, 2, 1})}};
    const NdArray before = pass_values::evaluate(*d, inputs, {"c"}).at("c");
    d->fold_padding_optimization();
    EXPECT_EQ(has(*d, "p"), !c.folds);
    testsupport::expect_close(pass_values::evaluate(*d, inputs, {"c"}).at("c"), before, c.what);
  }
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
