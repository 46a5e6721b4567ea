// hold_copy_targets: before the pipeline, every layer that the host's copy layers write into
// is the model's state (LayersAsked): a constant of that name becomes a variable marked
// `constant_state`, keeping its array for now (the writer makes it start as zeros when it
// adds the copy, and says the constant's values are lost). So does a tensor the model
// computes from constants alone (c = a · b of two initializers), whichever reader folded it
// already and whichever pass keys are skipped: the model names it as its state, which starts
// as zeros as a constant does; the nodes that computed it and that nothing else reads go. Every pass
// folds, copies apart, lays out or widens constants only, so none of them computes with the
// state's values at conversion time or gives one of its readers a copy that the copy layer
// never writes: each reader reads the one variable in every run. A reader that knows the
// state made it a variable already (reader_common's hold_as_state).
//
// A model input of that name is the state too, no input of the file
// (model_graph::hold_input_as_state): no pass treats it as an input, and --input-type, which
// gives the file's inputs a type, cannot give it one: where it would change the state's type,
// it is refused naming the input.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

namespace {

// Whether the node `name` is computed from constants alone: it has producers, and every node it
// is computed from is a constant or is computed so itself.
bool computed_from_constants(const Graph& graph, const std::string& name) {
  if (graph.predecessors(name).empty()) return false;
  std::vector<std::string> todo{name};
  std::unordered_set<std::string> seen{name};
  while (!todo.empty()) {
    const std::string node = std::move(todo.back());
    todo.pop_back();
    const TextList producers = graph.predecessors(node);
    if (producers.empty() && !model_graph::op_is(graph.node(node), "constant")) return false;
    for (const std::string& from : producers) {
      if (seen.insert(from).second) todo.push_back(from);
    }
  }
  return true;
}

}  // namespace

void GraphPasses::hold_copy_targets() {
  for (const auto& pair : layers_asked.copy_layers) {
    if (pair.size() < 2) continue;
    if (kx_nx_graph.has_node(pair[1]) && computed_from_constants(kx_nx_graph, pair[1])) {
      // The state in place of what computed it: its producers that nothing else needs go with it.
      TextList producers = kx_nx_graph.predecessors(pair[1]);
      turn_into_source(kx_nx_graph, pair[1], "constant", constant_keys());
      kx_nx_graph.node(pair[1]).erase("np_tensor");
      while (!producers.empty()) {
        const std::string from = std::move(producers.back());
        producers.pop_back();
        const auto kept = [&](const TextList& names) { return std::find(names.begin(), names.end(), from) != names.end(); };
        if (!kx_nx_graph.has_node(from) || !kx_nx_graph.successors(from).empty() || kept(orig_outputs) ||
            layers_asked.names(from)) {
          continue;
        }
        for (const std::string& next : kx_nx_graph.predecessors(from)) producers.push_back(next);
        kx_nx_graph.remove_node(from);
        tensor_dict.erase(from);
      }
    }
    Record* node = kx_nx_graph.find_node(pair[1]);
    if (node != nullptr && model_graph::op_is(*node, "constant")) {
      node->set("op", "variable");
      node->set("constant_state", true);
    }
    if (node == nullptr || !model_graph::op_is(*node, "external")) continue;
    const DType type = quant::datatype_or_float32(*node);
    if (const auto asked = quant::requested_boundary_type("input_type", input_type); asked && *asked != type) {
      throw ValueError(fmt::format(
          "input_type (--input-type {}) cannot be applied to the model input {}: --copy-layers {} makes it the "
          "model's state, a variable of {} values that the copy writes, and no input of the file",
          asked->name(), pair[1], fmt::join(pair, ":"), type.name()));
    }
    model_graph::hold_input_as_state(*this, pair[1]);
  }
}

}  // namespace kestrova_qnf
