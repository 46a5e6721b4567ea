#pragma once
// Small steps that several graph-simplification passes share: op and shape tests on node
// records, the quantised-constant test, fresh node names, dropping an operand edge, and the
// walk that starts over after every rewrite.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/optimizer/kestrova_optimizer.hpp"

namespace kestrova_qnf::simplify {

// Whether the node's `op` equals `op` (a node without `op` is a KeyError).
bool op_is(const Record& node, std::string_view op);

// The node's `output_shape` as integers.
IntList output_shape(const Record& node);

// Whether a value is a list (or array) of integers equal to `expected`; a value of any other
// kind is not.
bool int_list_equals(const Value& value, const IntList& expected);

// A constant node whose `output_shape` is exactly the one-entry list [1].
bool is_one_element_constant(const Graph& graph, const std::string& name);

// A constant whose stored values are quantised integers: its array is of an integer type
// and the node carries `quant_scale`. Arithmetic on the stored integers of such a constant
// would not compute the real values it stands for.
bool is_quantised_constant(const KestrovaOptimizer& driver, const std::string& name);

// Whether a quantisation parameter (`quant_scale`, `zero_point`) holds more than one value.
bool is_per_channel(const Value& param);

// `base` + `suffix`, with `suffix` appended again while a node of that name exists, so that
// a new node never merges into an existing one.
std::string unique_node_name(const Graph& graph, const std::string& base,
                             const std::string& suffix);

// The consumer no longer reads `operand` through the role that was just rewritten: the edge
// operand -> consumer goes, unless the consumer still names `operand` under another key (or
// in `values`), in which case the edge is still needed and stays. A missing edge is a
// GraphError.
void drop_operand_edge(Graph& graph, const std::string& operand, const std::string& consumer);

// Node names within `hops` steps upstream of `names` (the names themselves included), in no
// particular order.
std::vector<std::string> upstream_within(const Graph& graph, const std::vector<std::string>& names,
                                         int hops);

// The walk of the passes that rewrite at the first match and then start a new walk from the
// first node, until a walk finds nothing. `rewrite` is offered each node in insertion order;
// it returns nullopt when the node starts no match, or, after rewriting, the names of the
// nodes whose match the rewrite may have changed. Every node before the current one did not
// match when it was offered, so instead of starting over from the first node the walk goes
// back to the earliest of those names that lies before the current node (or offers the
// current node again when it is still there), which visits the matches in the same order as
// starting over would. Nodes added by a rewrite are not offered.
//
// Each rewrite must make progress (remove a node, or shrink what made the node match), so
// the walk ends on every graph.
using RestartRewrite =
    std::function<std::optional<std::vector<std::string>>(const std::string& name, Record& node)>;
void walk_with_restarts(Graph& graph, const RestartRewrite& rewrite);

}  // namespace kestrova_qnf::simplify
