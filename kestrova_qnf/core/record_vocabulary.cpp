#include "kestrova_qnf/core/record_vocabulary.hpp"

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
  for (const auto& operand : operands) graph.add_edge(operand, name);
  return node;
}

bool has_quant_keys(const Record& node) {
  return node.contains("quant_scale") && node.contains("zero_point");
}

}  // namespace kestrova_qnf::model_graph
