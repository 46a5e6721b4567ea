/*
 * Works out, from the graph's edges and the given output and save names, the span of steps each
 * planned layer must stay in memory, and tests the stored block numbers against those spans. The
 * first loop numbers and sizes the layers; the loops after it can only widen a span. A sweep over
 * the steps then finds the fewest blocks that can work, and a sweep over the start blocks finds
 * layers that collide. Each violation is added to the result as text, so one call reports several.
 */
#include "testsupport/memory_plan_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf::testsupport {

namespace {

std::string op_of(const Record& node) {
  const Value* op = node.get("op");
  return op && op->is_text() ? op->as_text() : std::string();
}

// A node without a datatype counts as float32. The 8-bit integers take 1 byte and everything else
// at least 4, so an int16 element is sized as 4 bytes and a float64 as 8.
std::int64_t bytes_per_element(const Record& node) {
  const Value* datatype = node.get("datatype");
  DType t = dtypes::float32;
  if (datatype && datatype->is_dtype()) t = datatype->as_dtype();
  if (datatype && datatype->is_text()) DType::try_from_name(datatype->as_text(), t);
  if (t == dtypes::int8 || t == dtypes::uint8) return 1;
  return std::max<std::int64_t>(4, static_cast<std::int64_t>(t.itemsize()));
}

struct Layer {
  std::string name;
  std::int64_t size = 0;  // blocks
  std::int64_t first = 0, last = 0;
  const Value* block = nullptr;
};

}  // namespace

