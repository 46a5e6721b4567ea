#include "kestrova_qnf/core/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf {
namespace {

using Names = std::vector<std::string>;
using Edges = std::vector<Graph::Edge>;

TEST(Graph, NodeOrderAndMergeOnAdd) {
  Graph g;
  g.add_node("a", {{"op", "external"}});
  g.add_node("b", {{"op", "relu"}});
  g.add_node("a", {{"output_shape", IntList{1, 2}}});
  EXPECT_EQ(g.nodes(), (Names{"a", "b"}));
  EXPECT_EQ(g.node("a").keys(), (Names{"op", "output_shape"}));
  EXPECT_THROW(g.node("zz"), KeyError);
}

TEST(Graph, EdgeOrderAndImplicitNodes) {
  Graph g;
  g.add_edge("a", "c");
  g.add_edge("b", "c");
  g.add_edge("a", "d");
  g.add_edge("a", "c");  // already there: nothing changes
  EXPECT_EQ(g.nodes(), (Names{"a", "c", "b", "d"}));
  EXPECT_TRUE(g.node("c").empty());
  EXPECT_EQ(g.in_edges("c"), (Edges{{"a", "c"}, {"b", "c"}}));
  EXPECT_EQ(g.out_edges("a"), (Edges{{"a", "c"}, {"a", "d"}}));
  EXPECT_EQ(g.predecessors("c"), (Names{"a", "b"}));
  EXPECT_EQ(g.successors("a"), (Names{"c", "d"}));
  EXPECT_EQ(g.number_of_edges(), 3u);
  EXPECT_EQ(g.edges(), (Edges{{"a", "c"}, {"a", "d"}, {"b", "c"}}));
}

TEST(Graph, RemovalIsStrictForOneAndLenientForLists) {
  Graph g;
  g.add_edge("a", "b");
  g.add_edge("b", "c");
  EXPECT_THROW(g.remove_edge("a", "c"), GraphError);
  g.remove_edge("a", "b");
  EXPECT_FALSE(g.has_edge("a", "b"));
  g.remove_edges_from({{"a", "b"}, {"b", "c"}});
  EXPECT_EQ(g.number_of_edges(), 0u);
  g.add_edge("a", "b");
  g.remove_nodes_from({"b", "b", "zz"});
  EXPECT_EQ(g.nodes(), (Names{"a", "c"}));
  EXPECT_TRUE(g.out_edges("a").empty());
  EXPECT_THROW(g.remove_node("b"), GraphError);
}

TEST(Graph, RecordsStayLiveWhileWalking) {
  Graph g;
  g.add_node("a", {{"op", "relu"}});
  for (auto& [name, rec] : g.nodes_with_data()) rec->set("seen", true);
  EXPECT_TRUE(g.node("a").at("seen").as_bool());
  // A walk over a snapshot survives removing nodes during the walk.
  g.add_node("b");
  for (const auto& n : g.nodes()) {
    if (g.has_node(n)) g.remove_nodes_from({"a", "b"});
  }
  EXPECT_EQ(g.number_of_nodes(), 0u);
}

TEST(Graph, RelabelKeepsRecordAndEdgesAndMovesNodeToEnd) {
  Graph g;
  g.add_node("x", {{"op", "external"}});
  g.add_node("conv", {{"op", "conv"}, {"input", "x"}});
  g.add_node("other");
  g.add_edge("x", "conv");
  g.add_edge("conv", "relu");
  g.add_edge("other", "relu");
  g.relabel({{"conv", "out"}});
  EXPECT_EQ(g.nodes(), (Names{"x", "other", "relu", "out"}));
  EXPECT_EQ(g.node("out").at("op").as_text(), "conv");
  EXPECT_TRUE(g.has_edge("x", "out"));
  EXPECT_TRUE(g.has_edge("out", "relu"));
  // The consumer sees the renamed producer after its other producers.
  EXPECT_EQ(g.predecessors("relu"), (Names{"other", "out"}));
  // No attribute value changes.
  g.add_node("y", {{"input", "out"}});
  g.relabel({{"out", "z"}});
  EXPECT_EQ(g.node("y").at("input").as_text(), "out");
  EXPECT_THROW(g.relabel({{"missing", "q"}}), GraphError);
}

TEST(Graph, RelabelResolvesChains) {
  Graph g;
  g.add_node("a", {{"v", 1}});
  g.add_node("b", {{"v", 2}});
  g.relabel({{"a", "b"}, {"b", "c"}});
  EXPECT_EQ(g.node("c").at("v").as_int(), 2);
  EXPECT_EQ(g.node("b").at("v").as_int(), 1);
  EXPECT_FALSE(g.has_node("a"));
}

TEST(Graph, TopologicalOrderIsFifoKahn) {
  Graph g;
  g.add_node("in");
  g.add_node("w");
  g.add_edge("in", "conv");
  g.add_edge("w", "conv");
  g.add_edge("in", "side");
  g.add_edge("conv", "add");
  g.add_edge("side", "add");
  EXPECT_EQ(g.topological_sort(), (Names{"in", "w", "side", "conv", "add"}));
}

// Of the ready nodes the first by name, whatever order the nodes and edges were added in: "w"
// waits behind "side" and "b2", which became ready after it.
TEST(Graph, TopologicalOrderByNameFollowsTheGraphAlone) {
  Edges edges{{"in", "conv"}, {"w", "conv"}, {"in", "side"}, {"conv", "add"},
              {"side", "add"},  {"c", "add"},  {"side", "b2"}};
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "edges reversed" : "edges in order");
    Graph g;
    if (reversed) std::reverse(edges.begin(), edges.end());
    for (const auto& [u, v] : edges) g.add_edge(u, v);
    EXPECT_EQ(g.topological_sort_by_name(), (Names{"c", "in", "side", "b2", "w", "conv", "add"}));
  }
  Graph cyc;
  cyc.add_edge("in", "a");
  cyc.add_edge("a", "b");
  cyc.add_edge("b", "a");
  EXPECT_THROW(cyc.topological_sort_by_name(), GraphError);
}

