#pragma once
// Data of the activation memory planner and its two placement strategies.
//
// The planner numbers its planned layers 0, 1, 2 ... in step order (a layer's id is also
// the step at which it is computed) and works on those ids; the name-based interfaces of
// greedy_step_map and largest_first_map translate to and from them.
//
// Blocks are numbered from 0; a layer of n blocks placed at s occupies s .. s + n - 1. The
// placement space of a plan with total T is the blocks 0 .. T, both included.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

// A map from text key to value that keeps its keys in insertion order; setting an existing
// key keeps its place.
template <class V>
class InsertionOrderedMap {
 public:
  void set(const std::string& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(value));
  }
  const V* get(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const V& at(const std::string& key) const {
    const V* v = get(key);
    if (!v) throw KeyError(key);
    return *v;
  }
  bool contains(const std::string& key) const { return index_.count(key) > 0; }
  // Position of the key in insertion order, or -1.
  std::ptrdiff_t position(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::pair<std::string, V>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Name-based forms of the strategies' arguments and result.
using LayerSteps = std::vector<TextList>;                // per step: the live layer names
using LayerBlocks = InsertionOrderedMap<std::int64_t>;   // layer name -> size in blocks
using PlacementMap = InsertionOrderedMap<std::int64_t>;  // layer name -> first block

namespace memory_plan {

// The live-layer lists of every step, stored in one buffer: each step is a span of it.
class StepLists {
 public:
  void add_step(const std::vector<int>& ids);
  std::size_t size() const { return spans_.size(); }
  std::span<const int> step(std::size_t k) const {
    const auto& [begin, length] = spans_[k];
    return {flat_.data() + begin, length};
  }

 private:
  std::vector<int> flat_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

// The steps at which each layer is alive, as one unbroken run of steps per layer: the form
// that the planner's liveness always has. It lets the strategies place each layer once
// against the layers whose runs meet its own, where step lists would hold every live layer
// at every step (quadratic in size for a wide graph).
struct LiveIntervals {
  std::vector<int> first, last;  // per layer: its first and last live step, both included
  // Per step: the layers whose run begins there, in the order the step meets them.
  std::vector<std::vector<int>> starting;

  std::size_t steps() const { return starting.size(); }
  // Step k lists the layers that start at k, then the other live layers in id order.
  StepLists step_lists() const;
};

// The result of a strategy: the first block of each layer (-1 while unplaced) and the ids
// in the order of their first placement.
struct Placement {
  explicit Placement(std::size_t layer_count) : start(layer_count, -1) {}
  void place(int id, std::int64_t first_block);
  bool placed(int id) const { return start[static_cast<std::size_t>(id)] >= 0; }
  // Blocks the placement uses: the largest start + size, 0 when nothing is placed.
  std::int64_t block_count(const std::vector<std::int64_t>& blocks) const;

  std::vector<std::int64_t> start;
  std::vector<int> order;
};

// A free block range (first, last), both included.
using Range = std::pair<std::int64_t, std::int64_t>;
using Ranges = std::vector<Range>;

// Removes the blocks first .. first + count - 1 from the one range of `open` that holds
// all of them; nothing changes when no range does.
void carve(Ranges& open, std::int64_t first, std::int64_t count);
// The free ranges of a step: (0, total) with every placed layer of the step carved, in the
// step's order; unplaced layers change nothing.
Ranges free_ranges(std::span<const int> step, const Placement& placement,
                   const std::vector<std::int64_t>& blocks, std::int64_t total);

// The strategies on step lists of any shape (the name-based interfaces use these) and on
// live intervals (the planner uses these); on step lists in which the steps that name a layer
// form one unbroken run both forms give the same placement.
Placement greedy_place(const StepLists& steps, const std::vector<std::int64_t>& blocks,
                       std::int64_t total);
Placement greedy_place(const LiveIntervals& live, const std::vector<std::int64_t>& blocks,
                       std::int64_t total);
Placement largest_first_place(const StepLists& steps, const std::vector<std::int64_t>& blocks,
                              std::int64_t total);
Placement largest_first_place(const LiveIntervals& live, const std::vector<std::int64_t>& blocks,
                              std::int64_t total);

// What the planner decides before placing: the planned layers in step order with their sizes,
// their live intervals, and the fewest blocks that any placement needs.
struct LayerPlan {
  std::vector<std::string> names;
  std::vector<std::int64_t> blocks;
  std::int64_t total_blocks = 0;
  LiveIntervals live;
  std::int64_t min_blocks = 0;
};
// Walks `graph` in topological order and builds the plan; with `opt_map` a layer lives only
// while it is used, else from its step to the end. Save layers that are not in the graph
// are reported and dropped; the others live at every step (with `opt_map`). The planning
// step's tests call it; the writer runs the same walk and keeps the records it visits.
LayerPlan plan_layers(const Graph& graph, std::int64_t block_size, bool opt_map,
                      const TextList& save_layers, const std::vector<std::string>& outputs);

// What the memory-map picture draws.
struct PictureInput {
  const LiveIntervals& live;
  const std::vector<std::int64_t>& blocks;
  const Placement& placement;
  std::int64_t block_count;
};
// Prints "Saving Map...", then either the too-many-layers line or draws the plan and saves
// it at `save_map` ("mem_map.png" inside it when it names a directory) and prints "Saved".
void save_memory_map_picture(const PictureInput& plan, const std::string& save_map);
// The picture's text is set in fonts that cairo and fontconfig find, loaded with the first
// picture, and both keep them in caches of the whole process. This empties those caches (it
// does nothing where no picture was drawn), so that a leak checker finds nothing left when
// the process ends. For a program's end: no picture may be drawn in another thread while it
// runs; a picture drawn after it loads the fonts again.
void release_picture_caches();

}  // namespace memory_plan
}  // namespace kestrova_qnf
