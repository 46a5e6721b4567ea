// Removes the transposes that the NCHW conversion made pointless.
//
// 1. Pairs: a transpose T2 reading a transpose T1 whose permutation it undoes is bypassed:
//    T2's consumers read T1's input X (every operand reference moves) and T2 goes; T1 goes
//    too once it feeds nothing. Where T2 is a model output, X takes T2's name when T1 was
//    its only consumer, X is neither a model input nor output itself, and no other such T2
//    of T1 comes before T2 in the list of model outputs (the order of the nodes decides no
//    name); otherwise X keeps its own name and T2 stays as an identity copy of X (a reshape
//    to X's own shape) that delivers the output under its name, so that no two outputs name
//    one node and no output takes the name of a model input. Walks in topological order,
//    going back after each cancelled group to X, whose consumers changed.
// 2. Model inputs: a four-dimensional "external" node (not itself a model output) whose
//    consumers are all transposes to NHWC that the NCHW conversion put there takes their
//    permutation into its `output_shape` (and the axis of a grid of several scales), and the
//    transposes go, their consumers reading the input. A model's own transpose of an input is
//    never folded: the input keeps its shape.
// 3. The names recorded in 1 are applied, consumers following the renamed nodes.
//
// Precondition (pairs): T2's permutation undoes T1's, so T2 gives X; (inputs): every consumer
// of the input is a transpose to NHWC that the NCHW conversion made, and it is no model output.
// No model output is lost: a transpose that is an output, or that is to give its name to an
// output, is never removed without its name passing on, and is not folded into an input.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrova_qnf/conversion_rules/nhwc_layout.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/cleanup_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

namespace {

using onnx_cleanup::contains;
using model_graph::op_is;
using onnx_cleanup::text_of;

// Whether a transpose by `b` undoes a transpose by `a`.
bool cancels(const IntList& a, const IntList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] < 0 || static_cast<std::size_t>(b[i]) >= a.size()) return false;
    if (a[static_cast<std::size_t>(b[i])] != static_cast<std::int64_t>(i)) return false;
  }
  return true;
}