TEST(Graph, CycleAndSelfLoopAreErrors) {
  Graph cyc;
  cyc.add_edge("a", "b");
  cyc.add_edge("b", "a");
  EXPECT_THROW(cyc.topological_sort(), GraphError);
  Graph self;
  self.add_edge("a", "a");
  EXPECT_THROW(self.topological_sort(), GraphError);
  self.remove_node("a");
  EXPECT_EQ(self.number_of_nodes(), 0u);
}

TEST(Graph, PathsAndIsolates) {
  Graph g;
  g.add_edge("a", "b");
  g.add_edge("b", "c");
  g.add_node("lonely");
  EXPECT_TRUE(g.has_path("a", "c"));
  EXPECT_FALSE(g.has_path("c", "a"));
  EXPECT_TRUE(g.has_path("lonely", "lonely"));
  EXPECT_THROW(g.has_path("a", "zz"), GraphError);
  EXPECT_EQ(g.isolates(), (Names{"lonely"}));
}

TEST(Graph, CopyIsIndependent) {
  Graph g;
  g.add_edge("a", "b");
  Graph h = g;
  h.add_edge("b", "c");
  h.node("a").set("k", 1);
  EXPECT_FALSE(g.has_node("c"));
  EXPECT_FALSE(g.node("a").contains("k"));
  EXPECT_EQ(h.nodes(), (Names{"a", "b", "c"}));
}

