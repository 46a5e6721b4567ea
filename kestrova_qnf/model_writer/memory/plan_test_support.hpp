/*
 * One plan is built per call and both strategies place that same plan, so their results differ
 * only through the placement. Each placement is written into the "block" attributes of a graph,
 * which then goes to the checker together with the block count.
 */
#pragma once
// For tests: plans a graph's activation memory, places it with each strategy in turn (not
// only the one the planner would keep), and checks every placement with the independent
// check of testsupport/memory_plan_check.hpp.

#include <cstdint>
#include <string>
#include <vector>

#include "kestrova_qnf/model_writer/memory/placement.hpp"
#include "testsupport/memory_plan_check.hpp"

namespace kestrova_qnf::memory_plan_test {

struct StrategyCheck {
  std::string strategy;
  std::int64_t block_count = 0;
  testsupport::PlanCheck check;
};

inline std::vector<StrategyCheck> check_each_strategy(const Graph& graph,
                                                      const std::vector<std::string>& outputs,
                                                      const TextList& save_layers = {},
                                                      bool opt_map = true) {
  constexpr std::int64_t kBlockSize = 1024;
  const memory_plan::LayerPlan plan =
      memory_plan::plan_layers(graph, kBlockSize, opt_map, save_layers, outputs);
  // Rounds 128 bytes per node, plus one extra 128, up to whole blocks: 10 nodes give 1408 bytes,
  // hence 2 blocks.
  const auto reserve = static_cast<std::int64_t>((graph.number_of_nodes() + 1) * 128 + kBlockSize - 1) /
                       kBlockSize;
  std::vector<StrategyCheck> out;
  const auto check = [&](const std::string& strategy, const memory_plan::Placement& placement) {
    Graph placed = graph;
    // Walks the placed ids only, so a layer without a place never gets its start of -1 written as
    // a block.
    for (int id : placement.order) {
      const auto i = static_cast<std::size_t>(id);
      placed.node(plan.names[i]).set("block", Value(placement.start[i] + reserve));
    }
    // Counted from the unshifted starts, so the reserve is not included although the "block"
    // values contain it.
    const std::int64_t count = placement.block_count(plan.blocks);
    out.push_back({strategy, count,
                   testsupport::check_memory_plan(placed, outputs, save_layers, count, kBlockSize)});
  };
  check("greedy", memory_plan::greedy_place(plan.live, plan.blocks, plan.total_blocks));
  check("largest first", memory_plan::largest_first_place(plan.live, plan.blocks, plan.total_blocks));
  return out;
}

}  // namespace kestrova_qnf::memory_plan_test
