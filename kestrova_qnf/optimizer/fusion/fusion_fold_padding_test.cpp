/*
 * Runs fold_padding_optimization on small hand-built graphs and reads the records and edges back.
 * Each graph goes from a GraphBuilder through make_driver, and the pass is called directly,
 * without the rest of the pipeline. The first tests cover folds that must happen, one shows how
 * the walk order changes the result, and the last collects graphs that the pass must leave alone.
 */
#include <gtest/gtest.h>

#include "kestrova_qnf/optimizer/fusion/fusion_test_graph.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

// The default value of 0 equals the fill of a layer's own padding, so such a pad may fold into a
// conv or a pool.
Record pad(const std::string& input, IntList head, IntList tail, Value value = 0) {
  return Record{
      {"op", "pad"}, {"input", input}, {"head", head}, {"tail", tail}, {"value", std::move(value)}};
}

// Starting from zero amounts, the layer must end up with exactly the pad's amounts after a fold.
Record padded_layer(const std::string& op, const std::string& input) {
  return Record{
      {"op", op}, {"input", input}, {"head", IntList{0, 0, 0, 0}}, {"tail", IntList{0, 0, 0, 0}}};
}

TEST(FoldPadding, PadAmountsGoIntoTheConsumer) {
  // The pass looks for `head` and `tail` on the consumer, not for its op, so all four ops should
  // behave alike.
  for (const char* op : {"conv", "transpose_conv", "avg_pool", "max_pool"}) {
    GraphBuilder g;
    g.input("in").node("p", pad("in", {0, 1, 1, 0}, {1, 2, 1, 3}));
    g.node("L", padded_layer(op, "p"));
    auto d = make_driver(std::move(g));
    d->fold_padding_optimization();
    EXPECT_EQ(rec(*d, "L").at("head").to_int_list(), (IntList{0, 1, 1, 0})) << op;
    EXPECT_EQ(rec(*d, "L").at("tail").to_int_list(), (IntList{1, 2, 1, 3})) << op;
    EXPECT_EQ(rec(*d, "L").at("input").as_text(), "in") << op;
    // Edges are checked apart from the `input` text because rewire_out_edges updates the two
    // separately.
    EXPECT_EQ(in_nodes(*d, "L"), Names{"in"}) << op;
    EXPECT_FALSE(has(*d, "p")) << op;
  }
}

TEST(FoldPadding, PadIntoAPadOfTheSameFillValue) {
  GraphBuilder g;
  g.input("in").node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}, -1.0));
  g.node("q", pad("p", {0, 2, 2, 0}, {0, 0, 0, 0}, -1.0)).unary("tail", "neg", "q");
  auto d = make_driver(std::move(g));
  d->fold_padding_optimization();
  EXPECT_EQ(rec(*d, "q").at("op").as_text(), "pad");
  // Both pads fill with -1.0, so the amounts add up: 1 + 2 = 3 in the middle dimensions.
  EXPECT_EQ(rec(*d, "q").at("head").to_int_list(), (IntList{0, 3, 3, 0}));
  EXPECT_EQ(rec(*d, "q").at("input").as_text(), "in");
  EXPECT_FALSE(has(*d, "p"));
}

TEST(FoldPadding, TwoPadsInARowDependOnWalkOrder) {
  // A before B in the walk: both fold into L.
  GraphBuilder g;
  g.input("in").node("A", pad("in", {0, 1, 0, 0}, {0, 0, 0, 0}));
  // A first adds its amounts to B, giving {0, 1, 1, 0}; B is visited next and passes that sum on
  // to L.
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
  // B was added before A existed, so this edge is made by hand once both nodes are there.
  h.graph.add_edge("A", "B");
  h.node("L", padded_layer("conv", "B"));
  d = make_driver(std::move(h));
  d->fold_padding_optimization();
  // Only B's amounts arrive. Folding B links A to L while B's own edge from A is still present, so
  // A has no single consumer when its turn comes.
  EXPECT_EQ(rec(*d, "L").at("head").to_int_list(), (IntList{0, 0, 1, 0}));
  EXPECT_EQ(rec(*d, "L").at("input").as_text(), "A");
  EXPECT_TRUE(has(*d, "A"));
  EXPECT_FALSE(has(*d, "B"));
}

TEST(FoldPadding, LeavesEveryOtherPadUnchanged) {
  // Builds in -> p -> L, where the caller picks the consumer and the pad's fill value.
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
  // These records carry no `head` or `tail`, so there is nothing to add the amounts to.
  for (const char* op : {"add", "concat", "dense", "relu"}) {
    cases.push_back({op, pad_into(Record{{"op", op}, {"x", "p"}}), {}});
  }
  // A conv pads with zeros and could not reproduce a border of 1.5.
  cases.push_back({"fill value other than zero", pad_into(padded_layer("conv", "p"), 1.5), {}});
  {
    Record other_fill = pad("p", {0, 0, 0, 0}, {0, 0, 0, 0}, 3);
    cases.push_back({"pads of different fill values", pad_into(other_fill), {}});
  }
  cases.push_back({"pad is a model output", pad_into(padded_layer("conv", "p")), {"p"}});
  {
    // Two amounts against the pad's four cannot be added dimension by dimension.
    Record short_lists{
        {"op", "conv"}, {"input", "p"}, {"head", IntList{0, 0}}, {"tail", IntList{0, 0}}};
    cases.push_back({"consumer lists of another length", pad_into(short_lists), {}});
  }
  expect_unchanged(cases, &KestrovaOptimizer::fold_padding_optimization);
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
