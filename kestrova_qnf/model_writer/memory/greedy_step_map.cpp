// Greedy step placement: walk the steps in order and place each layer in the first step
// that names it, filling each free range of that step with the largest layer that fits.

#include <algorithm>

#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/model_writer/memory/placement.hpp"

namespace kestrova_qnf {
namespace memory_plan {

Placement greedy_place(const StepLists& steps, const std::vector<std::int64_t>& blocks,
                       std::int64_t total) {
  Placement placement(blocks.size());
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const auto step = steps.step(k);
    Ranges open = free_ranges(step, placement, blocks, total);
    std::vector<int> unmapped;
    for (int id : step) {
      if (!placement.placed(id)) unmapped.push_back(id);
    }
    while (!unmapped.empty()) {
      // One pass visits the ranges present when it begins, each once; a range left over by
      // a placement is visited by the next pass only.
      bool placed_any = false;
      const std::size_t visits = open.size();
      std::size_t i = 0;
      for (std::size_t v = 0; v < visits && !unmapped.empty(); ++v) {
        const auto [first, last] = open[i];
        const std::int64_t space = last - first + 1;
        int chosen = -1;
        std::int64_t best = 0;
        for (int id : unmapped) {
          const std::int64_t n = blocks[static_cast<std::size_t>(id)];
          if (n <= space && n > best) {
            chosen = id;
            best = n;
          }
        }
        if (chosen < 0) {
          ++i;
          continue;
        }
        placement.place(chosen, first);
        unmapped.erase(std::find(unmapped.begin(), unmapped.end(), chosen));
        placed_any = true;
        if (first + best == last + 1) {
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          open[i].first = first + best;
          ++i;
        }
      }
      // Input outside the planner's (a layer of 0 blocks, or no range large enough for any
      // layer left) ends the step with those layers unplaced.
      if (!placed_any) break;
    }
  }
  return placement;
}

}  // namespace memory_plan

namespace {

// Ids by position in layer_blocks; names of a step without an entry: KeyError
// (greedy) or dropped (largest first, which never reads their size).
memory_plan::StepLists step_ids(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks,
                                bool unknown_is_error) {
  memory_plan::StepLists steps;
  std::vector<int> ids;
  for (const auto& step : layer_steps) {
    ids.clear();
    for (const auto& name : step) {
      const auto pos = layer_blocks.position(name);
      if (pos < 0) {
        if (unknown_is_error) throw KeyError(name);
        continue;
      }
      ids.push_back(static_cast<int>(pos));
    }
    steps.add_step(ids);
  }
  return steps;
}

std::vector<std::int64_t> block_sizes(const LayerBlocks& layer_blocks) {
  std::vector<std::int64_t> blocks;
  blocks.reserve(layer_blocks.size());
  for (const auto& [name, n] : layer_blocks) blocks.push_back(n);
  return blocks;
}

PlacementMap to_placement_map(const memory_plan::Placement& placement,
                              const LayerBlocks& layer_blocks) {
  std::vector<const std::string*> names;
  for (const auto& entry : layer_blocks) names.push_back(&entry.first);
  PlacementMap out;
  for (int id : placement.order) {
    out.set(*names[static_cast<std::size_t>(id)], placement.start[static_cast<std::size_t>(id)]);
  }
  return out;
}

}  // namespace

PlacementMap KestrovaExporter::greedy_step_map(const LayerSteps& layer_steps,
                                               const LayerBlocks& layer_blocks,
                                               std::int64_t total_blocks) {
  const auto steps = step_ids(layer_steps, layer_blocks, true);
  const auto blocks = block_sizes(layer_blocks);
  return to_placement_map(memory_plan::greedy_place(steps, blocks, total_blocks), layer_blocks);
}

PlacementMap KestrovaExporter::largest_first_map(const LayerSteps& layer_steps,
                                                 const LayerBlocks& layer_blocks,
                                                 std::int64_t total_blocks) {
  const auto steps = step_ids(layer_steps, layer_blocks, false);
  const auto blocks = block_sizes(layer_blocks);
  return to_placement_map(memory_plan::largest_first_place(steps, blocks, total_blocks),
                          layer_blocks);
}

}  // namespace kestrova_qnf
