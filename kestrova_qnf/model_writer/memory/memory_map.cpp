// The activation memory planner: gives the output of every planned layer a range of
// blocks such that layers alive at the same step never share a block.
//
// Planned layers are the nodes whose op is not "constant", "copy" or "reshape", taken in
// the order in which run() writes the layers (model_graph::layer_order: topological, each
// copy behind the readers of its target); layer k is computed at step k. A reshape takes no
// memory: a use of it is a use of its source. A variable is state that lives across runs: its
// blocks are its own at every step, and no other layer ever shares them.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_map>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/model_writer/memory/placement.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf {

namespace {

using memory_plan::Placement;

constexpr const char* kPlanSize = "The memory plan's size";
std::int64_t plan_add(std::int64_t a, std::int64_t b) { return checked_add(a, b, kPlanSize); }
std::int64_t plan_mul(std::int64_t a, std::int64_t b) { return checked_mul(a, b, kPlanSize); }

const std::string* op_of(const Graph& g, const std::string& name) {
  const Record* node = g.find_node(name);
  if (!node) return nullptr;
  const Value* op = node->get("op");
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

// The walk's result before liveness: planned layers, reshape sources and copy uses.
struct Walk {
  NameMapOf<int> id_of;
  NameMapOf<std::string> reshape_dict;  // reshape -> source
  std::vector<std::pair<std::string, int>> copies;  // (source, step after which it is copied)
  std::vector<const Record*> records;  // the record of each planned layer, by id

  int planned_id(std::string_view name) const {
    auto it = id_of.find(name);
    return it == id_of.end() ? -1 : it->second;
  }
  // The planned layer that a use of `name` reads: the name itself, or a reshape's source;
  // -1 when that is no planned layer (a constant or copy behind a reshape, say).
  int resolved_id(std::string_view name) const {
    auto it = reshape_dict.find(name);
    return planned_id(it == reshape_dict.end() ? name : std::string_view(it->second));
  }
};

// The layers that each step's operands name, all steps in one array.
struct MetLayers {
  std::vector<int> ids;
  std::vector<std::size_t> first;  // step k's entries begin at first[k]; one entry per step more
};

// Liveness: a layer is alive from its own step up to the last step whose layer reads it
// (directly or through reshapes) or whose copy node reads it, a layer that delivers a model
// output up to the last step, a save layer and a variable at every step. A layer reads the
// names under its operand keys and the entries of its `values`; texts under other keys (an
// activation "relu", a format "nhwc") are vocabulary, even where a layer has that name.
//
// A step's own operand list may name a layer twice (two `values` entries, or a reshape and
// its source); such a layer counts twice towards that step's need of blocks, which
// `surplus` holds per step.
//
// `met` receives, per step, the layers that its operands name, in the order met: step k's
// list is met.ids[met.first[k] .. met.first[k + 1]) (one array for all steps, not one
// allocation per step).
void live_intervals(const memory_plan::LayerPlan& plan, const Walk& walk,
                    const std::vector<std::string>& outputs, const std::vector<int>& save_ids,
                    memory_plan::LiveIntervals& live, std::vector<std::int64_t>& surplus,
                    MetLayers& met) {
  const int n = static_cast<int>(plan.names.size());
  auto use = [&](int id, int step) {
    const auto i = static_cast<std::size_t>(id);
    live.first[i] = std::min(live.first[i], step);
    live.last[i] = std::max(live.last[i], step);
  };
  met.ids.clear();
  met.first.assign(1, 0);
  met.first.reserve(static_cast<std::size_t>(n) + 1);
  std::vector<int> names;
  std::vector<int> sorted;
  for (int k = 0; k < n; ++k) {
    names.clear();
    names.push_back(k);
    std::int64_t listed = plan.blocks[static_cast<std::size_t>(k)];
    auto append = [&](int id, bool unless_present) {
      if (id < 0) return;
      if (unless_present && std::find(names.begin(), names.end(), id) != names.end()) return;
      names.push_back(id);
      listed += plan.blocks[static_cast<std::size_t>(id)];
      use(id, k);
    };
    for (const auto& [key, value] : *walk.records[static_cast<std::size_t>(k)]) {
      if (key == model_graph::kValues) {
        for (const auto& entry : list_entries(value)) append(walk.resolved_id(entry), false);
      } else if (model_graph::names_a_node(key) && value.is_text()) {
        const std::string& text = value.as_text();
        if (walk.reshape_dict.find(text) != walk.reshape_dict.end()) {
          append(walk.resolved_id(text), false);
        } else {
          append(walk.planned_id(text), true);
        }
      }
    }
    sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::int64_t distinct = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i == 0 || sorted[i] != sorted[i - 1]) {
        distinct += plan.blocks[static_cast<std::size_t>(sorted[i])];
      }
    }
    surplus[static_cast<std::size_t>(k)] = listed - distinct;
    met.ids.insert(met.ids.end(), names.begin(), names.end());
    met.first.push_back(met.ids.size());
  }
  for (const auto& output : outputs) {
    // A model output that is a reshape keeps its source alive.
    const int id = walk.resolved_id(output);
    if (id >= 0) use(id, n - 1);
  }
  for (const auto& [source, step] : walk.copies) {
    const int id = walk.resolved_id(source);
    if (id >= 0) use(id, step);
  }
  for (int id : save_ids) {
    use(id, 0);
    use(id, n - 1);
  }
}

