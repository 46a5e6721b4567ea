// adjust_input_type: every model input takes the element type that `input_type` requests,
// with the node that converts between that type and the rest of the model next to it: a
// dequant behind a float input that becomes int8 or uint8, a quant behind a quantised
// input that changes type. A float input that an int8 or uint8 quant reads takes over the
// quant's grid instead (the quant stays, on the input's grid, where it is a model output),
// also where the quant reads it through nodes that only move its values (transposes and
// reshapes: value_moves::Set::reorders, what the readers make of an Identity, Reshape,
// Flatten, Squeeze, Unsqueeze or Transpose, and the layout transposes they add), whatever
// else reads those nodes; a grid
// of several scales only where they keep its axis whole. Where quants on several grids read
// the input, it takes the grid of the largest scale (the widest range of real values; of two
// with that scale, the grid of the quant whose name sorts first), whatever the order of the
// readers; the other quants, like every float reader, read the dequant of the input. The
// moving nodes in front of the quants that go then move the input's stored values; one that
// a float node or a model output reads too stays float for them, and the quants read a copy
// of it (`<node>_ks_stored`). The inputs keep their names. An input that the model also
// delivers as an output keeps, as the output, the model's type and values: the node that
// converts back to them (the dequant or quant beside the input) delivers it. That node cannot
// take the input's name; the writer asks for a name of the output's own. A model whose inputs
// all have that type already is said: the option changes nothing.
// Precondition: each input keeps its real values (int8 <-> uint8 moves the zero point by 128,
// a quant or dequant converts); any other move is refused naming the input. Moving stored
// integers through a transpose or reshape gives what quantising the moved float values gives:
// each value keeps its entry's grid (one scale, or the scale of its index along an axis that
// every move keeps whole).

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/conversion_rules/value_moves.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

namespace {

// Fixed parameters of a float input that no quant follows: scale 1/128, zero point 0
// (int8) or 128 (uint8).
void give_fixed_input_params(Record& input, DType target) {
  input.set("quant_scale", NdArray::from_doubles(dtypes::float32, {0.0078125}));
  input.set("quant_axis", 0);
  input.set("datatype", target);
  input.set("zero_point", NdArray::from_ints(target, {target == dtypes::int8 ? 0 : 128}));
}

// The nodes that move a float input's values (each reads the input or another of them as its
// operand), and the quants that read the input or one of them: a tree whose root is the input.
struct MoveTree {
  std::string input;
  std::unordered_map<std::string, std::string> parent;  // a mover or quant -> what it reads
  std::vector<std::string> movers;                       // parents before their children
  std::vector<std::string> quants;                       // in name order
};

MoveTree move_tree(const Graph& g, const std::string& input) {
  MoveTree tree{input, {}, {}, {}};
  std::vector<std::string> pending{input};
  while (!pending.empty()) {
    const std::string at = std::move(pending.back());
    pending.pop_back();
    for (const auto& [from, reader] : g.out_edges(at)) {
      if (tree.parent.count(reader) != 0) continue;
      const Record& r = g.node(reader);
      const auto reads = [&](const char* key) {
        const Value* operand = r.get(key);
        return operand != nullptr && operand->is_text() && operand->as_text() == at;
      };
      if (!value_moves::moved_operands(g, r, value_moves::Set::reorders).empty() && reads("input")) {
        tree.parent.emplace(reader, at);
        tree.movers.push_back(reader);
        pending.push_back(reader);
      } else if (op_is(r, "quant") && reads("x")) {
        tree.parent.emplace(reader, at);
        tree.quants.push_back(reader);
      }
    }
  }
  std::sort(tree.quants.begin(), tree.quants.end());
  return tree;
}

// The axis of `node`'s operand that holds axis `axis` of its result (to_operand), or the
// reverse; nothing where a reshape splits or merges it (value_moves.hpp).
std::optional<std::int64_t> moved_axis(const Graph& g, const std::string& node, std::int64_t axis, bool to_operand) {
  const Record& r = g.node(node);
  const std::string& operand = r.at("input").as_text();
  return to_operand ? value_moves::operand_axis(g, r, operand, axis) : value_moves::result_axis(g, r, operand, axis);
}

// Where an axis goes through the movers of a tree, each step taken once per node and axis (a
// chain of moves that many quants read is walked once).
class AxisMoves {
 public:
  AxisMoves(const Graph& g, const MoveTree& tree) : g_(g), tree_(tree) {}

