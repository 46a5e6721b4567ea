/*
 * Reads the op and output shape out of node records, adds a node together with its operand edges,
 * and copies quantisation keys between records. The copier settles from the source record alone
 * whether to refuse or to do nothing, and writes to the target only after that, so a missing
 * required key leaves the target as it was.
 */
#include "kestrova_qnf/core/record_vocabulary.hpp"

#include <fmt/format.h>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::model_graph {

const std::string& op_of(const Record& node) { return node.at("op").as_text(); }

bool op_is(const Record& node, std::string_view op) {
  const Value* v = node.get("op");
  return v != nullptr && v->is_text() && v->as_text() == op;
}

IntList output_shape_of(const Record& node) { return node.at("output_shape").to_int_list(); }

Record& add_node_with_operands(Graph& graph, const std::string& name, Record record,
                               const std::vector<std::string>& operands) {
  // Records are live until their node is removed: no second look-up by name.
  Record& node = graph.add_node(name, std::move(record));
  // Edges go in one by one in list order, which is how a node's operand positions are kept.
  for (const auto& operand : operands) graph.add_edge(operand, name);
  return node;
}

bool has_quant_keys(const Record& node) {
  return node.contains("quant_scale") && node.contains("zero_point");
}

void copy_quant_keys(const Record& from, Record& to, const QuantKeyCopy& how,
                     const std::function<std::int64_t(std::int64_t)>& renumber_axis) {
  const bool grid = has_quant_keys(from);
  if (how.rule == QuantKeyRule::kCompleteGrid && !grid) return;
  if (how.rule == QuantKeyRule::kRequired) {
    for (const char* key : {"quant_scale", "zero_point", "datatype"}) {
      // The first missing key in this order is the one named; a missing datatype counts only when
      // it was asked for.
      if (!from.contains(key) && (how.with_datatype || std::string_view(key) != "datatype")) {
        throw ValueError(fmt::format("Cannot copy the quantisation of node {}: it has no {}",
                                     how.node, key));
      }
    }
  }
  for (const char* key : {"quant_scale", "zero_point"}) {
    const Value* v = from.get(key);
    if (v == nullptr) continue;
    // Copying a Value that holds an array shares the array, so separate storage needs an explicit
    // copy.
    to.set(key, how.own_arrays && v->is_array() ? Value(v->as_array().copy()) : *v);
  }
  if (const Value* a = from.get("quant_axis")) {
    to.set("quant_axis", renumber_axis ? Value(renumber_axis(a->to_int())) : *a);
  } else if (how.rule != QuantKeyRule::kEachPresent && grid) {
    to.erase("quant_axis");  // the axis belongs to the grid that `to` now has
  }
  if (how.with_datatype) {
    if (const Value* t = from.get("datatype")) to.set("datatype", *t);
  }
}

}  // namespace kestrova_qnf::model_graph
