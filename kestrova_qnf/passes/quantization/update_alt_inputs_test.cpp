// update_alt_inputs: `alt_input` names follow the record of folded nodes.

#include <gtest/gtest.h>

#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

TEST(UpdateAltInputs, NamesFollowTheChainOfFolds) {
  GraphBuilder b;
  b.node("a", {{"op", "conv"}, {"alt_input", "r"}});
  b.node("b", {{"op", "avg_pool"}, {"alt_input", "kept"}});
  b.node("c", {{"op", "conv"}});
  b.node("d", {{"op", "conv"}, {"alt_input", "x"}});
  auto d = make_driver(std::move(b));
  d->update_alt_inputs();  // empty map: nothing changes
  EXPECT_EQ(d->kx_nx_graph.node("a").at("alt_input"), Value("r"));

  d->relabeled_names = {{"r", "c1"}, {"c1", "c2"}, {"x", "y"}, {"y", "x"}};
  d->update_alt_inputs();
  const Graph& g = d->kx_nx_graph;
  EXPECT_EQ(g.node("a").at("alt_input"), Value("c2"));
  EXPECT_EQ(g.node("b").at("alt_input"), Value("kept"));
  EXPECT_FALSE(g.node("c").contains("alt_input"));
  // A chain that comes back on itself ends instead of looping.
  EXPECT_EQ(g.node("d").at("alt_input"), Value("y"));
}

}  // namespace
}  // namespace kestrova_qnf