  // The axis of the input that holds axis `axis` of what `node` (a mover or a quant of the
  // tree) reads; nothing where a move splits or merges it.
  std::optional<std::int64_t> to_input(const std::string& node, std::int64_t axis) {
    std::string n = tree_.parent.at(node);
    std::vector<Key> walked;
    std::optional<std::int64_t> found = axis;
    while (n != tree_.input) {
      if (const auto it = up_.find({n, *found}); it != up_.end()) {
        found = it->second;
        break;
      }
      walked.emplace_back(n, *found);
      found = moved_axis(g_, n, *found, true);
      if (!found) break;
      n = tree_.parent.at(n);
    }
    for (const auto& key : walked) up_[key] = found;
    return found;
  }

  // The axis of `mover`'s result that holds axis `axis` of the input.
  std::optional<std::int64_t> from_input(const std::string& mover, std::int64_t axis) {
    std::vector<std::string> path;  // from `mover` back to the first whose axis is known
    std::optional<std::int64_t> at = axis;
    for (std::string n = mover; n != tree_.input; n = tree_.parent.at(n)) {
      if (const auto it = down_.find({n, axis}); it != down_.end()) {
        at = it->second;
        break;
      }
      path.push_back(n);
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (at) at = moved_axis(g_, *it, *at, false);
      down_[{*it, axis}] = at;
    }
    return at;
  }

 private:
  using Key = std::pair<std::string, std::int64_t>;
  const Graph& g_;
  const MoveTree& tree_;
  std::map<Key, std::optional<std::int64_t>> up_, down_;
};

// An axis renumbering for copy_quant_keys: a grid of one scale keeps an axis that has no
// place on the other side as 0 (it means nothing for one scale).
std::function<std::int64_t(std::int64_t)> renumbered(std::function<std::optional<std::int64_t>(std::int64_t)> moved) {
  return [moved = std::move(moved)](std::int64_t axis) { return moved(axis).value_or(0); };
}

// The grid `quant` would give the input: its keys, its axis counted on the input; nothing
// where the quant's grid has several scales along an axis that a move splits or merges.
std::optional<Record> grid_on_input(const Graph& g, AxisMoves& moves, const std::string& quant) {
  const Record& q = g.node(quant);
  const Value* axis = q.get("quant_axis");
  if (axis != nullptr && q.at("quant_scale").to_double_list().size() > 1 && !moves.to_input(quant, axis->to_int())) {
    return std::nullopt;
  }
  Record grid;
  model_graph::copy_quant_keys(q, grid, {.rule = model_graph::QuantKeyRule::kRequired, .with_datatype = true, .node = quant},
                               renumbered([&](std::int64_t a) { return moves.to_input(quant, a); }));
  return grid;
}

// The quants of int8 or uint8 whose grid the float input takes, in name order, whatever the
// order of its readers: of the quants of its move tree, those on the grid of the largest scale
// (the widest range of real values); where two grids have that scale, the grid of the quant
// whose name sorts first, which comes first. Empty where none reads it: the input takes the
// fixed grid.
std::vector<std::string> quants_taking_grid(const Graph& g, const MoveTree& tree, AxisMoves& moves) {
  std::vector<std::string> candidates;
  std::vector<Record> grids;
  for (const auto& quant : tree.quants) {
    const Record& q = g.node(quant);
    if (!has_quant_grid(q) || !quant::is_int8_or_uint8_type(quant::datatype_or_float32(q))) continue;
    auto grid = grid_on_input(g, moves, quant);
    if (!grid) continue;
    candidates.push_back(quant);
    grids.push_back(std::move(*grid));
  }
  if (candidates.empty()) return {};
  const auto widest = [](const Record& grid) {
    const std::vector<double> scales = quant::param_array(grid, "quant_scale").to_doubles();
    return scales.empty() ? 0.0 : *std::max_element(scales.begin(), scales.end());
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (widest(grids[i]) > widest(grids[best])) best = i;  // (in name order: the first of a scale stays)
  }
  std::vector<std::string> taking{candidates[best]};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != best && stores_on_same_grid(grids[i], grids[best])) taking.push_back(candidates[i]);
  }
  return taking;
}

