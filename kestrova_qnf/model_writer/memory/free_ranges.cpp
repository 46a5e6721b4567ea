/*
 * Turns layer lifetimes into per-step id lists and works out which blocks a step still has free.
 * The free ranges start as one whole range, from which the blocks of each placed layer in the step
 * are cut. They reflect only the placements made so far, so a later placement makes them stale.
 */
#include <algorithm>

#include "kestrova_qnf/model_writer/memory/placement.hpp"

namespace kestrova_qnf::memory_plan {

void StepLists::add_step(const std::vector<int>& ids) {
  // Must precede the append: the old size is this step's offset.
  spans_.emplace_back(flat_.size(), ids.size());
  flat_.insert(flat_.end(), ids.begin(), ids.end());
}

StepLists LiveIntervals::step_lists() const {
  StepLists lists;
  std::vector<int> ids;
  std::vector<char> starts_here(first.size(), 0);
  for (std::size_t k = 0; k < steps(); ++k) {
    ids = starting[k];
    for (int id : ids) starts_here[static_cast<std::size_t>(id)] = 1;
    for (std::size_t id = 0; id < first.size(); ++id) {
      const auto step = static_cast<int>(k);
      if (!starts_here[id] && first[id] <= step && step <= last[id]) {
        ids.push_back(static_cast<int>(id));
      }
    }
    // Clears only the flags set above, ready for the next step.
    for (int id : starting[k]) starts_here[static_cast<std::size_t>(id)] = 0;
    lists.add_step(ids);
  }
  return lists;
}

void Placement::place(int id, std::int64_t first_block) {
  auto& s = start[static_cast<std::size_t>(id)];
  // A negative start means unplaced, so placing a layer again moves it without listing it twice.
  if (s < 0) order.push_back(id);
  s = first_block;
}

std::int64_t Placement::block_count(const std::vector<std::int64_t>& blocks) const {
  std::int64_t count = 0;
  for (int id : order) {
    const auto i = static_cast<std::size_t>(id);
    // Gaps count too: a layer of 3 blocks at 5 gives at least 8.
    count = std::max(count, start[i] + blocks[i]);
  }
  return count;
}

void carve(Ranges& open, std::int64_t first, std::int64_t count) {
  const std::int64_t last = first + count - 1;
  // The ranges are disjoint and ascending: only the last range starting at or before
  // `first` can hold it.
  auto it = std::upper_bound(open.begin(), open.end(), first,
                             [](std::int64_t v, const Range& r) { return v < r.first; });
  if (it == open.begin()) return;
  --it;
  const auto [lo, hi] = *it;
  // A layer listed twice in a step ends here the second time, its blocks being already cut.
  if (first < lo || last > hi) return;
  Ranges pieces;
  // Taking 4 blocks at 3 from 0..9 leaves 0..2 and 7..9.
  if (first != lo) pieces.emplace_back(lo, first - 1);
  if (last != hi) pieces.emplace_back(last + 1, hi);
  it = open.erase(it);
  open.insert(it, pieces.begin(), pieces.end());
}

Ranges free_ranges(std::span<const int> step, const Placement& placement,
                   const std::vector<std::int64_t>& blocks, std::int64_t total) {
  Ranges open{{0, total}};
  for (int id : step) {
    if (placement.placed(id)) {
      const auto i = static_cast<std::size_t>(id);
      carve(open, placement.start[i], blocks[i]);
    }
  }
  return open;
}

}  // namespace kestrova_qnf::memory_plan
