// The steps the model readers share: element-wise output shapes and pruning.
#include <gtest/gtest.h>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"

namespace kestrova_qnf {
namespace {

TEST(CalcBinaryShapeTest, BroadcastShapeWhereTheShapesBroadcast) {
  struct Case {
    IntList x, y, expected;
  };
  const std::vector<Case> cases = {
      {{1, 1, 1, 16}, {1, 8, 8, 1}, {1, 8, 8, 16}},  // neither operand's shape holds the result
      {{1, 4, 1}, {1, 1, 5}, {1, 4, 5}},
      {{1, 1, 1}, {100}, {1, 1, 100}},
      {{4}, {1, 4}, {1, 4}},
      {{1, 8, 8, 3}, {3}, {1, 8, 8, 3}},
      {{1, 3, 8, 8}, {1, 3, 1, 1}, {1, 3, 8, 8}},
      {{}, {}, {}},
      {{}, {7}, {7}},
      {{-1, 10}, {1, 10}, {-1, 10}},
      {{-1, 4}, {2, 4}, {2, 4}},
      {{-1, -1}, {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calc_binary_shape(c.x, c.y), c.expected);
    EXPECT_EQ(calc_binary_shape(c.y, c.x), c.expected);
  }
}

TEST(CalcBinaryShapeTest, ShapesThatDoNotBroadcastKeepTheLongerOrLargerOne) {
  struct Case {
    IntList x, y, expected;
  };
  const std::vector<Case> cases = {
      {{2, 3}, {3, 2}, {3, 2}},  // equal volumes give y
      {{1, 1, 4, 4}, {1, 1, 2, 8}, {1, 1, 2, 8}},
      {{1, -1, 4}, {1, 2, 2}, {1, 2, 2}},  // -1 does not count in the volume
      {{3}, {1, 3, 8, 8}, {1, 3, 8, 8}},   // a trailing 3 against 8: the longer shape
      {{-1, 10}, {1, 5}, {-1, 10}},
      {{0, 3}, {2, 1}, {0, 3}},
      {{2, 3, 4}, {5}, {2, 3, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(calc_binary_shape(c.x, c.y), c.expected);
}

TEST(PruneGraphTest, KeepsWhatTheOutputsNeed) {
  // a -> b -> out, c -> out, d -> e (beside), b -> f (a dead end)
  Graph g;
  for (const auto& [u, v] : std::vector<std::pair<std::string, std::string>>{
           {"a", "b"}, {"b", "out"}, {"c", "out"}, {"d", "e"}, {"b", "f"}}) {
    g.add_edge(u, v);
  }
  g.add_node("lonely");
  prune_graph(g, {"out", "no_such_node"});
  EXPECT_EQ(g.nodes(), (std::vector<std::string>{"a", "b", "out", "c"}));
  EXPECT_TRUE(g.has_edge("b", "out"));
  EXPECT_FALSE(g.has_node("f"));

  prune_graph(g, {});
  EXPECT_EQ(g.number_of_nodes(), 0u);
}

}  // namespace
}  // namespace kestrova_qnf
