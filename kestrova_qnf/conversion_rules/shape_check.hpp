#pragma once
// How a reader reports a failed shape check (ZIdud and NNEF readers): the node that failed
// is added to the reader's graph without attributes, with an edge from each of its inputs,
// and ShapePropagationError is raised with a snapshot of that graph and the node's name.
// Where the failed check is an assertion with a text, the error carries an AssertionFailure
// with that text as its nested cause (std::nested_exception); nothing is printed here.

#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/graph.hpp"

namespace kestrova_qnf {

// A ValueError caused by the shape an operand arrives with (its rank, an extent, its channel
// count), which the node cannot take; reported as a ValueError. A reader that stands in for
// an operator it cannot import with a node of another shape may add that operator to it as
// what may be why.
class OperandShapeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Adds `node_name` (a node that exists keeps its record: nothing is merged into it), then
// the edges input -> node_name in the order given (an input that is not a node yet is
// created bare by its edge), then throws. `cause`: the failed assertion's text, or none.
[[noreturn]] void raise_shape_propagation_error(Graph& graph, const std::string& node_name,
                                                const std::vector<std::string>& inputs,
                                                std::optional<std::string> cause = std::nullopt);

// `failed` again, with `cause` as the failed assertion's text.
[[noreturn]] void raise_shape_propagation_error(const ShapePropagationError& failed, const std::string& cause);

// The text of the assertion nested in a shape-propagation error, or none. The readers' tests
// check the cause of a refusal through it.
std::optional<std::string> shape_error_cause(const ShapePropagationError& error);

}  // namespace kestrova_qnf
