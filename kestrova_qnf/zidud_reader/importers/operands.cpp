// Operands folded into the importing node.
#include "kestrova_qnf/zidud_reader/importers/operands.hpp"

#include <fmt/format.h>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::zidud_reader {

// Hands importers the array behind a constant operand and clears away nodes they have folded in.
// The array comes as a reference, not a copy, so finish reading it before its node is removed.
const NdArray& constant_operand(const Record& producer, const zidud_ir::NodeDef& dnn_node,
                                std::string_view role) {
  const Value* tensor = producer.get("np_tensor");
  if (tensor == nullptr || !tensor->is_array()) {
    throw ValueError(fmt::format("{} {}: its {} operand is not a constant", dnn_node.op(),
                                 dnn_node.name(), role));
  }
  return tensor->as_array();
}

// A name the graph lacks is passed over.
void remove_if_unconsumed(Graph& graph, const std::string& name) {
  if (graph.has_node(name) && graph.out_degree(name) == 0) graph.remove_node(name);
}

}  // namespace kestrova_qnf::zidud_reader
