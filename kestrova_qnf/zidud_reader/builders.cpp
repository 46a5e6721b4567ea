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
  IntList output_shape = *broadcast;
  // Of two operands of rank 0 the result has rank 0. A scalar constant holds its value as a
  // one-value array (an operand that broadcasts with any other); here it is read through a
  // copy whose array has rank 0 too, so that the layer computes the shape it records (the
  // constant itself goes with the isolated nodes when nothing else reads it).
  const auto operand = [&](const std::string& operand_name, std::string_view role) {
    const Record& c = nxgraph.node(operand_name);
    const Value* payload = c.get("np_tensor");
    if (!output_shape.empty() || payload == nullptr || !payload->is_array() || payload->as_array().ndim() == 0 ||
        !model_graph::op_is(c, "constant")) {
      return operand_name;
    }
    const std::string scalar = derived_node_name(name, name + "_" + std::string(role) + "_rank0");
    Record copy = c;
    copy.set("np_tensor", reshape(payload->as_array(), {}));
    copy.set("shape", IntList{});
    copy.set("output_shape", IntList{});
    nxgraph.add_node(scalar, std::move(copy));
    return scalar;
  };
  const std::string x_read = operand(x, "x");
  const std::string y_read = operand(y, "y");
  model_graph::add_node_with_operands(
      nxgraph, name, Record{{"op", op_name}, {"x", x_read}, {"y", y_read}, {"output_shape", std::move(output_shape)}},
      {x_read, y_read});
}

}  // namespace kestrova_qnf
