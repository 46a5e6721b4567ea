#include "kestrova_qnf/onnx_reader/stored_grid.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/conversion_rules/value_moves.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

bool has_integer_type(const Record& node) {
  const Value* type = node.get("datatype");
  if (type == nullptr) return false;
  DType t;
  if (type->is_dtype()) {
    t = type->as_dtype();
  } else if (!type->is_text() || !DType::try_from_name(type->as_text(), t)) {
    return false;
  }
  return t.is_integer();
}

DoubleList entries(const Value& v) {
  if (v.is_number() || v.is_bool()) return {v.to_double()};
  return v.to_double_list();
}

// The (scale, zero point) of each channel of a grid; one entry of either stands for all.
// Lists of two other lengths give none.
std::vector<std::pair<double, double>> channels_of(const Record& grid) {
  const DoubleList scales = entries(grid.at("quant_scale"));
  const DoubleList zeros = entries(grid.at("zero_point"));
  std::vector<std::pair<double, double>> out;
  if (scales.size() != zeros.size() && scales.size() != 1 && zeros.size() != 1) return out;
  for (std::size_t i = 0; i < std::max(scales.size(), zeros.size()); ++i) {
    out.emplace_back(scales.at(scales.size() == 1 ? 0 : i), zeros.at(zeros.size() == 1 ? 0 : i));
  }
  return out;
}

// The integers that the move `name` moves (its operands of an integer type), where `node` is
// a move of stored integers; empty otherwise. A grid an operator of quantised integers put on a
// node for its read (`placed`) is no grid of the node's own.
std::vector<std::string> moved_integers(const Graph& graph, const std::string& name, const Record& node,
                                        bool placed) {
  std::vector<std::string> operands;
  if (!has_integer_type(node)) return operands;
  Record bare;
  if (placed) {
    bare = node;
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) bare.erase(key);
  }
  for (auto& operand : value_moves::moved_operands(graph, placed ? bare : node, value_moves::Set::stored_integers)) {
    const Record* source = graph.find_node(operand);
    if (source == nullptr || !has_integer_type(*source) || operand == name) return {};
    operands.push_back(std::move(operand));
  }
  return operands;
}

// A grid as a record of its own: the scale, zero point and axis of `from`. A dequantize node's
// axis of 1 becomes 0 for one scale, where it means nothing (as clean_quant_dequant settles it).
Record grid_of(const Record& from, bool dequant) {
  Record grid;
  model_graph::copy_quant_keys(from, grid, {.rule = model_graph::QuantKeyRule::kRequired, .own_arrays = true});
  if (dequant && channels_of(grid).size() <= 1) {
    const Value* axis = grid.get("quant_axis");
    if (axis != nullptr && axis->is_number() && axis->to_int() == 1) grid.set("quant_axis", 0);
  }
  return grid;
}

std::size_t scale_count(const Record& grid) { return entries(grid.at("quant_scale")).size(); }

// One grid claimed for a tensor of a group: the tensor, the grid, and what claims it.
struct Claim {
  std::string tensor;
  Record grid;
  std::string by;  // "'q' (quant node)": the node that stores or reads it so, for messages
  bool own = false;  // the tensor's own grid (it stores its integers on it), not a read
};

std::string node_text(const Graph& graph, const std::string& name) {
  return fmt::format("'{}' ({} node)", name, model_graph::op_of(graph.node(name)));
}

// "'q' (quant node) stores the integers of 'q' on scale [0.05], zero point [3]", or "reads".
std::string claim_text(const Claim& c) {
  return fmt::format("{} {} the integers of '{}' on {}", c.by, c.own ? "stores" : "reads", c.tensor,
                     quant_grid_text(c.grid));
}

