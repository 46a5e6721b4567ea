#pragma once
// The words every reader and pass uses on a node record: the key names, the accessors of a
// node's op and output shape, the one step that adds a node with its operand edges, and the
// one copier of quantisation keys. Node names that a reader or pass makes up come from
// model_graph::unique_node_name (model_graph.hpp).

#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

namespace keys {
inline constexpr std::string_view kOp = "op";
inline constexpr std::string_view kOutputShape = "output_shape";
inline constexpr std::string_view kDatatype = "datatype";
inline constexpr std::string_view kFormat = "format";
inline constexpr std::string_view kInput = "input";
inline constexpr std::string_view kFilter = "filter";
inline constexpr std::string_view kBias = "bias";
inline constexpr std::string_view kNpTensor = "np_tensor";
// Quantisation parameters of a tensor: scale and zero point (one value, or one per entry of
// quant_axis).
inline constexpr std::string_view kQuantScale = "quant_scale";
inline constexpr std::string_view kZeroPoint = "zero_point";
inline constexpr std::string_view kQuantAxis = "quant_axis";
}  // namespace keys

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

// Whether the record carries quantisation parameters (a scale and a zero point).
bool has_quant_keys(const Record& node);
// Copies the quantisation keys of `from` onto `to` when `from` has them; the axis, when
// there is one, passes through `renumber_axis` (for a tensor whose axes were reordered).
template <class Renumber>
void copy_quant_keys(const Record& from, Record& to, Renumber&& renumber_axis) {
  if (!has_quant_keys(from)) return;
  to.set(keys::kQuantScale, from.at(keys::kQuantScale));
  to.set(keys::kZeroPoint, from.at(keys::kZeroPoint));
  if (const Value* a = from.get(keys::kQuantAxis)) to.set(keys::kQuantAxis, renumber_axis(a->to_int()));
}
inline void copy_quant_keys(const Record& from, Record& to) {
  copy_quant_keys(from, to, [](std::int64_t axis) { return axis; });
}

}  // namespace model_graph
}  // namespace kestrova_qnf