// Copies get edges between their own nodes; a moved-from graph is empty and usable; the
// insertion order survives removing the first and last nodes.
TEST(Graph, CopyMoveAndOrderAfterRemovals) {
  Graph g;
  g.add_edge("a", "b");
  g.add_edge("b", "b");
  g.add_edge("a", "c");
  g.add_node("b", {{"op", "relu"}});
  Graph copy = g;
  copy.remove_node("a");
  EXPECT_EQ(g.edges(), (Edges{{"a", "b"}, {"a", "c"}, {"b", "b"}}));
  EXPECT_EQ(copy.edges(), (Edges{{"b", "b"}}));
  EXPECT_EQ(copy.predecessors("b"), (Names{"b"}));
  EXPECT_TRUE(copy.in_edges("c").empty());

  Graph moved = std::move(g);
  EXPECT_EQ(g.number_of_nodes(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state
  EXPECT_TRUE(g.nodes().empty());      // NOLINT(bugprone-use-after-move)
  g.add_edge("x", "y");                // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(g.nodes(), (Names{"x", "y"}));
  g = std::move(moved);
  EXPECT_EQ(g.nodes(), (Names{"a", "b", "c"}));
  EXPECT_EQ(g.node("b").at("op"), Value("relu"));

  g.remove_node("a");
  g.remove_node("c");
  g.add_node("d");
  g.add_node("a");
  EXPECT_EQ(g.nodes(), (Names{"b", "d", "a"}));
  EXPECT_THROW(g.topological_sort(), GraphError);  // b still reads itself
  g.remove_edge("b", "b");
  g.add_edge("a", "b");
  EXPECT_EQ(g.topological_sort(), (Names{"d", "a", "b"}));
}

// Snapshots are reused while no node is added or removed; the names they hold stay valid
// after their node is removed, relabelled, or the graph is replaced by move.
TEST(Graph, SnapshotsFollowAddsAndRemovalsAndKeepTheirNames) {
  Graph g;
  g.add_node("a_long_node_name_beyond_inline_storage", {{"op", "relu"}});
  g.add_node("b");
  const auto first = g.nodes_with_data();
  const std::uint64_t version = g.version();
  g.node("b").set("op", "tanh");  // a record edit keeps the snapshot and the version
  EXPECT_EQ(g.version(), version);
  EXPECT_EQ(g.nodes_with_data().size(), 2u);

  g.remove_node("a_long_node_name_beyond_inline_storage");
  g.relabel({{"b", "renamed_b_with_a_name_beyond_inline_storage"}});
  g.add_node("c");
  EXPECT_NE(g.version(), version);
  Names now;
  for (const auto& [name, rec] : g.nodes_with_data()) now.push_back(name);
  EXPECT_EQ(now, (Names{"renamed_b_with_a_name_beyond_inline_storage", "c"}));
  EXPECT_EQ(g.nodes_with_data()[0].second, &g.node("renamed_b_with_a_name_beyond_inline_storage"));

  Graph other;
  other.add_node("x");
  g = std::move(other);
  EXPECT_EQ(first[0].first, "a_long_node_name_beyond_inline_storage");
  EXPECT_EQ(first[1].first, "b");
  EXPECT_EQ(g.nodes(), (Names{"x"}));
}

// A rewrite that removes a later node and restarts earlier: the removed node is not
// offered (its record is gone), nodes added during the walk are not offered either.
TEST(Graph, WalkWithRestartsSkipsRemovedNodes) {
  Graph g;
  for (const char* n : {"a", "b", "c", "d"}) g.add_node(n, {{"op", "relu"}});
  Names visits;
  model_graph::walk_with_restarts(
      g, [&](const std::string& name, Record& node) -> std::optional<Names> {
        visits.push_back(name);
        if (name != "b" || node.contains("done")) return std::nullopt;
        node.set("done", true);
        g.remove_node("c");
        g.add_node("e");
        return Names{"a"};
      });
  EXPECT_EQ(visits, (Names{"a", "b", "a", "b", "d"}));
}

// After a rewrite the walk offers again only the names it returned that lie before the
// current node, earliest first, then the current node, then goes on; a name after the
// current node is reached in its turn.
TEST(Graph, WalkWithRestartsOffersOnlyTheNamedNodesAgain) {
  Graph g;
  for (const char* n : {"a", "b", "c", "d", "e", "f"}) g.add_node(n, {{"op", "relu"}});
  Names visits;
  model_graph::walk_with_restarts(
      g, [&](const std::string& name, Record& node) -> std::optional<Names> {
        visits.push_back(name);
        if (name != "d" || node.contains("done")) return std::nullopt;
        node.set("done", true);
        return Names{"e", "c", "a", "c", "not_a_node"};
      });
  EXPECT_EQ(visits, (Names{"a", "b", "c", "d", "a", "c", "d", "e", "f"}));
}

// A chain that collapses one node at a time, each rewrite naming the chain's input, with
// many other nodes between that input and the chain: every node is offered a bounded number
// of times, not once per rewrite after it.
TEST(Graph, WalkWithRestartsCollapsesALongChainInLinearSteps) {
  Graph g;
  constexpr int kLength = 2000, kOthers = 2000;
  g.add_node("input", {{"op", "external"}});
  for (int i = 0; i < kOthers; ++i) g.add_node("other" + std::to_string(i), {{"op", "relu"}});
  std::string previous = "input";
  for (int i = 0; i < kLength; ++i) {
    const std::string name = "r" + std::to_string(i);
    g.add_node(name, {{"op", "reshape"}, {"input", previous}});
    g.add_edge(previous, name);
    previous = name;
  }
  std::size_t offers = 0;
  model_graph::walk_with_restarts(
      g, [&](const std::string& name, Record& node) -> std::optional<Names> {
        ++offers;
        const auto next = g.successors(name);
        if (node.at("op").as_text() != "reshape" || next.size() != 1) return std::nullopt;
        const std::string input = node.at("input").as_text();
        g.node(next[0]).set("input", input);
        g.add_edge(input, next[0]);
        g.remove_node(name);
        return Names{input};
      });
  EXPECT_EQ(g.number_of_nodes(), 2u + kOthers);
  EXPECT_EQ(g.successors("input"), Names{"r" + std::to_string(kLength - 1)});
  EXPECT_LE(offers, 3u * (kLength + kOthers));
}

TEST(Graph, FindNodeIsOneLookUp) {
  Graph g;
  g.add_node("a", {{"op", "relu"}});
  ASSERT_NE(g.find_node("a"), nullptr);
  EXPECT_EQ(g.find_node("a"), &g.node("a"));
  EXPECT_EQ(g.find_node("zz"), nullptr);
  const Graph& cg = g;
  EXPECT_EQ(cg.find_node("zz"), nullptr);
}

}  // namespace
}  // namespace kestrova_qnf
