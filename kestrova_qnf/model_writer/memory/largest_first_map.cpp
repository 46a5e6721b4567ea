// Largest-first placement: place the layers one at a time, largest first, each at the
// lowest candidate start at which it is free in every step that names it.

#include <algorithm>

#include "kestrova_qnf/model_writer/memory/placement.hpp"

namespace kestrova_qnf::memory_plan {

Placement largest_first_place(const StepLists& steps, const std::vector<std::int64_t>& blocks,
                              std::int64_t total) {
  const std::size_t n = blocks.size();
  // The steps that name each layer, in step order.
  std::vector<std::vector<std::size_t>> naming(n);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    for (int id : steps.step(k)) {
      auto& list = naming[static_cast<std::size_t>(id)];
      if (list.empty() || list.back() != k) list.push_back(k);
    }
  }

  // Each turn takes the unplaced layer with the most blocks, the earlier one among equal
  // sizes. Once a layer cannot be placed it stays the largest unplaced one, so every later
  // turn would choose it again and fail: the walk can stop there.
  std::vector<int> by_size(n);
  for (std::size_t id = 0; id < n; ++id) by_size[id] = static_cast<int>(id);
  std::stable_sort(by_size.begin(), by_size.end(), [&](int a, int b) {
    return blocks[static_cast<std::size_t>(a)] > blocks[static_cast<std::size_t>(b)];
  });

  Placement placement(n);
  std::vector<std::int64_t> starts;
  std::vector<Ranges> step_ranges;
  for (int chosen : by_size) {
    const std::int64_t size = blocks[static_cast<std::size_t>(chosen)];
    if (size <= 0) break;  // never chosen: not larger than the starting best count of 0

    starts.clear();
    step_ranges.clear();
    for (std::size_t k : naming[static_cast<std::size_t>(chosen)]) {
      Ranges open = free_ranges(steps.step(k), placement, blocks, total);
      for (const auto& [first, last] : open) {
        // A candidate needs a range strictly larger than the layer.
        if (last - first + 1 > size &&
            std::find(starts.begin(), starts.end(), first) == starts.end()) {
          starts.push_back(first);
        }
      }
      step_ranges.push_back(std::move(open));
    }
    std::sort(starts.begin(), starts.end());

    if (starts.size() == 1) {
      placement.place(chosen, starts.front());
      continue;
    }
    for (std::int64_t p : starts) {
      const bool fits =
          std::all_of(step_ranges.begin(), step_ranges.end(), [&](const Ranges& open) {
            return std::any_of(open.begin(), open.end(), [&](const Range& r) {
              return p >= r.first && p + size - 1 <= r.second;
            });
          });
      if (fits) {
        placement.place(chosen, p);
        break;
      }
    }
    if (!placement.placed(chosen)) break;
  }
  return placement;
}

}  // namespace kestrova_qnf::memory_plan
