// quantize_pool: a pool between a dequant and a quant moves into the quantised domain.

#include <gtest/gtest.h>

#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

TEST(QuantizePool, PoolBetweenDequantAndQuantMovesIntoTheQuantisedDomain) {
  for (const char* op : {"avg_pool", "max_pool"}) {
    SCOPED_TRACE(op);
    auto d = make_driver(chain(op));
    d->quantize_pool();
    const Graph& g = d->kx_nx_graph;
    EXPECT_EQ(g.nodes(), (Names{"s", "m", "c"}));
    EXPECT_EQ(g.node("m").at("input"), Value("s"));
    expect_params(g.node("m"), quant_params());
    EXPECT_EQ(g.node("c").at("x"), Value("m"));
    EXPECT_EQ(g.edges(), (Edges{{"s", "m"}, {"m", "c"}}));
  }
}

TEST(QuantizePool, ReshapesOnBothSides) {
  auto d = make_driver(chain("max_pool", true, true));
  d->quantize_pool();
  const Graph& g = d->kx_nx_graph;
  EXPECT_EQ(g.nodes(), (Names{"s", "r1", "m", "r2", "c"}));
  EXPECT_EQ(g.node("r1").at("input"), Value("s"));
  expect_params(g.node("r1"), source_params());
  expect_params(g.node("m"), quant_params());
  expect_params(g.node("r2"), quant_params());
  EXPECT_EQ(g.node("c").at("x"), Value("r2"));
  EXPECT_EQ(g.edges(), (Edges{{"s", "r1"}, {"r1", "m"}, {"m", "r2"}, {"r2", "c"}}));
  // Every node holds arrays of its own.
  const NdArray& pool_scale = g.node("m").at("quant_scale").as_array();
  EXPECT_FALSE(pool_scale.shares_storage_with(g.node("r2").at("quant_scale").as_array()));
  EXPECT_FALSE(g.node("r1").at("zero_point").as_array().shares_storage_with(
      g.node("s").at("zero_point").as_array()));
}

TEST(QuantizePool, DequantWithOtherConsumersStays) {
  GraphBuilder b = chain("avg_pool");
  b.node("other", {{"op", "relu"}, {"x", "dq"}});
  auto d = make_driver(std::move(b));
  d->quantize_pool();
  const Graph& g = d->kx_nx_graph;
  EXPECT_TRUE(g.has_node("dq"));
  EXPECT_EQ(g.successors("dq"), (Names{"other"}));
  EXPECT_EQ(g.node("m").at("input"), Value("s"));
}