// The tensors of the graph of an integer type (`integers`) joined by moves of stored integers,
// each group in name order, the groups in the order of their first names.
std::vector<std::vector<std::string>> moved_groups(const std::vector<std::string>& integers,
                                                   const std::map<std::string, std::vector<std::string>>& moves) {
  std::map<std::string, std::string> parent;
  const auto find = [&](std::string n) {
    std::string root = n;
    while (parent.count(root) != 0 && parent.at(root) != root) root = parent.at(root);
    while (n != root) {
      std::string next = parent.at(n);
      parent[n] = root;
      n = std::move(next);
    }
    return root;
  };
  for (const auto& name : integers) parent.emplace(name, name);
  for (const auto& [move, operands] : moves) {
    for (const auto& operand : operands) {
      const std::string a = find(move), b = find(operand);
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
  }
  std::map<std::string, std::vector<std::string>> by_root;
  for (const auto& [name, p] : parent) by_root[find(name)].push_back(name);
  std::vector<std::vector<std::string>> groups;
  for (auto& [root, members] : by_root) groups.push_back(std::move(members));
  return groups;
}

// The grid `grid` of `from` as every tensor of the group holds it: one scale goes everywhere as
// it is; a scale per index of an axis goes with that axis through each move, followed both ways.
// Nothing for a tensor that no path from `from` reaches with the axis whole; `broken` names the
// move and the operand where the axis is not kept.
struct Spread {
  std::map<std::string, Record> grids;
  std::optional<std::pair<std::string, std::string>> broken;  // (move, operand)
};
Spread spread_grid(const Graph& graph, const std::map<std::string, std::vector<std::string>>& moves,
                   const std::vector<std::string>& members, const std::string& from, const Record& grid) {
  Spread out;
  if (scale_count(grid) <= 1) {
    for (const auto& m : members) out.grids.emplace(m, grid);
    return out;
  }
  std::map<std::string, std::int64_t> axis_at{{from, grid.at("quant_axis").to_int()}};
  std::vector<std::string> pending{from};
  const auto reach = [&](const std::string& to, std::optional<std::int64_t> axis, const std::string& move,
                         const std::string& operand) {
    if (out.broken) return;
    const auto seen = axis_at.find(to);
    if (!axis || (seen != axis_at.end() && seen->second != *axis)) {
      out.broken = std::make_pair(move, operand);
      return;
    }
    if (seen == axis_at.end()) {
      axis_at.emplace(to, *axis);
      pending.push_back(to);
    }
  };
  while (!pending.empty() && !out.broken) {
    const std::string at = pending.back();
    pending.pop_back();
    const std::int64_t axis = axis_at.at(at);
    if (const auto it = moves.find(at); it != moves.end()) {
      for (const auto& operand : it->second) {
        reach(operand, value_moves::operand_axis(graph, graph.node(at), operand, axis), at, operand);
      }
    }
    for (const auto& reader : graph.successors(at)) {
      const auto it = moves.find(reader);
      if (it == moves.end() || std::find(it->second.begin(), it->second.end(), at) == it->second.end()) continue;
      reach(reader, value_moves::result_axis(graph, graph.node(reader), at, axis), reader, at);
    }
  }
  if (out.broken) return out;
  for (const auto& [m, a] : axis_at) {
    Record g = grid;
    g.set("quant_axis", a);
    out.grids.emplace(m, std::move(g));
  }
  return out;
}

// A constant has no grid until the operators of quantised integers that read it give it one: it
// takes theirs where they agree, and otherwise each of them reads a copy on its grid (as does
// one that reads a constant stored on a grid of its own on another).
void settle_constant_reads(Graph& graph, const std::string& constant, const std::vector<const GridRead*>& reads) {
  Record& node = graph.node(constant);
  const bool one_grid = std::all_of(reads.begin(), reads.end(), [&](const GridRead* r) {
    return same_quant_grid(r->grid, reads.front()->grid);
  });
  if (one_grid && !has_quant_grid(node)) {
    model_graph::copy_quant_keys(reads.front()->grid, node,
                                 {.rule = model_graph::QuantKeyRule::kRequired, .own_arrays = true});
  }
  if (one_grid && same_quant_grid(node, reads.front()->grid)) return;
  // One node that reads the constant on two grids cannot read one copy.
  for (const GridRead* r : reads) {
    for (const GridRead* other : reads) {
      if (other->reader != r->reader || same_quant_grid(other->grid, r->grid)) continue;
      const std::string by = node_text(graph, r->reader);
      throw ValueError(fmt::format(
          "Two grids for one tensor of stored integers: {}, and {}; a converted model reads a quantised tensor "
          "only on the grid it is stored on",
          claim_text({constant, r->grid, by}), claim_text({constant, other->grid, by})));
    }
  }
  for (const GridRead* r : reads) {
    if (!graph.has_node(r->reader) || same_quant_grid(graph.node(constant), r->grid)) continue;
    Record copy = graph.node(constant);
    model_graph::copy_quant_keys(r->grid, copy, {.rule = model_graph::QuantKeyRule::kRequired, .own_arrays = true});
    const std::string name = model_graph::unique_node_name(graph, constant + "_" + r->reader);
    graph.add_node(name, std::move(copy));
    model_graph::repoint_operand_references(graph.node(r->reader), constant, name);
    if (graph.has_edge(constant, r->reader)) graph.remove_edge(constant, r->reader);
    graph.add_edge(name, r->reader);
  }
}

}  // namespace

