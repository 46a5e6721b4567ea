/*
 * Throws and unpacks shape-propagation errors whose cause travels as a nested exception;
 * shape_error_cause reads back the text that the raise functions nest.
 */
#include "kestrova_qnf/conversion_rules/shape_check.hpp"

#include <exception>
#include <memory>

namespace kestrova_qnf {

void raise_shape_propagation_error(Graph& graph, const std::string& node_name,
                                   const std::vector<std::string>& inputs,
                                   std::optional<std::string> cause) {
  graph.add_node(node_name);
  for (const auto& input : inputs) graph.add_edge(input, node_name);
  // Copied only once the node and its edges are in, so that the error's graph shows them too.
  auto snapshot = std::make_shared<const Graph>(graph);
  if (!cause) throw ShapePropagationError(std::move(snapshot), node_name);
  try {
    throw AssertionFailure(*cause);
  } catch (const AssertionFailure&) {
    // Nests whatever exception is being handled, hence the throw just above; outside a handler the
    // nested cause would be null.
    std::throw_with_nested(ShapePropagationError(std::move(snapshot), node_name));
  }
}

void raise_shape_propagation_error(const ShapePropagationError& failed, const std::string& cause) {
  try {
    throw AssertionFailure(cause);
  } catch (const AssertionFailure&) {
    std::throw_with_nested(ShapePropagationError(failed.graph(), failed.node_name()));
  }
}

std::optional<std::string> shape_error_cause(const ShapePropagationError& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const AssertionFailure& cause) {
    return std::string(cause.what());
  } catch (...) {
    // A nested exception of another type counts as no cause.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kestrova_qnf