TEST(QuantizePool, OtherNeighbourhoodsAreLeftAlone) {
  std::vector<std::pair<const char*, GraphBuilder>> cases;
  {
    GraphBuilder b = chain("avg_pool");
    Record q2{{"op", "quant"}, {"x", "m"}};
    q2.update(quant_params());
    b.node("q2", q2);
    cases.emplace_back("pool with two quant consumers", std::move(b));
  }
  {
    GraphBuilder b = chain("avg_pool", true);
    b.node("other", {{"op", "relu"}, {"x", "r1"}});
    cases.emplace_back("front reshape with another consumer", std::move(b));
  }
  {
    GraphBuilder b = chain("avg_pool", false, true);
    b.node("other", {{"op", "relu"}, {"x", "r2"}});
    cases.emplace_back("back reshape with another consumer", std::move(b));
  }
  {
    GraphBuilder b = chain("avg_pool", true);
    b.graph.add_node("r0", {{"op", "reshape"}, {"input", "dq"}});
    b.graph.remove_edge("dq", "r1");
    b.graph.add_edge("dq", "r0");
    b.graph.add_edge("r0", "r1");
    b.graph.node("r1").set("input", "r0");
    cases.emplace_back("two reshapes in front", std::move(b));
  }
  {
    GraphBuilder b;
    b.node("s", {{"op", "external"}});
    b.node("dq", {{"op", "dequant"}, {"x", "s"}});
    b.node("m", {{"op", "avg_pool"}, {"input", "dq"}});
    cases.emplace_back("pool without consumers", std::move(b));
  }
  cases.emplace_back("a relu between dequant and quant", chain("relu", false, false, "x"));
  {
    // The dequant reads its input on another grid than the one it is stored on.
    GraphBuilder b = chain("max_pool");
    b.graph.node("dq").update(quant_params());
    b.graph.node("dq").set("datatype", dtypes::float32);
    cases.emplace_back("a dequant on another grid than its input", std::move(b));
  }
  {
    // A reshape in front of an input quantised along an axis: the reshape may move the axis.
    GraphBuilder b = chain("avg_pool", true);
    b.graph.node("s").set("quant_scale", f32({0.5f, 0.25f}));
    b.graph.node("s").set("zero_point", NdArray::from_ints(dtypes::int64, {3, 3}));
    cases.emplace_back("a reshape in front of a grid along an axis", std::move(b));
  }
  expect_unchanged(cases, &GraphPasses::quantize_pool);
  // On the input's own grid it folds.
  GraphBuilder same = chain("max_pool");
  same.graph.node("dq").update(source_params());
  same.graph.node("dq").set("datatype", dtypes::float32);
  auto d = make_driver(std::move(same));
  d->quantize_pool();
  EXPECT_EQ(d->kx_nx_graph.node("m").at("input"), Value("s"));
}