// The plan, in `records` (when given) the record of each planned layer, by id, and in `order`
// (when given) the layer order it walked (model_graph::layer_order).
memory_plan::LayerPlan plan_with_records(const Graph& g, std::int64_t block_size, bool opt_map,
                                         const TextList& save_layers,
                                         const std::vector<std::string>& outputs,
                                         std::vector<const Record*>* records, TextList* order = nullptr) {
  using memory_plan::LayerPlan;
  using memory_plan::LiveIntervals;
  if (block_size <= 0) throw ValueError("block_size must be positive");

  // Save layers: known nodes only, each reshape replaced by its source.
  TextList saves;
  for (const auto& save : save_layers) {
    if (!g.has_node(save)) {
      print_warning(fmt::format("specified saved layer '{}' is not in graph", save));
      continue;
    }
    saves.push_back(is_reshape(g, save) ? reshape_source(g, save) : save);
  }

  // The walk: one step per planned layer.
  LayerPlan plan;
  Walk walk;
  walk.id_of.reserve(g.number_of_nodes());
  TextList layers = model_graph::layer_order(g);
  std::vector<int> variable_ids;  // the planned layers that are variables, by step
  for (const auto& node_name : layers) {
    const Record& node = g.node(node_name);
    const std::string& op = node.at("op").as_text();
    if (op == "constant") continue;
    if (op == "copy") {
      // The copy runs after the planned layers before it: its source must survive them.
      const Value* input = node.get("input");
      if (input && input->is_text() && !plan.names.empty()) {
        walk.copies.emplace_back(input->as_text(), static_cast<int>(plan.names.size()) - 1);
      }
      continue;
    }
    if (op == "reshape") {
      walk.reshape_dict[node_name] = reshape_source(g, node_name);
      continue;
    }
    std::int64_t elements = 1;
    const IntList shape = node.at("output_shape").to_int_list();
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
      const std::int64_t d = shape[axis];
      if (d <= 0) {
        throw ValueError(fmt::format(
            "Node '{}' (op '{}') has the output shape [{}], whose dimension {} is {}; a layer's "
            "result holds at least one element along every dimension, of a size the file gives",
            node_name, op, fmt::join(shape, ", "), axis, d == -1 ? std::string("open (-1)") : std::to_string(d)));
      }
      elements = plan_mul(elements, d);
    }
    const std::int64_t bytes = plan_mul(elements, element_bytes(node));
    const std::int64_t blocks = bytes / block_size + (bytes % block_size != 0 ? 1 : 0);
    if (op == "variable") variable_ids.push_back(static_cast<int>(plan.names.size()));
    walk.id_of.emplace(node_name, static_cast<int>(plan.names.size()));
    walk.records.push_back(&node);
    plan.names.push_back(node_name);
    plan.blocks.push_back(blocks);
    plan.total_blocks = plan_add(plan.total_blocks, blocks);
  }

  const int n = static_cast<int>(plan.names.size());
  LiveIntervals& live = plan.live;
  live.first.resize(static_cast<std::size_t>(n));
  live.last.resize(static_cast<std::size_t>(n));
  for (int id = 0; id < n; ++id) {
    live.first[static_cast<std::size_t>(id)] = id;
    live.last[static_cast<std::size_t>(id)] = opt_map ? id : n - 1;
  }
  std::vector<std::int64_t> surplus(static_cast<std::size_t>(n), 0);
  std::vector<int> save_ids;
  MetLayers met;
  if (opt_map) {
    const auto keep_alive = [&](int id) {
      if (id >= 0 && std::find(save_ids.begin(), save_ids.end(), id) == save_ids.end()) save_ids.push_back(id);
    };
    for (const auto& save : saves) keep_alive(walk.planned_id(save));
    // A variable holds the state between runs, in its own blocks.
    for (int id : variable_ids) keep_alive(id);
    live_intervals(plan, walk, outputs, save_ids, live, surplus, met);
  }

  // Each step meets first the layer it computes, then the later layers its operands name (a
  // graph whose operands name a layer computed later), and step 0 then the save layers.
  live.starting.assign(static_cast<std::size_t>(n), {});
  std::vector<char> started(static_cast<std::size_t>(n), 0);
  auto start = [&](int id, int step) {
    const auto i = static_cast<std::size_t>(id);
    if (started[i] || live.first[i] != step) return;
    started[i] = 1;
    live.starting[static_cast<std::size_t>(step)].push_back(id);
  };
  for (int k = 0; k < n; ++k) {
    start(k, k);
    if (opt_map) {
      const auto k_index = static_cast<std::size_t>(k);
      for (std::size_t i = met.first[k_index]; i < met.first[k_index + 1]; ++i) {
        start(met.ids[i], k);
      }
    }
  }
  for (int id : save_ids) start(id, 0);
  for (int id = 0; id < n; ++id) start(id, live.first[static_cast<std::size_t>(id)]);

  // The fewest blocks: the most that the layers alive at one step need.
  std::vector<std::int64_t> change(static_cast<std::size_t>(n) + 1, 0);
  for (int id = 0; id < n; ++id) {
    const auto i = static_cast<std::size_t>(id);
    change[static_cast<std::size_t>(live.first[i])] += plan.blocks[i];
    change[static_cast<std::size_t>(live.last[i]) + 1] -= plan.blocks[i];
  }
  std::int64_t alive = 0;
  for (int k = 0; k < n; ++k) {
    alive = plan_add(alive, change[static_cast<std::size_t>(k)]);
    plan.min_blocks =
        std::max(plan.min_blocks, plan_add(alive, surplus[static_cast<std::size_t>(k)]));
  }
  if (records) *records = std::move(walk.records);
  if (order) *order = std::move(layers);
  return plan;
}

}  // namespace