void read_on_grid(Graph& graph, std::vector<GridRead>& reads, const std::string& operand, const std::string& reader,
                  Record grid) {
  Record& node = graph.node(operand);
  const bool placed = !has_quant_grid(node);
  if (placed) model_graph::copy_quant_keys(grid, node, {.rule = model_graph::QuantKeyRule::kRequired, .node = reader});
  reads.push_back(GridRead{operand, reader, std::move(grid), placed});
}

void settle_stored_grids(Graph& g, const std::vector<GridRead>& reads, const std::vector<std::string>& outputs) {
  // Only integers have a grid to settle: a graph of float tensors (and integers that no operator of
  // quantised integers reads, such as shapes) costs one look at each node.
  std::vector<std::string> integers;
  for (const auto& [name, node] : g.nodes_with_data()) {
    if (has_integer_type(*node)) integers.push_back(name);
  }
  if (integers.empty()) return;
  // What the outputs do not need reads nothing: the clean-up prunes it. Worked out where asked.
  std::optional<std::unordered_set<std::string>> reaching;
  const auto needed = [&](const std::string& name) {
    if (!reaching) reaching = nodes_reaching(g, outputs);
    return reaching->count(name) != 0;
  };
  const auto drop_grid = [&](const std::string& name) {
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) g.node(name).erase(key);
  };
  std::set<std::string> placed;
  std::map<std::string, std::vector<const GridRead*>> reads_of;
  for (const auto& r : reads) {
    if (!g.has_node(r.operand)) continue;
    // A constant has no grid until its readers are settled, whatever the order they were read in.
    if (r.placed && g.node(r.operand).contains("np_tensor")) drop_grid(r.operand);
    if (!needed(r.reader)) continue;
    if (r.placed) placed.insert(r.operand);
    reads_of[r.operand].push_back(&r);
  }
  std::map<std::string, std::vector<std::string>> moves;
  for (const auto& name : integers) {
    std::vector<std::string> operands = moved_integers(g, name, g.node(name), placed.count(name) != 0);
    if (operands.empty()) continue;
    // A move of constants that the importer computed holds no grid of its own: it took its operand's.
    if (g.node(name).contains("np_tensor")) drop_grid(name);
    moves.emplace(name, std::move(operands));
  }
  // Model inputs, and constants (also those the importers computed) without a grid of their own.
  const auto is_constant = [](const Record& node) {
    return model_graph::op_is(node, "constant") || node.contains("np_tensor");
  };
  // The model's state (a variable a copy writes into) is an open tensor as a constant is: its
  // readers give it its grid, which the copy's source holds too (one for every run).
  const auto is_open = [&](const Record& node) {
    return model_graph::op_is(node, "external") || model_graph::op_is(node, "constant") ||
           model_graph::op_is(node, "variable") || (node.contains("np_tensor") && !has_quant_grid(node));
  };

  for (const auto& members : moved_groups(integers, moves)) {
    // A constant that no move reads keeps the reader's rules for constants.
    if (members.size() == 1 && is_constant(g.node(members.front()))) {
      if (const auto it = reads_of.find(members.front()); it != reads_of.end()) {
        settle_constant_reads(g, members.front(), it->second);
      }
      continue;
    }
    std::vector<Claim> stored;     // grids of the group's own and reads by operators of quantised integers
    std::vector<Claim> dequants;   // reads by dequantize nodes
    std::vector<std::string> plain_roots;
    std::vector<std::pair<std::string, std::string>> computing;  // (reader, tensor)
    for (const auto& m : members) {
      const Record& node = g.node(m);
      const bool is_move = moves.count(m) != 0;
      if (!is_move && !is_open(node)) {
        if (has_quant_grid(node) && placed.count(m) == 0) {
          stored.push_back({m, grid_of(node, false), node_text(g, m), true});
        } else {
          plain_roots.push_back(m);
        }
      }
      const auto read = reads_of.find(m);
      if (read != reads_of.end()) {
        for (const GridRead* r : read->second) stored.push_back({m, r->grid, node_text(g, r->reader)});
      }
      for (const auto& reader : g.successors(m)) {
        const Record& r = g.node(reader);
        const auto move = moves.find(reader);
        if (move != moves.end() && std::find(move->second.begin(), move->second.end(), m) != move->second.end()) {
          continue;
        }
        const Value* x = r.get("x");
        if (model_graph::op_is(r, "dequant") && x != nullptr && x->is_text() && x->as_text() == m) {
          if (needed(reader)) dequants.push_back({m, grid_of(r, true), node_text(g, reader)});
          continue;
        }
        if (read != reads_of.end() && std::any_of(read->second.begin(), read->second.end(),
                                                  [&](const GridRead* gr) { return gr->reader == reader; })) {
          continue;
        }
        // A layer on a grid of its own reads the real values of its operands.
        if (has_quant_grid(r) && placed.count(reader) == 0) continue;
        computing.emplace_back(reader, m);
      }
    }
    // Integers that nothing reads on a grid (shapes, indices) keep their values as they are.
    if (stored.empty() && dequants.empty()) continue;
    std::erase_if(computing, [&](const auto& c) { return !needed(c.first); });
    std::sort(computing.begin(), computing.end());
    const auto by_tensor = [](const Claim& a, const Claim& b) {
      return std::tie(a.tensor, a.by) < std::tie(b.tensor, b.by);
    };
    std::sort(dequants.begin(), dequants.end(), by_tensor);

    // Integers of constants alone, which the importers moved: where the group cannot hold one grid for
    // what the operators of quantised integers read, each of its tensors is a constant of its own.
    const bool all_constant =
        std::all_of(members.begin(), members.end(), [&](const std::string& m) { return is_constant(g.node(m)); });
    const auto settle_each = [&] {
      for (const auto& m : members) {
        if (const auto it = reads_of.find(m); it != reads_of.end()) settle_constant_reads(g, m, it->second);
      }
    };

    const Claim* reference = nullptr;
    if (!stored.empty() && all_constant && !computing.empty()) {
      settle_each();
      continue;
    }
    if (!stored.empty()) {
      // Stored on a grid: the group's own first (by name), else the first read.
      std::stable_sort(stored.begin(), stored.end(), [&](const Claim& a, const Claim& b) {
        if (a.own != b.own) return a.own;
        return by_tensor(a, b);
      });
      reference = &stored.front();
      if (!plain_roots.empty()) {
        throw ValueError(fmt::format(
            "Plain integers read on a grid: {}, but {} computes them without a grid; a converted model reads "
            "integers on a grid only where they are stored on it",
            claim_text(*reference), node_text(g, plain_roots.front())));
      }
      if (!computing.empty()) {
        const auto& [reader, tensor] = computing.front();
        throw ValueError(fmt::format(
            "Node {} computes on the integers of '{}' as they are, which are stored on a grid ({}); a converted "
            "model computes on the real values of quantised integers, and such a node is not converted",
            node_text(g, reader), tensor, claim_text(*reference)));
      }
    } else {
      if (dequants.empty() || !plain_roots.empty() || !computing.empty()) continue;
      reference = &dequants.front();
    }

    const Spread spread = spread_grid(g, moves, members, reference->tensor, reference->grid);
    if (spread.broken) {
      if (stored.empty()) continue;  // only dequantize nodes read it: plain integers
      if (all_constant) {
        settle_each();
        continue;
      }
      const auto& [move, operand] = *spread.broken;
      throw ValueError(fmt::format(
          "Node {} moves the integers of '{}' [{}] into [{}] without keeping whole the axis of their grid of {} "
          "scales ({}): it splits, merges, cuts, pads, pools or joins along it; the converter stores a grid of one "
          "scale per index of an axis along that axis only",
          node_text(g, move), operand, fmt::join(model_graph::output_shape_of(g.node(operand)), ", "),
          fmt::join(model_graph::output_shape_of(g.node(move)), ", "), scale_count(reference->grid),
          claim_text(*reference)));
    }
    const auto agrees = [&](const Claim& c) {
      const Record& at = spread.grids.at(c.tensor);
      return same_quant_grid(c.grid, at);
    };
    if (!stored.empty() && all_constant && !std::all_of(stored.begin(), stored.end(), agrees)) {
      settle_each();
      continue;
    }
    if (!stored.empty()) {
      for (const Claim& c : stored) {
        if (agrees(c)) continue;
        throw ValueError(fmt::format(
            "Two grids for one tensor of stored integers: {}, and {}{}; nodes that move integers keep the grid "
            "they are stored on, and a converted model reads a quantised tensor only on that grid",
            claim_text(c), claim_text(*reference),
            c.tensor == reference->tensor
                ? std::string()
                : fmt::format(" (nodes that move integers join '{}' and '{}')", c.tensor, reference->tensor)));
      }
    } else if (!std::all_of(dequants.begin(), dequants.end(), agrees)) {
      continue;  // dequantize nodes on several grids: plain integers, each dequantized on its own
    }
    for (const auto& m : members) {
      Record& node = g.node(m);
      const Record& grid = spread.grids.at(m);
      if (has_quant_grid(node) && same_quant_grid(node, grid)) continue;
      model_graph::copy_quant_keys(grid, node, {.rule = model_graph::QuantKeyRule::kRequired, .own_arrays = true});
    }
  }
}

