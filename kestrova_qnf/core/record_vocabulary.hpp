#pragma once
// The words every reader and pass uses on a node record: the accessors of a node's op and
// output shape, the one step that adds a node with its operand edges, and the one copier of
// quantisation keys. Record keys are written as string literals ("op", "output_shape",
// "quant_scale", ...) throughout, here too. Node names that a reader or pass makes up come
// from model_graph::unique_node_name (model_graph.hpp).

#include <cstdint>
#include <functional>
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

// The one copier of quantisation keys ("quant_scale", "zero_point", "quant_axis", and
// "datatype" when asked) from one node record to another. The rule says which keys of
// `from` travel:
enum class QuantKeyRule {
  kEachPresent,   // each key `from` has, on its own (a float record copies nothing)
  kCompleteGrid,  // all of them when `from` has a scale and a zero point, else nothing
  kRequired,      // `from` must have a scale and a zero point (and a datatype when asked):
                  // a ValueError naming `node` and the missing key
};
struct QuantKeyCopy {
  QuantKeyRule rule = QuantKeyRule::kCompleteGrid;
  bool own_arrays = false;     // `to` gets arrays of its own, shared with no other record
  bool with_datatype = false;  // "datatype" travels under the same rule
  std::string_view node = {};  // the name of `from`'s node, for the error of kRequired
};
// The axis, when there is one, passes through `renumber_axis` (for a tensor whose axes were
// reordered). A grid copied under kCompleteGrid or kRequired replaces the one `to` had, axis
// included: `to` keeps no "quant_axis" that `from` lacks. Keys `to` already has keep their
// place in it.
void copy_quant_keys(const Record& from, Record& to, const QuantKeyCopy& how,
                     const std::function<std::int64_t(std::int64_t)>& renumber_axis = {});
inline void copy_quant_keys(const Record& from, Record& to) {
  copy_quant_keys(from, to, QuantKeyCopy{});
}
inline void copy_quant_keys(const Record& from, Record& to,
                            const std::function<std::int64_t(std::int64_t)>& renumber_axis) {
  copy_quant_keys(from, to, QuantKeyCopy{}, renumber_axis);
}

}  // namespace model_graph
}  // namespace kestrova_qnf
