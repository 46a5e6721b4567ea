#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {
namespace {

using Starts = std::vector<std::pair<std::string, std::int64_t>>;

LayerBlocks blocks_of(const Starts& counts) {
  LayerBlocks blocks;
  for (const auto& [name, n] : counts) blocks.set(name, n);
  return blocks;
}

Starts entries(const PlacementMap& map) { return Starts(map.begin(), map.end()); }

struct Case {
  const char* what;
  Starts counts;  // layer_blocks in order
  LayerSteps steps;
  std::int64_t total;
  Starts greedy;         // expected greedy_step_map, in placement order
  Starts largest_first;  // expected largest_first_map, in placement order
};

TEST(Placement, StrategiesPlaceTheWorkedExamples) {
  const std::vector<Case> cases = {
      {"empty", {}, {}, 0, {}, {}},
      {"chain of 1, 1 and 2 blocks", {{"X", 1}, {"Y", 1}, {"Z", 2}}, {{"X"}, {"Y", "X"}, {"Z", "Y"}}, 4,
       {{"X", 0}, {"Y", 1}, {"Z", 2}}, {{"Z", 0}, {"X", 0}, {"Y", 2}}},
      {"chain of three 8-block layers", {{"X", 8}, {"Y", 8}, {"Z", 8}}, {{"X"}, {"Y", "X"}, {"Z", "Y"}}, 24,
       {{"X", 0}, {"Y", 8}, {"Z", 0}}, {{"X", 0}, {"Y", 8}, {"Z", 16}}},
      {"first step stacks the largest first, earlier of equals first",
       {{"P", 2}, {"Q", 5}, {"R", 5}, {"S", 1}}, {{"P", "Q", "R", "S"}}, 13,
       {{"Q", 0}, {"R", 5}, {"P", 10}, {"S", 12}}, {{"Q", 0}, {"R", 5}, {"P", 10}, {"S", 12}}},
      // Step 2 has the free ranges (0, 3) and (8, 20): one pass fills both.
      {"one pass over two free ranges",
       {{"F", 4}, {"A", 4}, {"L4", 4}, {"L3", 3}}, {{"F", "A"}, {"A", "L4", "L3"}}, 20,
       {{"F", 0}, {"A", 4}, {"L4", 0}, {"L3", 8}}, {{"F", 0}, {"A", 4}, {"L4", 8}, {"L3", 0}}},
      {"a placed layer named twice carves once",
       {{"X", 2}, {"Y", 1}}, {{"X"}, {"X", "X", "Y"}}, 3, {{"X", 0}, {"Y", 2}}, {{"X", 0}, {"Y", 2}}},
      // No step names B: largest first cannot place it, nor anything chosen after it.
      {"a layer no step names", {{"B", 2}, {"A", 1}}, {{"A"}}, 3, {{"A", 0}}, {}},
      {"a layer of 0 blocks is never placed", {{"Z", 0}, {"A", 1}}, {{"Z", "A"}}, 1, {{"A", 0}}, {{"A", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LayerBlocks blocks = blocks_of(c.counts);
    EXPECT_EQ(entries(KestrovaExporter::greedy_step_map(c.steps, blocks, c.total)), c.greedy);
    EXPECT_EQ(entries(KestrovaExporter::largest_first_map(c.steps, blocks, c.total)), c.largest_first);
  }
}

TEST(Placement, NamesWithoutASizeFailGreedyAndAreIgnoredByLargestFirst) {
  const LayerBlocks blocks = blocks_of({{"A", 1}});
  const LayerSteps steps = {{"A", "ghost"}};
  try {
    KestrovaExporter::greedy_step_map(steps, blocks, 1);
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "ghost");
  }
  EXPECT_EQ(entries(KestrovaExporter::largest_first_map(steps, blocks, 1)), (Starts{{"A", 0}}));
}

TEST(Placement, CarvingRemovesOnlyTheRangeThatHoldsTheLayer) {
  using memory_plan::Ranges;
  struct Carve {
    Ranges open;
    std::int64_t first, count;
    Ranges want;
  };
  const std::vector<Carve> cases = {
      {{{0, 10}}, 0, 3, {{3, 10}}},
      {{{0, 10}}, 4, 2, {{0, 3}, {6, 10}}},
      {{{0, 10}}, 8, 3, {{0, 7}}},
      {{{0, 2}, {7, 10}}, 7, 4, {{0, 2}}},
      {{{0, 2}, {7, 10}}, 1, 3, {{0, 2}, {7, 10}}},  // not inside one range: unchanged
      {{{0, 2}, {7, 10}}, 5, 1, {{0, 2}, {7, 10}}},
  };
  for (auto c : cases) {
    memory_plan::carve(c.open, c.first, c.count);
    EXPECT_EQ(c.open, c.want);
  }
}


// On the planner's input (every layer alive over one unbroken run of steps) the strategies
// that place by live interval give exactly what the step-by-step strategies give.
// The later, larger trials have layers alive over long runs beside short ones, so that the
// placed layers a turn meets are sometimes few and sometimes most of them.
TEST(Placement, IntervalStrategiesMatchTheStepStrategiesOnPlannerInput) {
  std::mt19937 random(17);
  for (int trial = 0; trial < 330; ++trial) {
    SCOPED_TRACE(trial);
    const bool large = trial >= 300;
    const int n = large ? 40 + static_cast<int>(random() % 80) : 1 + static_cast<int>(random() % 24);
    memory_plan::LiveIntervals live;
    live.starting.resize(static_cast<std::size_t>(n));
    std::vector<std::int64_t> blocks;
    std::int64_t total = 0;
    std::vector<int> saves;
    for (int id = 0; id < n; ++id) {
      blocks.push_back(1 + static_cast<std::int64_t>(random() % 6));
      total += blocks.back();
      const bool save = random() % 8 == 0;
      live.first.push_back(save ? 0 : id);
      const int reach = large && random() % 2 == 0 ? std::min(n - id, 3) : n - id;
      live.last.push_back(save ? n - 1 : id + static_cast<int>(random() % reach));
      if (save) saves.push_back(id);
      if (!save || id == 0) live.starting[static_cast<std::size_t>(id)].push_back(id);
    }
    for (int id : saves) {
      if (id != 0) live.starting[0].push_back(id);
    }
    const memory_plan::StepLists steps = live.step_lists();
    const auto greedy_steps = memory_plan::greedy_place(steps, blocks, total);
    const auto greedy_live = memory_plan::greedy_place(live, blocks, total);
    EXPECT_EQ(greedy_live.start, greedy_steps.start);
    EXPECT_EQ(greedy_live.order, greedy_steps.order);
    const auto large_steps = memory_plan::largest_first_place(steps, blocks, total);
    const auto large_live = memory_plan::largest_first_place(live, blocks, total);
    EXPECT_EQ(large_live.start, large_steps.start);
    EXPECT_EQ(large_live.order, large_steps.order);
  }
}

}  // namespace
}  // namespace kestrova_qnf