std::optional<std::string> stored_grid_of(const Graph& graph, const std::string& name) {
  std::string at = name;
  // A graph is acyclic; the bound keeps a malformed one from looping.
  for (std::size_t hops = 0; hops <= graph.number_of_nodes(); ++hops) {
    const Record* node = graph.find_node(at);
    if (node == nullptr || !has_integer_type(*node)) return std::nullopt;
    if (has_quant_grid(*node)) return at;
    const std::vector<std::string> operands = moved_integers(graph, at, *node, false);
    if (operands.empty()) return std::nullopt;
    at = operands.front();
  }
  return std::nullopt;
}

bool reads_as_stored_values(const Graph& graph, const std::string& source) {
  if (has_quant_grid(graph.node(source)) || stored_grid_of(graph, source)) return true;
  if (!model_graph::op_is(graph.node(source), "constant") && !model_graph::op_is(graph.node(source), "variable")) {
    return false;
  }
  // A constant (or state) that a move reads holds plain integers where its group settled on none.
  for (const auto& reader : graph.successors(source)) {
    const std::vector<std::string> moved = moved_integers(graph, reader, graph.node(reader), false);
    if (std::find(moved.begin(), moved.end(), source) != moved.end()) return false;
  }
  return true;
}

Relu6Bounds relu6_bounds_on(const Record& grid) {
  Relu6Bounds bounds;
  for (const auto& [scale, zero] : channels_of(grid)) {
    bounds.lo.push_back(zero);
    // The default rounding mode rounds half to even, as a layer rounds to its grid.
    bounds.hi.push_back(zero + std::nearbyint(6.0 / scale));
  }
  return bounds;
}

bool clip_is_relu6(const Record* grid, double lo, double hi) {
  if (grid == nullptr) return lo == 0.0 && hi == 6.0;
  const Relu6Bounds bounds = relu6_bounds_on(*grid);
  if (bounds.lo.empty()) return false;
  for (std::size_t i = 0; i < bounds.lo.size(); ++i) {
    if (bounds.lo[i] != lo || bounds.hi[i] != hi) return false;
  }
  return true;
}

std::string real_values_text(const Record& grid, double lo, double hi) {
  // Scales are stored as float32, and so are the real values a runtime computes with them.
  std::vector<float> real_lo, real_hi;
  for (const auto& [scale, zero] : channels_of(grid)) {
    real_lo.push_back(static_cast<float>(scale * (lo - zero)));
    real_hi.push_back(static_cast<float>(scale * (hi - zero)));
  }
  return fmt::format("the real values [{}] and [{}]", fmt::join(real_lo, ", "), fmt::join(real_hi, ", "));
}

}  // namespace kestrova_qnf::onnx_reader
