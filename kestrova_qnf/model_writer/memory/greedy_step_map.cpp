// Greedy step placement: walk the steps in order and place each layer in the first step
// that names it, filling each free range of that step with the largest layer that fits.

#include <algorithm>
#include <iterator>
#include <map>

#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/model_writer/memory/placement.hpp"

namespace kestrova_qnf {
namespace memory_plan {

namespace {

// Free block ranges of one step: first -> last, disjoint, ascending and maximal.
using FreeMap = std::map<std::int64_t, std::int64_t>;

// Places a step's unplaced layers in its free ranges. One pass visits the ranges present
// when it begins, in order, each once, and puts at the start of each the largest layer of
// `unmapped` that fits (the earlier one among equal sizes); a range left over by a
// placement is visited by the next pass only. Input outside the planner's (a layer of 0
// blocks, or no range large enough for any layer left) ends the step with those layers
// unplaced.
void fill_step(FreeMap& open, std::vector<int>& unmapped, Placement& placement,
               const std::vector<std::int64_t>& blocks) {
  while (!unmapped.empty()) {
    bool placed_any = false;
    const std::size_t visits = open.size();
    auto it = open.begin();
    for (std::size_t v = 0; v < visits && !unmapped.empty() && it != open.end(); ++v) {
      const auto [first, last] = *it;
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
        ++it;
        continue;
      }
      placement.place(chosen, first);
      unmapped.erase(std::find(unmapped.begin(), unmapped.end(), chosen));
      placed_any = true;
      it = open.erase(it);
      if (first + best != last + 1) {
        it = open.emplace_hint(it, first + best, last);
        ++it;
      }
    }
    if (!placed_any) break;
  }
}

// Gives the blocks first .. first + count - 1 back, merged with the free ranges beside them.
void release(FreeMap& open, std::int64_t first, std::int64_t count) {
  std::int64_t lo = first;
  std::int64_t hi = first + count - 1;
  auto next = open.lower_bound(first);
  if (next != open.end() && next->first == hi + 1) {
    hi = next->second;
    next = open.erase(next);
  }
  if (next != open.begin()) {
    const auto prev = std::prev(next);
    if (prev->second == lo - 1) {
      lo = prev->first;
      open.erase(prev);
    }
  }
  open.emplace(lo, hi);
}

}  // namespace

Placement greedy_place(const StepLists& steps, const std::vector<std::int64_t>& blocks,
                       std::int64_t total) {
  Placement placement(blocks.size());
  std::vector<int> unmapped;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const auto step = steps.step(k);
    const Ranges ranges = free_ranges(step, placement, blocks, total);
    FreeMap open(ranges.begin(), ranges.end());
    unmapped.clear();
    for (int id : step) {
      if (!placement.placed(id)) unmapped.push_back(id);
    }
    fill_step(open, unmapped, placement, blocks);
  }
  return placement;
}

// The free ranges are kept from step to step: a layer's blocks go back once its run ends,
// and each step places only the layers whose run begins there.
Placement greedy_place(const LiveIntervals& live, const std::vector<std::int64_t>& blocks,
                       std::int64_t total) {
  Placement placement(blocks.size());
  std::vector<std::vector<int>> ending(live.steps());
  for (std::size_t id = 0; id < live.last.size(); ++id) {
    const auto last = static_cast<std::size_t>(live.last[id]);
    if (last < ending.size()) ending[last].push_back(static_cast<int>(id));
  }
  FreeMap open{{0, total}};
  std::vector<int> unmapped;
  for (std::size_t k = 0; k < live.steps(); ++k) {
    if (k > 0) {
      for (int id : ending[k - 1]) {
        if (placement.placed(id)) {
          const auto i = static_cast<std::size_t>(id);
          release(open, placement.start[i], blocks[i]);
        }
      }
    }
    unmapped.clear();
    for (int id : live.starting[k]) {
      if (!placement.placed(id)) unmapped.push_back(id);
    }
    fill_step(open, unmapped, placement, blocks);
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
