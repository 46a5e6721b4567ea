// The activation memory planner: gives the output of every planned layer a range of
// blocks such that layers alive at the same step never share a block.
//
// Planned layers are the nodes whose op is not "constant", "copy" or "reshape", taken in
// topological order (the order in which run() writes the layers); layer k is computed at
// step k. A reshape takes no memory: a use of it is a use of its source.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/model_writer/memory/placement.hpp"
#include "kestrova_qnf/core/checked_math.hpp"

namespace kestrova_qnf {

namespace {

using memory_plan::Placement;
using memory_plan::StepLists;

constexpr const char* kPlanSize = "The memory plan's size";
std::int64_t plan_add(std::int64_t a, std::int64_t b) { return checked_add(a, b, kPlanSize); }
std::int64_t plan_mul(std::int64_t a, std::int64_t b) { return checked_mul(a, b, kPlanSize); }

const std::string* op_of(const Graph& g, const std::string& name) {
  if (!g.has_node(name)) return nullptr;
  const Value* op = g.node(name).get("op");
  return op && op->is_text() ? &op->as_text() : nullptr;
}

bool is_reshape(const Graph& g, const std::string& name) {
  const std::string* op = op_of(g, name);
  return op && *op == "reshape";
}

// Follows `input` from a reshape through any chain of reshapes to the first node that is
// not one. The chain is bounded by the node count, so a malformed cycle of `input`s ends
// in an error instead of a loop.
std::string reshape_source(const Graph& g, const std::string& reshape) {
  std::string current = g.node(reshape).at("input").as_text();
  for (std::size_t steps = 0; is_reshape(g, current); ++steps) {
    if (steps > g.number_of_nodes()) {
      throw ValueError("reshape node " + reshape + " has a cycle of inputs");
    }
    current = g.node(current).at("input").as_text();
  }
  return current;
}

// Bytes per element of a layer's output: 1 for int8 and uint8; 4 for a node without
// `datatype` and for the types of up to 4 bytes; the element size for wider types (a
// 64-bit activation needs 8 bytes per element).
std::int64_t element_bytes(const Record& node) {
  const Value* datatype = node.get("datatype");
  if (!datatype) return 4;
  DType t;
  if (datatype->is_dtype()) {
    t = datatype->as_dtype();
  } else if (!datatype->is_text() || !DType::try_from_name(datatype->as_text(), t)) {
    return 4;
  }
  if (t == dtypes::int8 || t == dtypes::uint8) return 1;
  return std::max<std::int64_t>(4, static_cast<std::int64_t>(t.itemsize()));
}

// The text entries of an operand list.
TextList list_entries(const Value& value) {
  TextList out;
  if (value.is_text_list()) return value.as_text_list();
  if (value.is_list()) {
    for (const auto& entry : value.as_list()) {
      if (entry.is_text()) out.push_back(entry.as_text());
    }
  }
  return out;
}

struct Plan {
  std::vector<std::string> names;  // planned layers by id (= step)
  std::vector<std::int64_t> blocks;
  std::int64_t total_blocks = 0;
  std::unordered_map<std::string, int> id_of;
  std::unordered_map<std::string, std::string> reshape_dict;  // reshape -> source
  std::vector<std::vector<int>> copy_uses;                    // per step: sources copied then

