#pragma once
// Small steps that several graph-simplification passes share: list and constant tests on
// node records, the quantised-constant test and dropping an operand edge.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf::simplify {

// Whether a value is a list (or array) of integers equal to `expected`; a value of any other
// kind is not.
bool int_list_equals(const Value& value, const IntList& expected);

// A constant node whose `output_shape` is exactly the one-entry list [1].
bool is_one_element_constant(const Graph& graph, const std::string& name);

// A constant whose stored values are quantised integers: its array is of an integer type
// and the node carries `quant_scale`. Arithmetic on the stored integers of such a constant
// would not compute the real values it stands for.
bool is_quantised_constant(const GraphPasses& driver, const std::string& name);

// Whether a quantisation parameter (`quant_scale`, `zero_point`) holds more than one value.
bool is_per_channel(const Value& param);

// The consumer no longer reads `operand` through the role that was just rewritten: the edge
// operand -> consumer goes, unless the consumer still names `operand` under another key (or
// in `values`), in which case the edge is still needed and stays. A missing edge is a
// GraphError.
void drop_operand_edge(Graph& graph, const std::string& operand, const std::string& consumer);

// Node names within `hops` steps upstream of `names` (the names themselves included), in no
// particular order.
std::vector<std::string> upstream_within(const Graph& graph, const std::vector<std::string>& names,
                                         int hops);

}  // namespace kestrova_qnf::simplify
