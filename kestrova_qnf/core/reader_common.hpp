#pragma once
// Steps that every model reader shares: the output shape of two-operand element-wise
// operations, and pruning the imported graph to what the model's outputs need.

#include <string>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

// The output shape of a two-operand element-wise operation: the broadcast shape of x and
// y (numpy rules; -1, a dimension left open, takes the other operand's size unless that is
// 1); for shapes that do not broadcast, the one with more entries, or at equal length the
// one whose positive entries have the larger product (y on a tie). Always a new list.
IntList calc_binary_shape(const IntList& x, const IntList& y);

// Trims a tensor dependency graph (an edge u -> v: tensor v is computed from tensor u) to
// the requested subgraph, as the readers do before importing anything.
// - Outputs (when `trim_output_names` is not empty): every requested name must be a node,
//   else "WARNING: Provided output names do not exist in the graph, unable to trim outputs."
//   is printed and that side is left alone; otherwise `output_names` becomes a copy of the
//   requested names and only they and the tensors above them stay.
// - Inputs (when `trim_input_names` is not empty), on what the output side left: every
//   requested name must be a node, else "WARNING: Provided input names do not exist in the
//   graph, unable to trim inputs." is printed and that side is left alone; otherwise
//   `input_names` becomes a copy of the requested names and the tensors above them go,
//   except those that an output, or a tensor that stays, needs by a path that does not pass
//   through a requested input (a skip connection across the cut, a weight shared by layers
//   on both sides of it).
// Each side costs one backward search from its requested names.
void trim_import_graph(Graph& import_graph, const TextList& trim_input_names,
                       const TextList& trim_output_names, std::vector<std::string>& input_names,
                       std::vector<std::string>& output_names);

// Removes from `graph` every node from which no path leads to one of `output_names`
// (names that are no node are passed over).
void prune_graph(Graph& graph, const std::vector<std::string>& output_names);

}  // namespace kestrova_qnf
