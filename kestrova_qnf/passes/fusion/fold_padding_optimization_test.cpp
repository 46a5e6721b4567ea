#include <gtest/gtest.h>

#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"
#include "kestrova_qnf/passes/pass_values_test_support.hpp"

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

// A small NHWC reference of the layers involved, to compare what a graph computes before and
// after the pass: a pad fills with its value; a conv pads its input with zeros by its head
// and tail; a max pool takes the largest value of the input positions in its window (its
// own padding is no candidate) and an average pool averages them (its own padding is not
// counted).
struct Tensor {
  IntList shape;  // N, H, W, C
  std::vector<double> v;
  double at(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t c) const {
    return v[static_cast<std::size_t>(((n * shape[1] + h) * shape[2] + w) * shape[3] + c)];
  }
};

Tensor evaluate(const GraphPasses& d, const std::string& name, const Tensor& input) {
  const Record& node = rec(d, name);
  const std::string op = node.at("op").as_text();
  if (op == "external") return input;
  const Tensor x = evaluate(d, node.at("input").as_text(), input);
  const IntList head = node.at("head").to_int_list();
  const IntList tail = node.at("tail").to_int_list();
  const auto inside = [&](std::int64_t h, std::int64_t w) {
    return h >= 0 && w >= 0 && h < x.shape[1] && w < x.shape[2];
  };
  Tensor out;
  if (op == "pad") {
    for (std::size_t i = 0; i < 4; ++i) out.shape.push_back(x.shape[i] + head[i] + tail[i]);
    const double fill = node.at("value").to_double();
    for (std::int64_t n = 0; n < out.shape[0]; ++n)
      for (std::int64_t h = 0; h < out.shape[1]; ++h)
        for (std::int64_t w = 0; w < out.shape[2]; ++w)
          for (std::int64_t c = 0; c < out.shape[3]; ++c) {
            const std::int64_t ih = h - head[1], iw = w - head[2];
            out.v.push_back(inside(ih, iw) ? x.at(n - head[0], ih, iw, c - head[3]) : fill);
          }
    return out;
  }
  // conv (filter [kh, kw, in, out], stride 1) and the pools (size and stride [1, kh, kw, 1])
  IntList size{1, 1, 1, 1}, stride{1, 1, 1, 1};
  NdArray filter;
  if (op == "conv") {
    filter = d.tensor_dict.at(node.at("filter").as_text());
    size = {1, filter.shape()[0], filter.shape()[1], 1};
  } else {
    size = node.at("size").to_int_list();
    stride = node.at("stride").to_int_list();
  }
  const std::int64_t channels = op == "conv" ? filter.shape()[3] : x.shape[3];
  out.shape = {x.shape[0], (x.shape[1] + head[1] + tail[1] - size[1]) / stride[1] + 1,
               (x.shape[2] + head[2] + tail[2] - size[2]) / stride[2] + 1, channels};
  for (std::int64_t n = 0; n < out.shape[0]; ++n)
    for (std::int64_t oh = 0; oh < out.shape[1]; ++oh)
      for (std::int64_t ow = 0; ow < out.shape[2]; ++ow)
        for (std::int64_t c = 0; c < channels; ++c) {
          double sum = 0, best = -1e300;
          std::int64_t count = 0;
          for (std::int64_t i = 0; i < size[1]; ++i)
            for (std::int64_t j = 0; j < size[2]; ++j) {
              const std::int64_t h = oh * stride[1] + i - head[1], w = ow * stride[2] + j - head[2];
              if (!inside(h, w)) continue;  // zeros for the conv, no candidate for the pools
              if (op == "conv") {
                for (std::int64_t k = 0; k < x.shape[3]; ++k) {
                  const auto f = ((i * size[2] + j) * x.shape[3] + k) * channels + c;
                  sum += x.at(n, h, w, k) * filter.get_double(f);
                }
              } else {
                sum += x.at(n, h, w, c);
                best = std::max(best, x.at(n, h, w, c));
                ++count;
              }
            }
          out.v.push_back(op == "conv" ? sum : op == "max_pool" ? best : sum / count);
        }
  return out;
}

TEST(FoldPadding, KeepsWhatEveryLayerComputes) {
  // A 1 x 4 x 4 x 2 input of mostly negative values: an explicit zero pad changes a max pool
  // at the border, an average pool's count and a conv's border sums alike.
  Tensor input{{1, 4, 4, 2}, {}};
  for (int i = 0; i < 32; ++i) input.v.push_back(-3.0 + 0.25 * i * ((i % 3) ? 1 : -1));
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
    const Tensor before = evaluate(*d, "L", input);
    d->fold_padding_optimization();
    EXPECT_EQ(has(*d, "p"), !c.folds);
    const Tensor after = evaluate(*d, "L", input);
    EXPECT_EQ(after.shape, before.shape);
    EXPECT_EQ(after.v, before.v);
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

}  // namespace
}  // namespace kestrova_qnf::fusion_test
