// The shared one- and two-input builders behind the element-wise importers. A two-input
// node's shape is the broadcast of its operands' (checked against the shape the model records).
#include <fmt/format.h>

#include <optional>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/conversion_rules/broadcast.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/importer_table.hpp"

namespace kestrova_qnf {

void ZIdudImporter::import_unary(const zidud_ir::NodeDef& dnn_node, std::string_view op_name) {
  const std::string& name = dnn_node.name();
  const Record& producer = get_node_from_graph(dnn_node, 0);
  const std::string x = gen_name(dnn_node.input(0));
  Value output_shape = producer.at("output_shape");
  model_graph::add_node_with_operands(
      nxgraph, name, Record{{"op", op_name}, {"x", x}, {"output_shape", std::move(output_shape)}}, {x});
}

void ZIdudImporter::import_binary(const zidud_ir::NodeDef& dnn_node, std::string_view op_name) {
  const std::string& name = dnn_node.name();
  // Each shape is copied before the next import, which may change the graph.
  const IntList x_shape = model_graph::output_shape_of(get_node_from_graph(dnn_node, 0));
  const std::string x = gen_name(dnn_node.input(0));
  const IntList y_shape = model_graph::output_shape_of(get_node_from_graph(dnn_node, 1));
  const std::string y = gen_name(dnn_node.input(1));
  // The operands broadcast as numpy's (and the layer's) rule says, or the node is refused.
  const std::optional<IntList> broadcast = broadcast_shape(x_shape, y_shape, kNumpyBroadcast);
  if (!broadcast) {
    raise_shape_propagation_error(nxgraph, name, {x, y},
                                  fmt::format("{} {}: operands of shapes {} and {} do not broadcast together",
                                              dnn_node.op(), name, Value(x_shape).repr(), Value(y_shape).repr()));
  }
  IntList output_shape = checked_output_shape(dnn_node, *broadcast);
  model_graph::add_node_with_operands(
      nxgraph, name, Record{{"op", op_name}, {"x", x}, {"y", y}, {"output_shape", std::move(output_shape)}}, {x, y});
}

}  // namespace kestrova_qnf