// The new names of phase 1 (node -> name), in the order they were recorded.
class Renames {
 public:
  const std::string* find(const std::string& node) const {
    const auto it = index_.find(node);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  void set(const std::string& node, const std::string& name) {
    index_.emplace(node, entries_.size());
    entries_.emplace_back(node, name);
  }
  std::string take(const std::string& node) {
    const auto it = index_.find(node);
    std::string name = std::move(entries_[it->second].second);
    entries_[it->second].first.clear();
    index_.erase(it);
    return name;
  }
  std::vector<std::pair<std::string, std::string>> live(const Graph& g) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : entries_) {
      if (!e.first.empty() && g.has_node(e.first)) out.push_back(e);
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Turns the transpose `t2`, whose pair cancels, into an identity copy of `x`: a reshape to
// x's own shape, on x's grid, that reads x in place of the transpose in front of it.
void keep_as_identity_copy(Graph& g, const std::string& t2, const std::string& t1,
                           const std::string& x) {
  Record& copy = g.node(t2);
  const Record& source = g.node(x);
  copy.set("op", "reshape");
  copy.set("input", x);
  copy.erase("axes");
  for (const char* key : {"output_shape", "format"}) {
    if (const Value* value = source.get(key)) copy.set(key, *value);
  }
  g.remove_edge(t1, t2);
  g.add_edge(x, t2);
}

}  // namespace

void ONNXImporter::clean_transpose() {
  Graph& g = nxgraph;
  Renames renames;
  // The model output name that a node carries now or will carry after phase 3.
  const auto output_name_of = [&](const std::string& node) -> std::optional<std::string> {
    if (const std::string* name = renames.find(node)) return *name;
    if (contains(output_names, node)) return node;
    return std::nullopt;
  };

  // Phase 1: pairs that cancel.
  model_graph::walk_with_restarts(
      g, g.topological_sort(),
      [&](const std::string& t1, Record& node) -> std::optional<std::vector<std::string>> {
        if (!op_is(node, "transpose")) return std::nullopt;
        const std::string x = text_of(node, "input");
        const IntList a = node.at("axes").to_int_list();
        const auto undoes = [&](const std::string& t2) {
          const Record& second = g.node(t2);
          return op_is(second, "transpose") && cancels(a, second.at("axes").to_int_list());
        };
        // Of the T2 that are model outputs, the one listed first among the outputs may give
        // x its name (whatever the order of the nodes), when t1 is x's only consumer.
        const bool only_consumer = g.out_degree(x) == 1;
        std::optional<std::size_t> heir;
        for (const auto& t2 : g.successors(t1)) {
          const std::optional<std::string> output = output_name_of(t2);
          if (!output || !undoes(t2)) continue;
          const auto at = static_cast<std::size_t>(
              std::find(output_names.begin(), output_names.end(), *output) - output_names.begin());
          if (!heir || at < *heir) heir = at;
        }
        bool cancelled = false;
        for (const auto& t2 : g.successors(t1)) {
          if (!undoes(t2)) continue;
          cancelled = true;
          const std::optional<std::string> output = output_name_of(t2);
          onnx_cleanup::move_consumers(g, t2, x);
          if (output) {
            // The output now comes from x, which holds the tensor the source delivered.
            const auto at = std::find(output_names.begin(), output_names.end(), *output);
            const auto position = static_cast<std::size_t>(at - output_names.begin());
            if (at != output_names.end()) {
              outputs_as_in_source.resize(output_names.size(), false);
              outputs_as_in_source[position] = true;
            }
            if (position != heir || !only_consumer || output_name_of(x) || contains(input_names, x)) {
              keep_as_identity_copy(g, t2, t1, x);
              continue;
            }
            if (renames.find(t2) != nullptr) renames.take(t2);
            renames.set(x, *output);
          }
          g.remove_node(t2);
        }
        if (!cancelled) return std::nullopt;
        if (g.out_degree(t1) == 0 && !output_name_of(t1)) g.remove_node(t1);
        return std::vector<std::string>{x};
      });

  // Phase 2: the conversion's transposes folded into the model inputs they read. Only a
  // four-dimensional input whose consumers are all transposes to NHWC that the conversion
  // made folds: any other transpose (a model's own, of any rank) stays a layer, so that an
  // input keeps the shape the model gives it unless it takes the NHWC form of an NCHW tensor.
  std::vector<std::string> remove;
  for (auto& [name, node] : g.nodes_with_data()) {
    if (!op_is(*node, "external") || output_name_of(name)) continue;
    if (!onnx_cleanup::is_four_dimensional(*node)) continue;
    const std::vector<std::string> consumers = g.successors(name);
    if (consumers.empty()) continue;
    const bool folds = std::all_of(consumers.begin(), consumers.end(), [&](const std::string& t) {
      return layout_transposes.count(t) != 0 && op_is(g.node(t), "transpose") &&
             g.node(t).at("axes").to_int_list() == onnx_cleanup::kToNhwc && !output_name_of(t);
    });
    if (!folds) continue;
    node->set("output_shape",
              onnx_cleanup::permuted(node->at("output_shape").to_int_list(), onnx_cleanup::kToNhwc));
    // A grid of one scale per index of an axis goes with that axis.
    if (const Value* axis = node->get("quant_axis"); axis != nullptr && axis->is_int()) {
      const std::int64_t a = axis->to_int();
      node->set("quant_axis", nhwc_layout::AxisMap::axis(a < 0 ? a + 4 : a, name));
    }
    // The input now takes the source's NCHW tensor in NHWC order.
    relaid_inputs.insert(name);
    for (const auto& t : consumers) {
      onnx_cleanup::move_consumers(g, t, name);
      remove.push_back(t);
    }
  }
  g.remove_nodes_from(remove);

  // Phase 3: the new names.
  model_graph::rename_nodes(g, renames.live(g));
}

}  // namespace kestrova_qnf
