// Largest-first placement: place the layers one at a time, largest first, each at the
// lowest candidate start at which it is free in every step that names it.

#include <algorithm>
#include <iterator>

#include "kestrova_qnf/model_writer/memory/placement.hpp"

namespace kestrova_qnf::memory_plan {

namespace {

// Layer ids by size, the larger first, the earlier among equal sizes: the order in which
// the turns choose them.
std::vector<int> by_size(const std::vector<std::int64_t>& blocks) {
  std::vector<int> order(blocks.size());
  for (std::size_t id = 0; id < blocks.size(); ++id) order[id] = static_cast<int>(id);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return blocks[static_cast<std::size_t>(a)] > blocks[static_cast<std::size_t>(b)];
  });
  return order;
}

}  // namespace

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
  Placement placement(n);
  std::vector<std::int64_t> starts;
  std::vector<Ranges> step_ranges;
  for (int chosen : by_size(blocks)) {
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

namespace {

// Steps from..to, both included.
using StepRun = std::pair<int, int>;

// Whether the runs in `cover` (merged, ascending) leave a step of some run in `runs` free.
bool leaves_a_step(std::vector<StepRun>& runs, std::vector<StepRun>& cover) {
  std::sort(cover.begin(), cover.end());
  std::size_t merged = 0;
  for (const StepRun& r : cover) {
    if (merged > 0 && r.first <= cover[merged - 1].second + 1) {
      cover[merged - 1].second = std::max(cover[merged - 1].second, r.second);
    } else {
      cover[merged++] = r;
    }
  }
  cover.resize(merged);
  for (const StepRun& r : runs) {
    // The merged run that reaches r.first must reach r.second too.
    const auto it = std::lower_bound(cover.begin(), cover.end(), r.first,
                                     [](const StepRun& c, int v) { return c.second < v; });
    if (it == cover.end() || it->first > r.first || it->second < r.second) return true;
  }
  return false;
}

}  // namespace

namespace {

// The placed layers, by start block, and found by the steps of their runs: a tree over the
// first steps whose every node holds the latest last step among the layers placed below it.
// The layers whose runs meet a run s .. e (first step up to e, last step from s) are found
// in time proportional to their number times the tree's depth, where a walk over all placed
// layers would cost their number at every turn (quadratic in a long chain of layers). When
// many of the placed layers meet the run (thousands of parallel branches alive at once),
// the walk over all of them in start order costs less than finding and sorting them.
class PlacedLayers {
 public:
  PlacedLayers(const LiveIntervals& live, const std::vector<std::int64_t>& start)
      : live_(live), start_(start), by_first_(live.steps()) {
    while (leaves_ < live.steps()) leaves_ *= 2;
    latest_last_.assign(2 * leaves_, -1);
  }

  void add(int id) {
    const auto i = static_cast<std::size_t>(id);
    const auto first = static_cast<std::size_t>(live_.first[i]);
    by_first_.at(first).push_back(id);
    for (std::size_t node = first + leaves_; node > 0; node /= 2) {
      latest_last_[node] = std::max(latest_last_[node], live_.last[i]);
    }
    unsorted_.emplace_back(start_[i], id);
  }

  // The placed layers whose runs meet s .. e, ascending by start block (among equal starts
  // by id).
  void meeting(int s, int e, std::vector<int>& out) {
    const std::size_t placed = by_start_.size() + unsorted_.size();
    // After a turn that met most of the placed layers, the next turn walks them at once.
    if (walk_first_ || !collect(s, e, std::max<std::size_t>(16, placed / 16), out)) {
      walk(s, e, out);
      walk_first_ = out.size() > placed / 4;
      return;
    }
    keyed_.clear();
    for (int id : out) keyed_.emplace_back(start_[static_cast<std::size_t>(id)], id);
    std::sort(keyed_.begin(), keyed_.end());
    for (std::size_t k = 0; k < keyed_.size(); ++k) out[k] = keyed_[k].second;
  }

 private:
  // The meeting layers through the tree, in no particular order; false once more than
  // `limit` are found.
  bool collect(int s, int e, std::size_t limit, std::vector<int>& out) {
    out.clear();
    // An explicit stack of (node, first leaf, last leaf): the depth is the tree's, about
    // log2 of the step count.
    pending_.clear();
    pending_.push_back({1, 0, leaves_ - 1});
    while (!pending_.empty()) {
      const auto [node, lo, hi] = pending_.back();
      pending_.pop_back();
      if (static_cast<std::int64_t>(lo) > e || latest_last_[node] < s) continue;
      if (lo == hi) {
        for (int id : by_first_[lo]) {
          if (live_.last[static_cast<std::size_t>(id)] >= s) out.push_back(id);
        }
        if (out.size() > limit) return false;
        continue;
      }
      const std::size_t mid = lo + (hi - lo) / 2;
      pending_.push_back({2 * node + 1, mid + 1, hi});
      pending_.push_back({2 * node, lo, mid});
    }
    return true;
  }

  // Every placed layer in start order, those whose runs meet s .. e kept.
  void walk(int s, int e, std::vector<int>& out) {
    sort_by_start();
    out.clear();
    for (const auto& [start, id] : by_start_) {
      const auto i = static_cast<std::size_t>(id);
      if (live_.first[i] <= e && s <= live_.last[i]) out.push_back(id);
    }
  }

  // Takes the layers placed since the last walk into the list by start block: a few are
  // inserted where they belong, many are sorted and merged in. Each walk costs about the
  // number of placed layers, and each layer is sorted in once.
  void sort_by_start() {
    if (unsorted_.empty()) return;
    if (unsorted_.size() <= 8) {
      for (const auto& key : unsorted_) {
        by_start_.insert(std::upper_bound(by_start_.begin(), by_start_.end(), key), key);
      }
    } else {
      std::sort(unsorted_.begin(), unsorted_.end());
      merged_.clear();
      merged_.reserve(by_start_.size() + unsorted_.size());
      std::merge(by_start_.begin(), by_start_.end(), unsorted_.begin(), unsorted_.end(),
                 std::back_inserter(merged_));
      by_start_.swap(merged_);
    }
    unsorted_.clear();
  }

  struct Span {
    std::size_t node, lo, hi;
  };
  const LiveIntervals& live_;
  const std::vector<std::int64_t>& start_;
  std::size_t leaves_ = 1;
  std::vector<int> latest_last_;            // per tree node
  std::vector<std::vector<int>> by_first_;  // per step: the placed layers whose run begins there
  // The placed layers as (start block, id): sorted, and those placed since the last sort.
  std::vector<std::pair<std::int64_t, int>> by_start_, unsorted_, merged_;
  std::vector<Span> pending_;
  std::vector<std::pair<std::int64_t, int>> keyed_;
  bool walk_first_ = false;
};

}  // namespace

// Each turn looks only at the placed layers whose runs meet the chosen layer's run (s .. e).
// A start p fits when the layer at p stays clear of every one of them. It is a candidate
// when at some step of the run the free range that begins at p is longer than the layer:
// block p - 1 is taken at that step (or p is 0) while block p + size is free. Since p fits,
// the layer that takes block p - 1 ends there and the one that takes block p + size begins
// there. The layer goes to the lowest start that fits and is a candidate; on the planner's
// input that is also where the step-by-step strategy puts it.
Placement largest_first_place(const LiveIntervals& live, const std::vector<std::int64_t>& blocks,
                              std::int64_t total) {
  Placement placement(blocks.size());
  PlacedLayers placed(live, placement.start);
  std::vector<int> meeting;
  std::vector<StepRun> runs;
  std::vector<StepRun> cover;
  const auto begin = [&](int id) { return placement.start[static_cast<std::size_t>(id)]; };
  const auto end = [&](int id) { return begin(id) + blocks[static_cast<std::size_t>(id)] - 1; };
  for (int chosen : by_size(blocks)) {
    const auto c = static_cast<std::size_t>(chosen);
    const std::int64_t size = blocks[c];
    if (size <= 0) break;  // never chosen: not larger than the starting best count of 0
    const int s = live.first[c];
    const int e = live.last[c];
    if (s > e) break;  // no step names it

    // By start block; among equal starts the order changes nothing below.
    placed.meeting(s, e, meeting);
    const auto clipped = [&](int id) {
      const auto i = static_cast<std::size_t>(id);
      return StepRun{std::max(s, live.first[i]), std::min(e, live.last[i])};
    };
    const auto is_candidate = [&](std::int64_t p) {
      if (p + size > total) return false;
      runs.clear();
      cover.clear();
      if (p == 0) runs.emplace_back(s, e);
      for (int id : meeting) {
        if (end(id) == p - 1) runs.push_back(clipped(id));
        if (begin(id) == p + size) cover.push_back(clipped(id));
      }
      return leaves_a_step(runs, cover);
    };

    // The starts that fit, in ascending order: 0 and the block after each run of blocks
    // that the meeting layers take, where the gap holds the layer.
    std::int64_t free_from = 0;  // first block after the blocks taken so far
    bool done = false;
    const auto try_gap = [&](std::int64_t gap_end) {  // the free blocks free_from .. gap_end
      if (gap_end - free_from + 1 >= size && is_candidate(free_from)) {
        placement.place(chosen, free_from);
        done = true;
      }
    };
    for (int id : meeting) {  // ascending by start block
      if (begin(id) > free_from) {
        try_gap(begin(id) - 1);
        if (done) break;
      }
      free_from = std::max(free_from, end(id) + 1);
    }
    if (!done) try_gap(total);
    if (!done) break;
    placed.add(chosen);
  }
  return placement;
}

}  // namespace kestrova_qnf::memory_plan
