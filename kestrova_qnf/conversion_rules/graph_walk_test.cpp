// The walk toward producers or consumers, with stops, seeds that are no node and cycles.
#include "kestrova_qnf/conversion_rules/graph_walk.hpp"

#include <gtest/gtest.h>

namespace kestrova_qnf {
namespace {

using Names = std::unordered_set<std::string>;

TEST(GraphWalk, ReachesEveryNodeAPathLeadsToOrFromInTheWayAsked) {
  // in -> a -> b -> out, w -> b (a weight), a -> side, and the loop l1 -> l2 -> l1 fed by b.
  Graph g;
  for (const auto& [u, v] : std::vector<std::pair<std::string, std::string>>{
           {"in", "a"}, {"a", "b"}, {"b", "out"}, {"w", "b"}, {"a", "side"},
           {"b", "l1"}, {"l1", "l2"}, {"l2", "l1"}}) {
    g.add_edge(u, v);
  }
  struct Case {
    const char* what;
    std::vector<std::string> seeds;
    Toward toward;
    Names stop;
    Names expected;
  };
  const Case cases[] = {
      {"producers of the output", {"out"}, Toward::producers, {}, {"b", "a", "w", "in"}},
      {"consumers of the input", {"in"}, Toward::consumers, {}, {"a", "b", "out", "side", "l1", "l2"}},
      {"a seed reached from another seed", {"a", "b"}, Toward::producers, {}, {"in", "a", "w"}},
      {"a stop is reached, not passed", {"out"}, Toward::producers, {"a"}, {"b", "a", "w"}},
      {"a seed that is a stop is not walked from", {"side", "w"}, Toward::producers, {"side"}, {}},
      {"a seed that is no node", {"gone", "w"}, Toward::consumers, {}, {"b", "out", "l1", "l2"}},
      {"a seed on a loop reaches itself", {"l1"}, Toward::consumers, {}, {"l1", "l2"}},
      {"nothing in front of a source", {"in"}, Toward::producers, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nodes_reached(g, c.seeds, c.toward, c.stop), c.expected);
  }
}

}  // namespace
}  // namespace kestrova_qnf