namespace memory_plan {

LayerPlan plan_layers(const Graph& g, std::int64_t block_size, bool opt_map,
                      const TextList& save_layers, const std::vector<std::string>& outputs) {
  return plan_with_records(g, block_size, opt_map, save_layers, outputs, nullptr);
}

}  // namespace memory_plan

std::int64_t KestrovaExporter::memory_map(Graph& g, std::int64_t block_size, bool opt_map,
                                          const std::optional<std::string>& save_map,
                                          const TextList& save_layers_in, const TextList& output_layers,
                                          TextList* layer_order) {
  // The planned layers' records, taken from `g` during the walk: the block of each is set
  // through them instead of a look-up by name per layer (they are records of `g`, which
  // this function may edit; the walk only read them).
  std::vector<const Record*> records;
  const memory_plan::LayerPlan plan = plan_with_records(g, block_size, opt_map, save_layers_in,
                                                        output_layers, &records, layer_order);

  std::optional<Placement> large;
  std::int64_t block_count_large = 0;
  if (opt_map) {
    large = memory_plan::largest_first_place(plan.live, plan.blocks, plan.total_blocks);
    block_count_large = large->block_count(plan.blocks);
  }
  Placement chosen = memory_plan::greedy_place(plan.live, plan.blocks, plan.total_blocks);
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
    const_cast<Record*>(records[i])->set("block", Value(chosen.start[i] + offset_blocks));
  }

  if (opt_map) {
    print_line(use_large ? "Used Largest First Planning" : "Used Greedy Planning");
    print("Max Blocks: {}", plan.total_blocks);
    print("Min Blocks: {}", plan.min_blocks);
    print("Current Blocks: {}", block_count);
    const double saved =
        plan.total_blocks == 0
            ? 0.0
            : static_cast<double>(plan.total_blocks - block_count) /
                  static_cast<double>(plan.total_blocks) * 100.0;
    const double above_min =
        plan.min_blocks == 0
            ? 0.0
            : static_cast<double>(block_count) / static_cast<double>(plan.min_blocks) * 100.0 -
                  100.0;
    print("Memory Saved: {:.2f}", saved);
    print("Percent Above Min: {:.2f}", above_min);
  }

  if (save_map) {
    memory_plan::save_memory_map_picture({plan.live, plan.blocks, chosen, block_count}, *save_map);
  }
  return block_count;
}

}  // namespace kestrova_qnf
