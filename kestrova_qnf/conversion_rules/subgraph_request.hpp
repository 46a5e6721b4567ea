#pragma once
// What a reader checks of a requested subgraph (--subgraph-inputs/--subgraph-outputs) before
// and after it imports, so that a request it cannot honour ends in an error naming what was
// asked instead of a model the user did not ask for; and where the model can be cut in front
// of operations without importer.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/conversion_rules/graph_walk.hpp"
#include "kestrova_qnf/conversion_rules/unsupported_operations.hpp"
#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

// Checks a request against the tensor dependency graph (an edge u -> v: tensor v is
// computed from tensor u) before trim_import_graph cuts it; `model_inputs` are the tensors
// the model receives (its declared inputs, weights left out), `model_outputs` its declared
// outputs. A ValueError, in this order, for:
// - requested names that are no node: one error naming every such name of both lists, each
//   with up to three of the model's tensor names closest to it (closest_names);
// - a requested output that depends on no model input or requested input (a weight, or a
//   tensor computed from constants only): "Requested subgraph output 'w' is a constant and
//   depends on no model input; ..." (or "... is computed from constants only and ...");
// - a requested input that none of the outputs (the requested ones, else the model's)
//   depends on.
void check_subgraph_request(const Graph& import_graph, const TextList& trim_input_names,
                            const TextList& trim_output_names,
                            const std::vector<std::string>& model_inputs,
                            const std::vector<std::string>& model_outputs);

// Up to `most` node names of `graph` closest to `name` by edit distance (insertions,
// deletions and substitutions of bytes), nearest first, ties in node order; only names
// within max(2, a third of `name`'s length) edits count. For messages on a name a user typed.
std::vector<std::string> closest_names(const Graph& graph, std::string_view name,
                                       std::size_t most = 3);

// After the import and clean-up: a ValueError naming every requested name that is no node
// of the imported `graph` (a tensor the import folded into the layers around it). Nothing
// when all are nodes.
void refuse_requested_names_lost(const Graph& graph, const TextList& trim_input_names,
                                 const TextList& trim_output_names);

// The inputs of a file converted with --subgraph-inputs `trim_input_names`, decided on the
// finished `graph` (imported and cleaned up, not yet pruned): the requested inputs, in the
// order asked, then each of `model_inputs` (the model inputs that the outputs are computed
// from past the cut in the model, in the model's order) that is not among them and that the
// outputs still read in `graph` (a skip connection across the cut). What a node reads is what
// its edges say: a model input that only nodes the converter computes at import read, such
// as a Shape of extents it knows, goes with the cut. One whose shape holds an open extent
// (-1), which the converter cannot compute, stays: a Shape of it keeps reading it (and the
// open extent is refused by name). Without a request, `model_inputs` as they are.
std::vector<std::string> inputs_past_cut(const Graph& graph, const TextList& trim_input_names,
                                         const std::vector<std::string>& model_inputs,
                                         const std::vector<std::string>& output_names);

// The operations a refusal names, each with its `inputs` cut down to the places where the
// model can be cut in front of it: tensors of `import_graph` computed from `sources` (the
// model's inputs), none of the sources themselves. An operation that reads a tensor for which
// `missing` answers true (one that no node computes: it lies behind another operation
// without importer) keeps no inputs. Copies, in the given order.
template <class Missing>
std::vector<UnsupportedOperation> with_cut_points(
    const std::vector<const UnsupportedOperation*>& operations, const Graph& import_graph,
    const std::vector<std::string>& sources, Missing&& missing) {
  std::unordered_set<std::string> cut_points = nodes_reached(import_graph, sources, Toward::consumers);
  for (const auto& source : sources) cut_points.erase(source);
  std::vector<UnsupportedOperation> out;
  out.reserve(operations.size());
  for (const UnsupportedOperation* operation : operations) {
    UnsupportedOperation shown = *operation;
    shown.inputs.clear();
    bool behind = false;
    for (const auto& input : operation->inputs) behind = behind || missing(input);
    for (const auto& input : operation->inputs) {
      if (!behind && cut_points.count(input) != 0) shown.inputs.push_back(input);
    }
    out.push_back(std::move(shown));
  }
  return out;
}

// with_cut_points, then UnsupportedOperations::refuse with them.
template <class Missing>
[[noreturn]] void refuse_with_cut_points(const std::vector<const UnsupportedOperation*>& operations,
                                         const Graph& import_graph,
                                         const std::vector<std::string>& sources,
                                         Missing&& missing) {
  const std::vector<UnsupportedOperation> shown =
      with_cut_points(operations, import_graph, sources, missing);
  std::vector<const UnsupportedOperation*> pointers;
  for (const auto& operation : shown) pointers.push_back(&operation);
  UnsupportedOperations::refuse(pointers);
}

}  // namespace kestrova_qnf