// A quant of several scales behind a reshape behind the pool: the pool takes the grid along
// the axis that holds the quant's, and stays float where the reshape splits or merges it.
TEST(QuantizePool, AReshapeBehindKeepsAGridAlongAnAxisWhole) {
  struct Case {
    const char* name;
    IntList pool_shape, reshaped;
    std::int64_t quant_axis;
    std::optional<std::int64_t> pool_axis;  // none: left alone
  };
  const Case cases[] = {
      {"channels kept", {1, 1, 1, 4}, {1, 4}, 1, 3},
      {"channels kept, batch merged", {3, 1, 1, 4}, {3, 4}, 1, 3},
      {"channels merged", {3, 1, 1, 4}, {12}, 0, std::nullopt},
      {"channels split", {18, 1, 1, 4}, {8, 9}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b = chain("avg_pool", false, true);
    b.graph.node("m").set("output_shape", c.pool_shape);
    b.graph.node("r2").set("output_shape", c.reshaped);
    const auto n = static_cast<std::size_t>(c.reshaped[static_cast<std::size_t>(c.quant_axis)]);
    Record& q = b.graph.node("q");
    q.set("quant_scale", NdArray::from_doubles(dtypes::float32, std::vector<double>(n, 0.25)));
    q.set("zero_point", NdArray::from_ints(dtypes::int64, std::vector<std::int64_t>(n, 3)));
    q.set("quant_axis", c.quant_axis);
    auto d = make_driver(std::move(b));
    const Graph before = d->kx_nx_graph;
    d->quantize_pool();
    const Graph& g = d->kx_nx_graph;
    if (!c.pool_axis) {
      expect_same_graph(g, before);
      continue;
    }
    ASSERT_FALSE(g.has_node("q"));
    EXPECT_EQ(g.node("m").at("quant_axis"), Value(*c.pool_axis));
    EXPECT_EQ(g.node("r2").at("quant_axis"), Value(c.quant_axis));
    EXPECT_EQ(g.node("m").at("quant_scale").as_array().size(), static_cast<std::int64_t>(n));
  }
}

// The same on values: x [1, 1, 3, 3] int8 -> dequant -> avg_pool (1 x 2) -> reshape -> a quant
// of one scale per index of the reshape's last axis. Where the reshape keeps the channels the
// pool computes on that grid; where it flattens them it stays float; both give what the graph
// gave as read.
TEST(QuantizePool, AReshapeBehindGivesTheValuesOfTheGraphAsRead) {
  const std::vector<double> stored = {-7, 3, 12, 5, -1, 0, 9, -12, 4};
  for (const IntList& reshaped : {IntList{2, 3}, IntList{6}}) {
    SCOPED_TRACE(reshaped.size() == 2 ? "channels kept" : "flattened");
    GraphBuilder b;
    b.node("s", with({{"op", "external"}, {"output_shape", IntList{1, 1, 3, 3}}}, quantised(dtypes::int8, 0.25f, {1})));
    b.node("dq", {{"op", "dequant"}, {"x", "s"}, {"datatype", dtypes::float32}});
    b.node("m", {{"op", "avg_pool"}, {"input", "dq"}, {"size", IntList{1, 1, 2, 1}}, {"stride", IntList{1, 1, 1, 1}},
                 {"head", IntList{0, 0, 0, 0}}, {"tail", IntList{0, 0, 0, 0}}, {"output_shape", IntList{1, 1, 2, 3}},
                 {"datatype", dtypes::float32}});
    b.node("r2", {{"op", "reshape"}, {"input", "m"}, {"shape", reshaped}, {"output_shape", reshaped},
                  {"datatype", dtypes::float32}});
    const auto n = static_cast<std::size_t>(reshaped.back());
    std::vector<float> scales;
    for (std::size_t k = 0; k < n; ++k) scales.push_back(k % 2 == 0 ? 0.5f : 0.125f);
    b.node("q", {{"op", "quant"}, {"x", "r2"}, {"datatype", dtypes::int8}, {"quant_scale", f32(scales)},
                 {"zero_point", zp(dtypes::int64, std::vector<std::int64_t>(n, 2))},
                 {"quant_axis", static_cast<std::int64_t>(reshaped.size()) - 1}});
    auto d = make_driver(std::move(b), {"s"}, {"q"});
    std::vector<double> real;
    for (const double v : stored) real.push_back(0.25 * (v - 1));
    const std::map<std::string, NdArray> feeds{{"s", NdArray::from_doubles(dtypes::float64, real, Shape{1, 1, 3, 3})}};
    const NdArray want = pass_values::evaluate(*d, feeds, d->orig_outputs).at("q");
    d->quantize_pool();
    EXPECT_EQ(d->kx_nx_graph.has_node("q"), reshaped.size() == 1);
    const NdArray got = pass_values::evaluate(*d, feeds, d->orig_outputs).at(d->orig_outputs[0]);
    ASSERT_EQ(got.shape(), want.shape());
    EXPECT_EQ(got.to_doubles(), want.to_doubles());
  }
}

// A float node that is a model output keeps its type and values: the pool, or a reshape on
// either side of it, would be delivered on the quant's grid.
TEST(QuantizePool, FloatModelOutputsStayFloat) {
  for (const char* output : {"r1", "m", "r2"}) {
    SCOPED_TRACE(output);
    auto d = make_driver(chain("avg_pool", true, true), {"s"}, {output, "c"});
    const Graph before = d->kx_nx_graph;
    d->quantize_pool();
    expect_same_graph(d->kx_nx_graph, before);
    EXPECT_EQ(d->orig_outputs, (Names{output, "c"}));
  }
}

TEST(QuantizePool, ModelOutputsFollowTheNodesThatTakeOver) {
  // The quant is a model output: the pool now delivers it. The dequant is one as well: it
  // stays for it.
  GraphBuilder b = chain("avg_pool");
  b.graph.remove_node("c");
  auto d = make_driver(std::move(b), {"s"}, {"dq", "q"});
  d->quantize_pool();
  EXPECT_EQ(d->orig_outputs, (Names{"dq", "m"}));
  EXPECT_TRUE(d->kx_nx_graph.has_node("dq"));
  EXPECT_EQ(d->kx_nx_graph.out_degree("dq"), 0u);
  EXPECT_EQ(d->kx_nx_graph.node("m").at("input"), Value("s"));
}

}  // namespace
}  // namespace kestrova_qnf