  int planned_id(const std::string& name) const {
    auto it = id_of.find(name);
    return it == id_of.end() ? -1 : it->second;
  }
  // The planned layer that a use of `name` reads: the name itself, or a reshape's source;
  // -1 when that is no planned layer (a constant or copy behind a reshape, say).
  int resolved_id(const std::string& name) const {
    auto it = reshape_dict.find(name);
    return planned_id(it == reshape_dict.end() ? name : it->second);
  }
};

// Liveness: a layer is alive from its own step up to the last step whose layer reads it
// (directly or through reshapes) or whose copy node reads it, a model output up to the last
// step, a save layer at every step.
StepLists live_lists(const Graph& g, const Plan& plan, const TextList& outputs,
                     const std::vector<int>& save_ids) {
  const int n = static_cast<int>(plan.names.size());
  std::vector<std::vector<int>> lists(static_cast<std::size_t>(n));
  static const std::unordered_set<std::string> skipped = {"op", "quant_axis", "quant_scale",
                                                          "zero_point"};
  for (int k = n - 1; k >= 0; --k) {
    std::vector<int> list{k};
    auto add_unique = [&](int id) {
      if (id >= 0 && std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    };
    for (const auto& [key, value] : g.node(plan.names[static_cast<std::size_t>(k)])) {
      if (skipped.count(key)) continue;
      if (key == "values") {
        for (const auto& entry : list_entries(value)) {
          const int id = plan.resolved_id(entry);
          if (id >= 0) list.push_back(id);
        }
      }
      // Only text values name operands; other values never keep a layer alive.
      if (!value.is_text()) continue;
      const std::string& text = value.as_text();
      if (plan.reshape_dict.count(text)) {
        const int id = plan.resolved_id(text);
        if (id >= 0) list.push_back(id);
      } else {
        add_unique(plan.planned_id(text));
      }
    }
    if (k < n - 1) {
      for (int id : lists[static_cast<std::size_t>(k) + 1]) {
        if (id <= k) add_unique(id);
      }
    } else {
      // A model output that is a reshape keeps its source alive.
      for (const auto& output : outputs) add_unique(plan.resolved_id(output));
    }
    for (int id : plan.copy_uses[static_cast<std::size_t>(k)]) add_unique(id);
    for (int id : save_ids) add_unique(id);
    lists[static_cast<std::size_t>(k)] = std::move(list);
  }
  StepLists steps;
  for (const auto& list : lists) steps.add_step(list);
  return steps;
}

}  // namespace

std::int64_t KestrovaExporter::memory_map(Graph& g, std::int64_t block_size, bool opt_map,
                                          const std::optional<std::string>& save_map,
                                          const TextList& save_layers_in) {
  if (block_size <= 0) throw ValueError("block_size must be positive");

  // Save layers: known nodes only, each reshape replaced by its source.
  TextList saves;
  for (const auto& save : save_layers_in) {
    if (!g.has_node(save)) {
      print("WARNING: specified saved layer '{}' is not in graph", save);
      continue;
    }
    saves.push_back(is_reshape(g, save) ? reshape_source(g, save) : save);
  }

  // The walk: one step per planned layer.
  Plan plan;
  std::vector<std::pair<std::string, int>> copies;  // (source, step before the copy runs)
  for (const auto& node_name : g.topological_sort()) {
    const Record& node = g.node(node_name);
    const std::string& op = node.at("op").as_text();
    if (op == "constant") continue;
    if (op == "copy") {
      // The copy runs after the planned layers before it: its source must survive them.
      const Value* input = node.get("input");
      if (input && input->is_text() && !plan.names.empty()) {
        copies.emplace_back(input->as_text(), static_cast<int>(plan.names.size()) - 1);
      }
      continue;
    }
    if (op == "reshape") {
      plan.reshape_dict[node_name] = reshape_source(g, node_name);
      continue;
    }
    std::int64_t elements = 1;
    for (std::int64_t d : node.at("output_shape").to_int_list()) {
      if (d <= 0) {
        throw ValueError(fmt::format(
            "Found negative value for output shape in node {}. Check that you are using the "
            "correct default shape.",
            node_name));
      }
      elements = plan_mul(elements, d);
    }
    const std::int64_t bytes = plan_mul(elements, element_bytes(node));
    const std::int64_t blocks = bytes / block_size + (bytes % block_size != 0 ? 1 : 0);
    plan.id_of.emplace(node_name, static_cast<int>(plan.names.size()));
    plan.names.push_back(node_name);
    plan.blocks.push_back(blocks);
    plan.total_blocks = plan_add(plan.total_blocks, blocks);
  }
  const int n = static_cast<int>(plan.names.size());
  plan.copy_uses.resize(static_cast<std::size_t>(n));
  for (const auto& [source, step] : copies) {
    const int id = plan.resolved_id(source);
    if (id >= 0) plan.copy_uses[static_cast<std::size_t>(step)].push_back(id);
  }

  StepLists steps;
  if (opt_map) {
    std::vector<int> save_ids;
    for (const auto& save : saves) {
      const int id = plan.planned_id(save);
      if (id >= 0 && std::find(save_ids.begin(), save_ids.end(), id) == save_ids.end()) {
        save_ids.push_back(id);
      }
    }
    steps = live_lists(g, plan, graph.orig_outputs, save_ids);
  } else {
    steps = StepLists::prefixes(n);
  }

  std::int64_t opt_min_blocks = 0;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    std::int64_t sum = 0;
    for (int id : steps.step(k)) sum = plan_add(sum, plan.blocks[static_cast<std::size_t>(id)]);
    opt_min_blocks = std::max(opt_min_blocks, sum);
  }

  std::optional<Placement> large;
  std::int64_t block_count_large = 0;
  if (opt_map) {
    large = memory_plan::largest_first_place(steps, plan.blocks, plan.total_blocks);
    block_count_large = large->block_count(plan.blocks);
  }
  Placement chosen = memory_plan::greedy_place(steps, plan.blocks, plan.total_blocks);
  std::int64_t block_count = chosen.block_count(plan.blocks);
  const bool use_large = opt_map && block_count > block_count_large;
  if (use_large) {
    chosen = std::move(*large);
    block_count = block_count_large;
  }

  const std::int64_t reserve_bytes =
      plan_mul(static_cast<std::int64_t>(g.number_of_nodes()) + 1, 128);
  const std::int64_t offset_blocks =
      reserve_bytes / block_size + (reserve_bytes % block_size != 0 ? 1 : 0);
  for (int id : chosen.order) {
    const auto i = static_cast<std::size_t>(id);
    g.node(plan.names[i]).set("block", Value(chosen.start[i] + offset_blocks));
  }

  if (opt_map) {
    print_line(use_large ? "Used Largest First Planning" : "Used Greedy Planning");
    print("Max Blocks: {}", plan.total_blocks);
    print("Min Blocks: {}", opt_min_blocks);
    print("Current Blocks: {}", block_count);
    const double saved =
        plan.total_blocks == 0
            ? 0.0
            : static_cast<double>(plan.total_blocks - block_count) /
                  static_cast<double>(plan.total_blocks) * 100.0;
    const double above_min =
        opt_min_blocks == 0
            ? 0.0
            : static_cast<double>(block_count) / static_cast<double>(opt_min_blocks) * 100.0 - 100.0;
    print("Memory Saved: {:.2f}", saved);
    print("Percent Above Min: {:.2f}", above_min);
  }

  if (save_map) {
    memory_plan::save_memory_map_picture({steps, plan.blocks, chosen, block_count}, *save_map);
  }
  return block_count;
}

}  // namespace kestrova_qnf