// The float input of `tree` takes the grid of the quants `taking` (the first gives it; the
// others are on the same grid): the movers on their way carry its stored values, a mover that
// something else reads as float values (or a model output) through a copy of its own; the quants
// of the input's type go, and every other reader of the input reads `dequant` of it.
void take_quant_grid(GraphPasses& driver, const MoveTree& tree, AxisMoves& moves, const std::vector<std::string>& taking,
                     DType target, const std::string& dequant) {
  Graph& g = driver.kx_nx_graph;
  const std::string& name = tree.input;
  const std::unordered_set<std::string> goes(taking.begin(), taking.end());
  // The movers on the way to those quants, and of them the ones that hold the stored values
  // themselves: no model output, each reader such a quant or such a mover (children come after
  // their parents in tree.movers).
  std::unordered_set<std::string> stored, in_place;
  for (const auto& q : taking) {
    for (std::string n = tree.parent.at(q); n != name && stored.insert(n).second; n = tree.parent.at(n)) {
    }
  }
  for (auto it = tree.movers.rbegin(); it != tree.movers.rend(); ++it) {
    if (!stored.count(*it) || is_model_output(driver, *it)) continue;
    const auto readers = g.out_edges(*it);
    if (std::all_of(readers.begin(), readers.end(),
                    [&](const auto& edge) { return goes.count(edge.second) || in_place.count(edge.second); })) {
      in_place.insert(*it);
    }
  }
  const auto reads_stored = [&](const std::string& n) { return goes.count(n) || in_place.count(n); };

  // The input's grid, its axis counted on the input.
  Record& input = g.node(name);
  const std::string& first = taking.front();
  const DType quant_type = quant::datatype_or_float32(g.node(first));
  model_graph::copy_quant_keys(g.node(first), input,
                               {.rule = model_graph::QuantKeyRule::kRequired,
                                .own_arrays = true,
                                .with_datatype = true,
                                .node = first},
                               renumbered([&](std::int64_t a) { return moves.to_input(first, a); }));
  if (quant_type != target) {
    // int8 <-> uint8: the input moves by 128 and the quants stay behind it to convert.
    input.set("zero_point",
              quant::shift_zero_point(quant::param_array(input, "zero_point"), quant_type, target, name));
    input.set("datatype", target);
  }
  const auto take_input_grid = [&](Record& mover, const std::string& mover_name) {
    model_graph::copy_quant_keys(
        g.node(name), mover,
        {.rule = model_graph::QuantKeyRule::kRequired, .own_arrays = true, .with_datatype = true, .node = name},
        renumbered([&](std::int64_t a) { return moves.from_input(mover_name, a); }));
  };

  // The input's other readers read float data (quants on other grids among them), and so does
  // the model output it is: they move to a dequant of the input.
  std::vector<std::string> keep;
  bool others = is_model_output(driver, name);
  for (const auto& [from, reader] : g.out_edges(name)) {
    if (reads_stored(reader)) {
      keep.push_back(reader);
    } else {
      others = true;
    }
  }
  if (others) {
    quant::add_dequant_node(g, dequant, name, input.at("output_shape"));
    quant::move_consumers_except(driver, name, dequant, keep);
    g.add_edge(name, dequant);
    quant::replace_each(driver.orig_outputs, name, dequant);
  }
  // A mover that stays float gets a copy that moves the stored values, read by the stored
  // readers it had.
  std::unordered_map<std::string, std::string> copy_of;
  const auto source_of = [&](const std::string& n) { return n == name || in_place.count(n) ? n : copy_of.at(n); };
  for (const auto& m : tree.movers) {
    if (!stored.count(m)) continue;
    if (in_place.count(m)) {
      take_input_grid(g.node(m), m);
      continue;
    }
    const std::string from = source_of(tree.parent.at(m));
    const std::string copy_name = model_graph::unique_node_name(driver, m + "_ks_stored");
    Record copy = g.node(m);
    copy.set("input", from);
    take_input_grid(copy, m);
    g.add_node(copy_name, std::move(copy));
    g.add_edge(from, copy_name);
    copy_of.emplace(m, copy_name);
    for (const auto& [at, reader] : g.out_edges(m)) {
      if (!reads_stored(reader)) continue;
      g.remove_edge(m, reader);
      g.add_edge(copy_name, reader);
      repoint_operand_references(g.node(reader), m, copy_name);
    }
  }
  // A quant of the input's type goes: what it read holds its values. One that is a model output
  // stays, on the input's own grid, and delivers the output under its name (the input keeps the
  // input's); one of the other type converts.
  for (const auto& q : taking) {
    if (quant_type == target && !is_model_output(driver, q)) {
      driver.rewire_out_edges(q, source_of(tree.parent.at(q)));
      g.remove_node(q);
    }
  }
}

}  // namespace

