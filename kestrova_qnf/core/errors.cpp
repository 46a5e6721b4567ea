/*
 * Builds the what() texts of the errors that also carry a key, a hint or a graph.
 */
#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

KeyError::KeyError(const std::string& key) : Error("'" + key + "'"), key_(key) {}

// The base is built before install_hint_, so its text reads the hint before the move empties it.
ModuleNotFoundError::ModuleNotFoundError(const std::string& message, std::string install_hint)
    : Error(install_hint.empty() ? message : message + " (" + install_hint + ")"),
      install_hint_(std::move(install_hint)) {}

ShapePropagationError::ShapePropagationError(std::shared_ptr<const Graph> graph,
                                             std::string node_name)
    : Error("Shape propagation failed at node " + node_name),
      graph_(std::move(graph)),
      node_name_(std::move(node_name)) {}

}  // namespace kestrova_qnf
