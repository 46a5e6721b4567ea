/*
 * Searches, renames and orders the nodes of a model graph and keeps the name references inside
 * node records in step with the graph's edges. A record refers to other nodes by text under
 * certain keys, so the helpers that rename or repoint nodes go through one shared key test to tell
 * such a reference from an ordinary text attribute. Two per-thread pointers, installed by scope
 * objects, let code deep in a conversion see the layers asked for and the names it must not take.
 * Copy layers get an ordering of their own, which delays each write into a state until that
 * state's readers have run. Rewrites go through a restartable walk that offers changed nodes
 * again.
 */
#include "kestrova_qnf/core/model_graph.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"

namespace kestrova_qnf {

const NdArray* TensorDict::get(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

// Unlike get(), which answers nullptr for an absent name, both at() overloads throw KeyError
// carrying the name.
const NdArray& TensorDict::at(std::string_view name) const {
  const NdArray* a = get(name);
  if (!a) throw KeyError(std::string(name));
  return *a;
}

NdArray& TensorDict::at(std::string_view name) {
  auto it = map_.find(name);
  if (it == map_.end()) throw KeyError(std::string(name));
  return it->second;
}

// Looks up a pair by its second entry, the node written into; shorter lists are skipped and the
// first match wins. The pointer returned leads into copy_layers, so it lasts only as long as that
// list is left unchanged.
const TextList* LayersAsked::copy_into(std::string_view name) const {
  for (const auto& pair : copy_layers) {
    if (pair.size() >= 2 && pair[1] == name) return &pair;
  }
  return nullptr;
}

// Matches a name at either end of a copy pair as well as in save_layers, so it is wider than
// copy_into().
bool LayersAsked::names(std::string_view name) const {
  for (const auto& pair : copy_layers) {
    if (std::find(pair.begin(), pair.end(), name) != pair.end()) return true;
  }
  return std::find(save_layers.begin(), save_layers.end(), name) != save_layers.end();
}

namespace model_graph {

namespace {
// Borrowed pointers, one pair per thread: a scope set on one thread is not seen on another, and
// what they point to must outlive the scope that installed it.
thread_local const std::unordered_set<std::string>* reserved_names = nullptr;
thread_local const LayersAsked* asked_layers = nullptr;
}  // namespace

// Saves the pointer in force so that scopes nest; the destructor puts it back, which requires
// scopes to end in the reverse order of their creation, on the thread that made them.
LayersAskedScope::LayersAskedScope(const LayersAsked* asked) : previous_(asked_layers) { asked_layers = asked; }

LayersAskedScope::~LayersAskedScope() { asked_layers = previous_; }

const LayersAsked& layers_asked_in_force() {
  // Stands in when no scope is active, so callers get a valid reference and need no null check.
  static const LayersAsked none;
  return asked_layers != nullptr ? *asked_layers : none;
}

// Never returns. The pair is printed in its command-line form: entries "a" and "b" appear as
// "--copy-layers a:b".
void refuse_copy_pair(const TextList& pair, std::string_view why) {
  throw ValueError(fmt::format("copy_layers (--copy-layers {}) cannot be applied: {}", fmt::join(pair, ":"), why));
}

// Turns an "external" node into a "variable" in place. The node keeps its name and edges, so its
// readers need no change. A missing node or another op returns false with nothing modified.
bool hold_input_as_state(DriverInterface& driver, const std::string& name) {
  Record* node = driver.kx_nx_graph.find_node(name);
  if (node == nullptr || !op_is(*node, "external")) return false;
  node->set("op", "variable");
  node->set("input_state", true);
  auto& inputs = driver.orig_inputs;
  auto& layouts = driver.orig_input_layouts;
  // Decided before the loop, because the first erase would make the two sizes differ. Layouts are
  // trimmed only if they matched the inputs one to one.
  const bool layouts_by_input = layouts.size() == inputs.size();
  // Runs from the back so that an erase shifts only entries already visited; repeated entries of
  // the name are removed too.
  for (std::size_t i = inputs.size(); i-- > 0;) {
    if (inputs[i] != name) continue;
    inputs.erase(inputs.begin() + static_cast<std::ptrdiff_t>(i));
    if (layouts_by_input) layouts.erase(layouts.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return true;
}

bool holds_copies(const Graph& graph) {
  return graph.any_record([](const Record& r) { return op_is(r, "copy"); });
}

// Topological order with copies moved as late as their constraints need and no later. With the
// other nodes x, s, r, y at places 0 to 3, where r reads s, a copy of x into s gets max(0, 1, 2) =
// 2 and lands between r and y. Without copies the plain order is returned.
TextList layer_order(const Graph& graph) {
  TextList order = graph.topological_sort();
  if (!holds_copies(graph)) return order;
  const auto is_copy = [&graph](const std::string& name) { return op_is(graph.node(name), "copy"); };
  TextList rest;  // every node but the copies, in topological order
  TextList copies;
  rest.reserve(order.size());
  for (auto& name : order) (is_copy(name) ? copies : rest).push_back(std::move(name));
  // The keys of this map and of copy_at view the strings in `rest` and `copies`, so neither list
  // may change until the last lookup is done; the strings are moved out only at the end.
  std::unordered_map<std::string_view, std::ptrdiff_t> step;  // node -> its place in `rest`
  for (std::size_t i = 0; i < rest.size(); ++i) step.emplace(rest[i], static_cast<std::ptrdiff_t>(i));
  std::unordered_map<std::string_view, std::size_t> copy_at;
  for (std::size_t k = 0; k < copies.size(); ++k) copy_at.emplace(copies[k], k);
  // Per copy: the last node of `rest` it follows, and the copies it follows.
  std::vector<std::ptrdiff_t> after(copies.size(), -1);
  std::vector<std::vector<std::size_t>> after_copies(copies.size());
  for (std::size_t k = 0; k < copies.size(); ++k) {
    // Records one constraint on copy k: another copy becomes a dependency, any other node raises
    // the place k must wait for. Copy k itself is skipped, since depending on itself would look
    // like a cycle.
    const auto follow = [&](const std::string& name) {
      if (const auto c = copy_at.find(name); c != copy_at.end()) {
        if (c->second != k) after_copies[k].push_back(c->second);
      } else if (const auto s = step.find(name); s != step.end()) {
        after[k] = std::max(after[k], s->second);
      }
    };
    for (const auto& source : graph.predecessors(copies[k])) follow(source);
    const Value* target = graph.node(copies[k]).get("target");
    // Without a target that names a node of the graph, the copy is held back by its sources alone.
    if (target == nullptr || !target->is_text() || !graph.has_node(target->as_text())) continue;
    // The target and every node that reads its memory: its readers and, through reshapes,
    // theirs.
    follow(target->as_text());
    std::vector<std::string> memory = {target->as_text()};
    // Keeps a reshape reached by several paths from being expanded more than once.
    std::set<std::string> seen = {target->as_text()};
    while (!memory.empty()) {
      const std::string name = std::move(memory.back());
      memory.pop_back();
      for (const auto& reader : graph.successors(name)) {
        follow(reader);
        if (op_is(graph.node(reader), "reshape") && seen.insert(reader).second) memory.push_back(reader);
      }
    }
  }
  // The copies in an order that keeps every copy behind those it follows (first come, first
  // placed), each at the latest place any of them needs.
  std::vector<std::size_t> pending(copies.size(), 0);
  std::vector<std::vector<std::size_t>> followers(copies.size());
  for (std::size_t k = 0; k < copies.size(); ++k) {
    // Duplicates must go before counting: a dependency listed twice would be counted twice in
    // `pending` and appear twice in `followers`.
    std::sort(after_copies[k].begin(), after_copies[k].end());
    after_copies[k].erase(std::unique(after_copies[k].begin(), after_copies[k].end()), after_copies[k].end());
    pending[k] = after_copies[k].size();
    for (const std::size_t first : after_copies[k]) followers[first].push_back(k);
  }
  std::vector<std::size_t> placed;
  for (std::size_t k = 0; k < copies.size(); ++k) {
    if (pending[k] == 0) placed.push_back(k);
  }
  // `placed` serves as queue and result, and grows while it is walked, hence the index. A copy
  // enters once its dependencies have been handled, so its `after` is final by the time it is
  // passed on.
  for (std::size_t i = 0; i < placed.size(); ++i) {
    for (const std::size_t next : followers[placed[i]]) {
      // A copy inherits the place of the one it follows: if the first waits for 2 and the second
      // only for 0, the second is raised to 2 and cannot sort ahead.
      after[next] = std::max(after[next], after[placed[i]]);
      if (--pending[next] == 0) placed.push_back(next);
    }
  }
  // Copies left out of `placed` still have pending dependencies, so they lie on a cycle or behind
  // one; their pairs go into the message.
  if (placed.size() != copies.size()) {
    TextList pairs;
    for (std::size_t k = 0; k < copies.size(); ++k) {
      if (pending[k] == 0) continue;
      const Record& copy = graph.node(copies[k]);
      const Value* source = copy.get("input");
      const Value* target = copy.get("target");
      pairs.push_back(fmt::format("{}:{}", source && source->is_text() ? source->as_text() : copies[k],
                                  target && target->is_text() ? target->as_text() : std::string("?")));
    }
    throw ValueError(fmt::format(
        "copy_layers (--copy-layers {}) cannot be applied: each of these copies reads a state that another of them "
        "writes into, in a cycle, so no order of the copy layers lets every layer read the states as the run before "
        "left them",
        fmt::join(pairs, " --copy-layers ")));
  }
  // Must be stable: copies with equal places keep their dependency order from `placed`.
  std::stable_sort(placed.begin(), placed.end(), [&](std::size_t a, std::size_t b) { return after[a] < after[b]; });
  TextList out;
  out.reserve(rest.size() + copies.size());
  std::size_t next = 0;
  const auto place_copies_to = [&](std::ptrdiff_t i) {
    for (; next < placed.size() && after[placed[next]] <= i; ++next) out.push_back(std::move(copies[placed[next]]));
  };
  // Places the copies that wait for no other node, whose `after` is still -1, ahead of the first
  // one.
  place_copies_to(-1);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    out.push_back(std::move(rest[i]));
    place_copies_to(static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

ReservedNamesScope::ReservedNamesScope(const std::unordered_set<std::string>* names)
    : previous_(reserved_names) {
  reserved_names = names;
}

ReservedNamesScope::~ReservedNamesScope() { reserved_names = previous_; }

std::string unique_node_name(const Graph& graph, std::string_view base) {
  // The nullptr selects the std::function overload as an empty function, which is why that
  // overload tests `taken` before calling it.
  return unique_node_name(graph, base, nullptr);
}

std::string unique_node_name(const Graph& graph, std::string_view base,
                             const std::unordered_set<std::string>& taken) {
  return unique_node_name(graph, base,
                          [&](const std::string& name) { return taken.count(name) > 0; });
}

// Tries the base itself, then numbered suffixes: with "conv" and "conv_1" in use the result is
// "conv_2". A candidate must be absent from the graph, from the thread's reserved names and from
// `taken`. The name is not reserved by this call, so a second call before the node is added can
// return the same one.
std::string unique_node_name(const Graph& graph, std::string_view base,
                             const std::function<bool(const std::string&)>& taken) {
  std::string name(base);
  const auto reserved = [](const std::string& n) { return reserved_names != nullptr && reserved_names->count(n) > 0; };
  for (std::uint64_t k = 1; graph.has_node(name) || reserved(name) || (taken && taken(name)); ++k) {
    name.assign(base);
    name += '_';
    name += std::to_string(k);
  }
  return name;
}

// Also avoids the driver's names_asked; a null `taken` adds no further names.
std::string unique_node_name(const DriverInterface& driver, std::string_view base,
                             const std::unordered_set<std::string>* taken) {
  return unique_node_name(driver.kx_nx_graph, base, [&](const std::string& name) {
    return driver.names_asked.count(name) > 0 || (taken != nullptr && taken->count(name) > 0);
  });
}

const std::vector<std::string>& role_keys() {
  static const std::vector<std::string> keys = {
      "x", "y", "input", "filter", "bias", "A", "B", "mean", "variance", "offset", "scale",
      "epsilon", "scales", "target", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh",
      "min", "max", "plane_filter", "point_filter"};
  return keys;
}

// Decides whether text under a key is a node reference. A key missing here is treated as a plain
// attribute, so renames leave its text alone. The kValues operand list is handled separately by
// the callers.
bool names_a_node(std::string_view key) {
  if (key == "alt_input") return true;
  const auto& roles = role_keys();
  return std::find(roles.begin(), roles.end(), key) != roles.end();
}

namespace {
// A new operand list with every entry naming `from` replaced by `to`, other entries kept.
Value repointed_values(const Value& values, const std::string& from, const std::string& to) {
  // Operand lists come in two forms: pure text, and mixed values in which only text entries can
  // name a node. Anything else is returned unchanged.
  if (values.is_text_list()) {
    TextList out = values.as_text_list();
    std::replace(out.begin(), out.end(), from, to);
    return Value(std::move(out));
  }
  if (values.is_list()) {
    ValueList out = values.as_list();
    for (Value& entry : out) {
      if (entry.is_text() && entry.as_text() == from) entry = Value(to);
    }
    return Value(std::move(out));
  }
  return values;
}
}  // namespace

bool reads_operand(const Record& consumer, const std::string& name) {
  for (const auto& [key, value] : consumer) {
    if (key == kValues) {
      if (value.is_text_list()) {
        const auto& list = value.as_text_list();
        if (std::find(list.begin(), list.end(), name) != list.end()) return true;
      } else if (value.is_list()) {
        for (const auto& entry : value.as_list()) {
          if (entry.is_text() && entry.as_text() == name) return true;
        }
      }
    } else if (value.is_text() && value.as_text() == name && names_a_node(key)) {
      return true;
    }
  }
  return false;
}

// Replaces every matching reference in the record, so a node that reads the same operand twice is
// repointed in both places. Edges of the graph are not touched here.
void repoint_operand_references(Record& consumer, const std::string& old_name,
                                const std::string& new_name) {
  for (auto& [key, value] : consumer) {
    if (key == kValues) {
      value = repointed_values(value, old_name, new_name);
    } else if (value.is_text() && value.as_text() == old_name && names_a_node(key)) {
      value = Value(new_name);
    }
  }
}

void rename_nodes(Graph& graph, const std::vector<std::pair<std::string, std::string>>& old_to_new) {
  if (old_to_new.empty()) return;
  // Relabelling comes first because the loop asks for successors under the new names. The records
  // of those readers still hold the old names until they are repointed.
  graph.relabel(old_to_new);
  for (const auto& [old_name, new_name] : old_to_new) {
    for (const auto& consumer : graph.successors(new_name)) {
      repoint_operand_references(graph.node(consumer), old_name, new_name);
    }
  }
}

const std::vector<std::string>& writer_ops() {
  static const std::vector<std::string> ops = {
      "external", "constant", "variable", "abs", "add", "add_n", "avg_pool",
      "batch_normalization", "concat", "conv", "copy", "cos", "cudnn_gru", "dense", "dequant",
      "div", "elu", "exp", "log", "leaky_relu", "linear", "matmul", "max_pool", "max_reduce",
      "mean_reduce", "min_reduce", "mul", "neg", "pad", "pow", "prelu", "prod_reduce", "quant",
      "relu", "relu6", "reshape", "resize", "rsqrt", "sigmoid", "sin", "slice", "softmax",
      "sqr", "sqrt", "sub", "sum_reduce", "swish", "tanh", "transpose", "transpose_conv"};
  return ops;
}

bool is_writer_op(std::string_view op) {
  const auto& ops = writer_ops();
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

bool has_bias(const Record& node) {
  const Value* b = node.get("bias");
  return b && b->is_text();
}

// Throws KeyError when "bias" is absent or not text; has_bias() is the test to make first. The
// reference returned points into the node's record.
const std::string& bias_name(const Record& node) {
  if (!has_bias(node)) throw KeyError("bias");
  return node.at("bias").as_text();
}

namespace {
// The walk over `order`; `record_of(i)` gives the record of order[i] or nullptr when the
// node is gone.
template <class Order, class RecordOf>
void walk_order(const Order& order, const RecordOf& record_of, const RestartRewrite& rewrite) {
  // Positions in `order` (which does not change below), built when a rewrite first
  // returns names: most walks rewrite nothing.
  std::unordered_map<std::string_view, std::size_t> position;
  // The walk goes forward through `order` up to `sweep`; a rewrite's names that lie before
  // `sweep` are offered again, smallest position first, before the walk goes on. Only those
  // can match again (every other node before `sweep` did not match when it was offered), so
  // this visits the matches in the order a walk that goes back to the earliest of them and
  // offers every node from there would, without offering the nodes in between again: a
  // chain that is rewritten one node at a time costs one step per node, not one walk back
  // to its start.
  std::set<std::size_t> again;
  // Positions below `sweep` have been offered at least once, and those from it on are still to
  // come.
  std::size_t sweep = 0;
  while (true) {
    std::size_t i = 0;
    if (!again.empty()) {
      i = *again.begin();
      again.erase(again.begin());
    } else if (sweep < order.size()) {
      i = sweep++;
    } else {
      break;
    }
    Record* node = record_of(i);
    // A node removed by an earlier rewrite is skipped, even if it was queued to be offered again.
    if (!node) continue;
    const std::string& name = order[i].first;
    const auto touched = rewrite(name, *node);
    // An empty result means no match. A result that holds no names still counts as a match and
    // requeues the current node, so a rewrite must eventually stop matching a node or the walk
    // does not end.
    if (!touched) continue;
    if (position.empty()) {
      position.reserve(order.size());
      for (std::size_t k = 0; k < order.size(); ++k) position.emplace(order[k].first, k);
    }
    again.insert(i);  // the current node is offered again while it is still there
    for (const auto& t : *touched) {
      const auto it = position.find(t);
      // Positions from `sweep` on need no queueing, as the walk will reach them anyway. Names
      // outside the order, such as nodes a rewrite has just added, are not visited.
      if (it != position.end() && it->second < sweep) again.insert(it->second);
    }
  }
}
}  // namespace

void walk_with_restarts(Graph& graph, const RestartRewrite& rewrite) {
  // The snapshot's records stay valid until a node is removed: while the graph keeps its
  // nodes, no name is looked up.
  const auto order = graph.nodes_with_data();
  const std::uint64_t version = graph.version();
  walk_order(
      order,
      [&](std::size_t i) {
        return graph.version() == version ? order[i].second : graph.find_node(order[i].first);
      },
      rewrite);
}

// Walks the caller's names in the caller's order; names the graph does not hold are skipped.
// `names` is taken by value because `order` keeps references to its strings, so it must not be
// modified during the walk.
void walk_with_restarts(Graph& graph, std::vector<std::string> names,
                        const RestartRewrite& rewrite) {
  std::vector<std::pair<const std::string&, Record*>> order;
  order.reserve(names.size());
  // The record slot stays null and unused; the pair only gives walk_order() the `.first` it reads,
  // and records are looked up afresh at each step.
  for (const auto& n : names) order.emplace_back(n, nullptr);
  walk_order(order, [&](std::size_t i) { return graph.find_node(order[i].first); }, rewrite);
}

}  // namespace model_graph
}  // namespace kestrova_qnf
