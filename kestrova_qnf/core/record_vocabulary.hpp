#pragma once
// The words every reader and pass uses on a node record: the accessors of a node's op and
// output shape, the one step that adds a node with its operand edges, and the one copier of
// quantisation keys. Record keys are written as string literals ("op", "output_shape",
// "quant_scale", ...) throughout, here too. Node names that a reader or pass makes up come
// from model_graph::unique_node_name (model_graph.hpp).

#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

namespace model_graph {

// The node's op: KeyError naming "op" when the record has none.
const std::string& op_of(const Record& node);
// Whether the node's op is `op`; false when the record has no op.
bool op_is(const Record& node, std::string_view op);
// The node's output shape: KeyError naming "output_shape" when the record has none.
IntList output_shape_of(const Record& node);

// Adds (or merges into) node `name` with `record`, then one edge from each operand, in order.
// Returns the node's record.
Record& add_node_with_operands(Graph& graph, const std::string& name, Record record,
                               const std::vector<std::string>& operands);

// Whether the record carries quantisation parameters: "quant_scale" and "zero_point" (one
// value, or one per entry along "quant_axis").
bool has_quant_keys(const Record& node);
// Copies the quantisation keys of `from` onto `to` when `from` has them; the axis, when
// there is one, passes through `renumber_axis` (for a tensor whose axes were reordered).
template <class Renumber>
void copy_quant_keys(const Record& from, Record& to, Renumber&& renumber_axis) {
  if (!has_quant_keys(from)) return;
  to.set("quant_scale", from.at("quant_scale"));
  to.set("zero_point", from.at("zero_point"));
  if (const Value* a = from.get("quant_axis")) to.set("quant_axis", renumber_axis(a->to_int()));
}
inline void copy_quant_keys(const Record& from, Record& to) {
  copy_quant_keys(from, to, [](std::int64_t axis) { return axis; });
}

}  // namespace model_graph
}  // namespace kestrova_qnf