PlanCheck check_memory_plan(const Graph& graph, const std::vector<std::string>& outputs,
                            const std::vector<std::string>& save_layers,
                            std::int64_t block_count, std::int64_t block_size) {
  PlanCheck check;
  std::vector<Layer> layers;
  std::unordered_map<std::string, std::size_t> step_of;
  std::unordered_map<std::string, std::int64_t> copy_step;  // copy node -> step it runs after
  for (const auto& name : model_graph::layer_order(graph)) {
    const Record& node = graph.node(name);
    const std::string op = op_of(node);
    if (op == "constant" || op == "reshape") continue;
    if (op == "copy") {
      // A copy has no step of its own and takes that of the last layer numbered so far. One that
      // comes before any planned layer gets -1, which the read loop below ignores.
      copy_step[name] = static_cast<std::int64_t>(layers.size()) - 1;
      continue;
    }
    std::int64_t elements = 1;
    for (std::int64_t d : node.at("output_shape").to_int_list()) elements *= d;
    const std::int64_t bytes = elements * bytes_per_element(node);
    Layer layer;
    layer.name = name;
    // Rounds up to whole blocks: with blocks of 1024 bytes, 36 bytes take one block and 1025 take
    // two.
    layer.size = (bytes + block_size - 1) / block_size;
    layer.first = layer.last = static_cast<std::int64_t>(layers.size());
    layer.block = node.get("block");
    step_of[name] = layers.size();
    layers.push_back(std::move(layer));
  }
  const auto n = static_cast<std::int64_t>(layers.size());
  check.layers = layers.size();
  // This needs the final layer count, so it cannot be folded into the loop that numbers the
  // layers.
  for (Layer& layer : layers) {
    if (op_of(graph.node(layer.name)) != "variable") continue;
    layer.first = 0;
    layer.last = n - 1;
  }

  // The planned layer whose memory a name stands for: reshapes resolve to their source.
  const auto resolve = [&](std::string name) -> const std::size_t* {
    // The hop limit ends the walk even if reshapes form a cycle; the name left over is then no
    // planned layer and resolves to null.
    for (std::size_t hops = 0; hops <= graph.number_of_nodes() && graph.has_node(name); ++hops) {
      if (op_of(graph.node(name)) != "reshape") break;
      const Value* input = graph.node(name).get("input");
      if (!input || !input->is_text()) return nullptr;
      name = input->as_text();
    }
    const auto it = step_of.find(name);
    return it == step_of.end() ? nullptr : &it->second;
  };
  // Every step at which something reads `name` (or a reshape of it) keeps its source alive.
  std::vector<std::pair<std::string, std::string>> reads;  // (producer, consumer)
  for (const auto& name : graph.nodes()) {
    for (const auto& consumer : graph.successors(name)) reads.emplace_back(name, consumer);
  }
  for (const auto& [producer, consumer] : reads) {
    const std::size_t* source = resolve(producer);
    if (!source) continue;
    // Stays -1 for a reader without a step, which leaves the span as it is.
    std::int64_t step = -1;
    if (const auto it = step_of.find(consumer); it != step_of.end()) {
      step = static_cast<std::int64_t>(it->second);
    } else if (const auto c = copy_step.find(consumer); c != copy_step.end()) {
      step = c->second;
    }  // a reshape's own readers are edges of the reshape, met on their own
    Layer& layer = layers[*source];
    if (step >= 0) {
      layer.first = std::min(layer.first, step);
      layer.last = std::max(layer.last, step);
    }
  }
  for (const auto& output : outputs) {
    if (const std::size_t* source = resolve(output)) layers[*source].last = n - 1;
  }
  for (const auto& save : save_layers) {
    if (const std::size_t* source = resolve(save)) {
      layers[*source].first = 0;
      layers[*source].last = n - 1;
    }
  }

  // The same reserve as the header describes, rounded up: 10 nodes with blocks of 1024 bytes give
  // 11 * 128 = 1408 bytes, so 2 blocks.
  const std::int64_t reserve =
      (static_cast<std::int64_t>(graph.number_of_nodes() + 1) * 128 + block_size - 1) / block_size;
  // Holds changes rather than totals: a layer of 3 blocks alive at steps 2..4 adds 3 at index 2
  // and takes 3 away at index 5. The extra entry gives a layer that lives to the last step a place
  // for its subtraction.
  std::vector<std::int64_t> live_blocks(static_cast<std::size_t>(n) + 1, 0);
  for (const Layer& layer : layers) {
    live_blocks[static_cast<std::size_t>(layer.first)] += layer.size;
    live_blocks[static_cast<std::size_t>(layer.last) + 1] -= layer.size;
    // The size is already counted above, so a layer without a block still raises min_blocks.
    if (!layer.block || !layer.block->is_int()) {
      check.faults.push_back(fmt::format("{} has no block", layer.name));
      continue;
    }
    const std::int64_t start = layer.block->as_int() - reserve;
    if (start < 0 || start + layer.size > block_count) {
      check.faults.push_back(fmt::format("{} at blocks {}..{} lies outside the {} blocks of the plan",
                                         layer.name, start, start + layer.size - 1, block_count));
    }
  }
  // The running sum of the changes is the number of blocks alive at step k.
  std::int64_t live = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    live += live_blocks[static_cast<std::size_t>(k)];
    check.min_blocks = std::max(check.min_blocks, live);
  }
  if (block_count < check.min_blocks) {
    check.faults.push_back(
        fmt::format("{} blocks are fewer than the {} that one step needs", block_count,
                    check.min_blocks));
  }

  // Two layers alive at a common step must not share a block: sweep the layers by start block
  // and compare each with those whose block range it reaches.
  std::vector<const Layer*> placed;
  for (const Layer& layer : layers) {
    if (layer.block && layer.block->is_int()) placed.push_back(&layer);
  }
  std::sort(placed.begin(), placed.end(), [](const Layer* a, const Layer* b) {
    return a->block->as_int() < b->block->as_int();
  });
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Layer& a = *placed[i];
    const std::int64_t a_end = a.block->as_int() + a.size;
    // Sorting by start lets the scan stop at the first layer that begins at or past a_end: a layer
    // at block 4 of size 3 is compared with one at 6 but not with one at 7.
    for (std::size_t j = i + 1; j < placed.size() && placed[j]->block->as_int() < a_end; ++j) {
      const Layer& b = *placed[j];
      // Both ends of a span count, so steps 0..2 and 2..5 collide: at step 2 the reader's input
      // and its result are both in memory.
      if (a.first <= b.last && b.first <= a.last) {
        check.faults.push_back(fmt::format(
            "{} (steps {}..{}) and {} (steps {}..{}) share block {}", a.name, a.first, a.last,
            b.name, b.first, b.last, b.block->as_int() - reserve));
      }
    }
  }
  return check;
}

}  // namespace kestrova_qnf::testsupport
