// quantize_dequant_ops_optimization: an exp between a dequant and a quant becomes one
// quantised exp.

#include <gtest/gtest.h>

#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"
#include "testsupport/graph_values.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

TEST(QuantizedExp, ExpBetweenDequantAndQuantIsFolded) {
  for (bool typed : {true, false}) {
    SCOPED_TRACE(typed);
    GraphBuilder b = chain("exp", false, false, "x");
    if (!typed) b.graph.node("m").erase("datatype");
    auto d = make_driver(std::move(b), {"s"}, {"c", "q"});
    d->kx_nx_graph.remove_node("c");
    d->quantize_dequant_ops_optimization();
    const Graph& g = d->kx_nx_graph;
    EXPECT_EQ(g.nodes(), (Names{"s", "m"}));
    EXPECT_EQ(g.node("m").at("x"), Value("s"));
    expect_params(g.node("m"), quant_params());
    EXPECT_EQ(d->orig_outputs, (Names{"c", "m"}));
  }
}

TEST(QuantizedExp, ConsumersAndSharedDequants) {
  GraphBuilder b = chain("exp", false, false, "x");
  b.node("other", {{"op", "relu"}, {"x", "dq"}});
  auto d = make_driver(std::move(b));
  d->quantize_dequant_ops_optimization();
  const Graph& g = d->kx_nx_graph;
  EXPECT_EQ(g.successors("dq"), (Names{"other"}));
  EXPECT_EQ(g.node("c").at("x"), Value("m"));
  EXPECT_EQ(g.edges(), (Edges{{"s", "dq"}, {"s", "m"}, {"dq", "other"}, {"m", "c"}}));
}

TEST(QuantizedExp, TwoPatternsInARow) {
  GraphBuilder b = chain("exp", false, false, "x");
  b.graph.remove_node("c");
  b.node("dq2", {{"op", "dequant"}, {"x", "q"}, {"datatype", dtypes::float32}});
  b.node("e2", {{"op", "exp"}, {"x", "dq2"}, {"datatype", dtypes::float32}});
  Record q2{{"op", "quant"}, {"x", "e2"}};
  q2.update(quant_params());
  b.node("q2", q2);
  auto d = make_driver(std::move(b));
  d->quantize_dequant_ops_optimization();
  EXPECT_EQ(d->kx_nx_graph.nodes(), (Names{"s", "m", "e2"}));
  EXPECT_EQ(d->kx_nx_graph.node("e2").at("x"), Value("m"));
}

TEST(QuantizedExp, OtherPatternsAreLeftAlone) {
  std::vector<std::pair<const char*, GraphBuilder>> cases;
  for (DType t : {dtypes::int8, dtypes::uint8}) {
    GraphBuilder b = chain("exp", false, false, "x");
    b.graph.node("m").set("datatype", t);
    cases.emplace_back("quantised exp", std::move(b));
  }
  {
    GraphBuilder b = chain("exp", false, false, "x");
    b.node("other", {{"op", "relu"}, {"x", "m"}});
    cases.emplace_back("exp with a second consumer", std::move(b));
  }
  cases.emplace_back("reshape behind the exp", chain("exp", false, true, "x"));
  cases.emplace_back("reshape in front of the exp", chain("exp", true, false, "x"));
  for (const char* op : {"sigmoid", "tanh", "log"}) {
    cases.emplace_back(op, chain(op, false, false, "x"));
  }
  expect_unchanged(cases, &GraphPasses::quantize_dequant_ops_optimization);
}

TEST(QuantizedExp, DequantThatIsAModelOutputStays) {
  auto d = make_driver(chain("exp", false, false, "x"), {"s"}, {"dq", "c"});
  d->quantize_dequant_ops_optimization();
  EXPECT_TRUE(d->kx_nx_graph.has_node("dq"));
  EXPECT_EQ(d->kx_nx_graph.out_degree("dq"), 0u);
  EXPECT_EQ(d->kx_nx_graph.node("m").at("x"), Value("s"));
}

// An exp that is a model output keeps its float values: folded, it would be delivered on the
// quant's grid.
TEST(QuantizedExp, ExpThatIsAModelOutputStaysFloat) {
  auto d = make_driver(chain("exp", false, false, "x"), {"s"}, {"m", "c"});
  const Graph before = d->kx_nx_graph;
  d->quantize_dequant_ops_optimization();
  expect_same_graph(d->kx_nx_graph, before);
  EXPECT_EQ(d->orig_outputs, (Names{"m", "c"}));
}

// The exp reads the dequant's input directly only when the dequant reads it on the grid the
// input is stored on: a dequant with a grid of its own gives other values.
TEST(QuantizedExp, FoldsOnlyWhereTheDequantReadsTheInputsGrid) {
  struct Case {
    const char* what;
    std::optional<Record> dequant_grid;
    bool folds;
  };
  const Case cases[] = {
      {"dequant without a grid", std::nullopt, true},
      {"dequant on the input's grid", source_params(), true},
      {"dequant with another scale", with(source_params(), {{"quant_scale", f32({0.25f})}}), false},
      {"dequant with another zero point", with(source_params(), {{"zero_point", zp64({-2})}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphBuilder b = chain("exp", false, false, "x");
    b.graph.node("s").set("output_shape", IntList{4});
    for (const char* n : {"dq", "m", "q", "c"}) b.graph.node(n).set("output_shape", IntList{4});
    if (c.dequant_grid) {
      b.graph.node("dq").update(*c.dequant_grid);
      b.graph.node("dq").set("datatype", dtypes::float32);
    }
    auto d = make_driver(std::move(b), {"s"}, {"c"});
    // Real values on the input's grid (scale 0.5, zero point 3).
    const std::map<std::string, NdArray> in{{"s", f32({-1.5f, 0.0f, 0.5f, 1.0f})}};
    const NdArray before = pass_values::evaluate(*d, in, {"c"}).at("c");
    d->quantize_dequant_ops_optimization();
    EXPECT_EQ(d->kx_nx_graph.has_node("q"), !c.folds);
    testsupport::expect_close(pass_values::evaluate(*d, in, {"c"}).at("c"), before, c.what);
  }
}

}  // namespace
}  // namespace kestrova_qnf
