/*
 * Small lookups and graph edits for clean-up passes that rewrite the model graph in place. A
 * consumer names its producers inside its record and also hangs on them by edges, so the functions
 * that rewire a node change both and keep the two in step. Layout questions are answered from the
 * shared layout rule table by op name. The constant functions decide whether a stored constant can
 * carry a dequant node's grid itself or must be copied, so that one set of integers can be read on
 * several grids.
 */
#include "kestrova_qnf/onnx_reader/cleanup/cleanup_helpers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf::onnx_cleanup {

const std::string& text_of(const Record& node, std::string_view key) {
  return node.at(key).as_text();
}

// A `format` that is present but not a text also reads as "none".
std::string layout_of(const Record& node) {
  const Value* v = node.get("format");
  return v != nullptr && v->is_text() ? v->as_text() : std::string("none");
}

bool is_four_dimensional(const Record& node) {
  const Value* shape = node.get("output_shape");
  return shape != nullptr && shape->is_int_list() && shape->as_int_list().size() == 4 &&
         !node.contains("base_shape");
}

namespace {

// Null both for an op without a row in the table and for a record whose `op` is absent or not a
// text, so the predicates below answer false instead of throwing.
const nhwc_layout::OpRule* layout_rule_of(const Record& node) {
  const Value* v = node.get("op");
  if (v == nullptr || !v->is_text()) return nullptr;
  return nhwc_layout::rule_of(nhwc_layout::Reader::onnx, v->as_text());
}

}  // namespace

bool is_elementwise(const Record& node) {
  const nhwc_layout::OpRule* rule = layout_rule_of(node);
  return rule != nullptr && rule->operands == nhwc_layout::Operands::broadcast;
}

bool is_convertible(const Record& node) { return layout_rule_of(node) != nullptr; }

bool is_permutation(const IntList& axes, std::size_t n) {
  if (axes.size() != n) return false;
  // With exactly n entries, all in range and none repeated, no position can be left out; {0, 3, 3,
  // 1} fails at the second 3.
  std::vector<bool> seen(n, false);
  for (const auto a : axes) {
    if (a < 0 || static_cast<std::size_t>(a) >= n || seen[static_cast<std::size_t>(a)]) {
      return false;
    }
    seen[static_cast<std::size_t>(a)] = true;
  }
  return true;
}

IntList permuted(const IntList& list, const IntList& axes) {
  // Checked before the indexing below, which has no bounds check of its own. Example: {1, 3, 224,
  // 224} by the axes {0, 2, 3, 1} gives {1, 224, 224, 3}.
  if (!is_permutation(axes, list.size())) {
    throw ValueError(fmt::format("Cannot reorder a list of {} entries by the axes [{}]",
                                 list.size(), fmt::join(axes, ", ")));
  }
  IntList out;
  out.reserve(list.size());
  for (const auto a : axes) out.push_back(list[static_cast<std::size_t>(a)]);
  return out;
}

void drop_edge_if_unread(Graph& graph, const std::string& producer, const std::string& consumer) {
  if (graph.has_edge(producer, consumer) && !reads_operand(graph.node(consumer), producer)) {
    graph.remove_edge(producer, consumer);
  }
}

void move_consumer(Graph& graph, const std::string& consumer, const std::string& from,
                   const std::string& to) {
  model_graph::repoint_operand_references(graph.node(consumer), from, to);
  if (graph.has_edge(from, consumer)) graph.remove_edge(from, consumer);
  graph.add_edge(to, consumer);
}

void move_consumers(Graph& graph, const std::string& from, const std::string& to) {
  for (const auto& consumer : graph.successors(from)) move_consumer(graph, consumer, from, to);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Later entries equal to `from` stay as they are.
bool replace_first(std::vector<std::string>& names, const std::string& from,
                   const std::string& to) {
  const auto it = std::find(names.begin(), names.end(), from);
  if (it == names.end()) return false;
  *it = to;
  return true;
}

// The grid goes onto the copy, so `source` and its other readers are unaffected. The caller still
// has to connect the new node.
std::string constant_on_grid(Graph& graph, const std::string& source, const std::string& dequant) {
  Record copy = graph.node(source);
  const Record& d = graph.node(dequant);
  model_graph::copy_quant_keys(
      d, copy, {.rule = model_graph::QuantKeyRule::kRequired, .own_arrays = true, .node = dequant});
  const std::string name = model_graph::unique_node_name(graph, source + "_" + dequant);
  graph.add_node(name, std::move(copy));
  return name;
}

std::string read_constant_on_grid(Graph& graph, const std::string& source, const std::string& dequant) {
  Record& stored = graph.node(source);
  const Record& d = graph.node(dequant);
  // Each dequant node that reads the constant, moved onto a copy on its own grid.
  const auto read_through_copy = [&](const std::string& reader) {
    const std::string copy = constant_on_grid(graph, source, reader);
    graph.node(reader).set("x", copy);
    graph.remove_edge(source, reader);
    graph.add_edge(copy, reader);
    return copy;
  };
  // A grid already on the constant is never overwritten, since other nodes may rely on it; a
  // dequant node that differs gets a copy.
  if (has_quant_grid(stored)) return same_quant_grid(stored, d) ? source : read_through_copy(dequant);
  // Names are collected before anything is rewired, because read_through_copy changes the
  // out-edges being walked here.
  std::vector<std::string> readers;
  for (const auto& reader : graph.successors(source)) {
    const Record& r = graph.node(reader);
    const Value* x = r.get("x");
    if (model_graph::op_is(r, "dequant") && x != nullptr && x->is_text() && x->as_text() == source) {
      readers.push_back(reader);
    }
  }
  // Two readers on scale 0.5 let the constant take that grid; with one on 0.5 and one on 0.25,
  // each gets its own copy.
  const bool one_grid = std::all_of(readers.begin(), readers.end(),
                                    [&](const std::string& reader) { return same_quant_grid(graph.node(reader), d); });
  if (one_grid) {
    model_graph::copy_quant_keys(
        d, stored, {.rule = model_graph::QuantKeyRule::kRequired, .own_arrays = true, .node = dequant});
    return source;
  }
  for (const auto& reader : readers) read_through_copy(reader);
  // `dequant` must itself be one of the readers: its `x` was repointed in the loop above and now
  // names its copy.
  return graph.node(dequant).at("x").as_text();
}

}  // namespace kestrova_qnf::onnx_cleanup