void GraphPasses::adjust_input_type() {
  const auto requested = quant::requested_boundary_type("input_type", input_type);
  if (!requested) return;
  const DType target = *requested;
  Graph& g = kx_nx_graph;
  std::vector<std::string> work(orig_inputs.begin(), orig_inputs.end());
  if (quant::note_boundary_types_kept(g, work, target, "input_type", "input")) return;
  std::size_t next = 0;
  while (next < work.size()) {
    const std::string name = work[next];
    Record& input = g.node(name);
    const DType type = quant::datatype_or_float32(input);
    if (type == target) {
      ++next;
      continue;
    }
    const std::string dequant = model_graph::unique_node_name(*this, name + "_ks_post_dequant");

    if (type == dtypes::float32) {
      const MoveTree tree = move_tree(g, name);
      AxisMoves moves(g, tree);
      const std::vector<std::string> taking = quants_taking_grid(g, tree, moves);
      if (taking.empty()) {
        give_fixed_input_params(input, target);
        quant::add_dequant_node(g, dequant, name, input.at("output_shape"));
        rewire_out_edges(name, dequant);
        g.add_edge(name, dequant);
        quant::replace_each(orig_outputs, name, dequant);
        continue;
      }
      take_quant_grid(*this, tree, moves, taking, target, dequant);
      continue;
    }

    // A quantised input: a quant with its present parameters converts for its consumers.
    quant::check_boundary_move("input", name, input, target);
    const std::string quant_name = model_graph::unique_node_name(*this, name + "_ks_quant");
    Record quant{{"op", "quant"}, {"x", name}};
    model_graph::copy_quant_keys(
        input, quant,
        {.rule = model_graph::QuantKeyRule::kRequired, .with_datatype = true, .node = name});
    quant.set("output_shape", input.at("output_shape"));
    g.add_node(quant_name, quant);
    if (target == dtypes::float32) {
      input.set("datatype", dtypes::float32);
      for (std::string_view key : {"quant_scale", "zero_point", "quant_axis"}) input.erase(key);
    } else {
      input.set("zero_point", quant::shift_zero_point(quant::param_array(input, "zero_point"),
                                                      type, target, name));
      input.set("datatype", target);
    }
    rewire_out_edges(name, quant_name);
    g.add_edge(name, quant_name);
    quant::replace_each(orig_outputs, name, quant_name);
  }
}

}  // namespace kestrova_qnf
