/*
 * Turns each operator's input and output names into nodes and edges of a graph the caller owns,
 * while one pair count, kept across calls, is checked before an operator touches that graph.
 */
#include "kestrova_qnf/conversion_rules/tensor_dependency_graph.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

TensorDependencyGraph::TensorDependencyGraph(Graph& graph, std::string operators,
                                             std::uint64_t max_dependencies)
    : graph_(graph), operators_(std::move(operators)), max_dependencies_(max_dependencies) {}

void TensorDependencyGraph::add_operator(std::span<const std::string* const> inputs,
                                         std::span<const std::string* const> outputs) {
  std::vector<const std::string*> ins;
  // The set only filters repeats; `ins` keeps the order of first sight, which decides the order of
  // the edges below.
  std::unordered_set<std::string_view> seen;
  for (const std::string* in : inputs) {
    if (!in->empty() && seen.insert(*in).second) ins.push_back(in);
  }
  // Count the pairs first: the bound holds before anything is added.
  pairs_ += static_cast<std::uint64_t>(ins.size()) * static_cast<std::uint64_t>(outputs.size());
  if (pairs_ > max_dependencies_) {
    throw ValueError(operators_ + " join more than " + std::to_string(max_dependencies_) +
                     " pairs of tensors");
  }
  for (const std::string* out : outputs) {
    if (out->empty()) continue;
    // Needed for an operator without inputs: no edge would bring its output into the graph.
    graph_.add_node(*out);
    for (const std::string* in : ins) graph_.add_edge(*in, *out);
  }
}

}  // namespace kestrova_qnf
