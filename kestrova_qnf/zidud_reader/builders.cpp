// The shared one- and two-input builders behind the element-wise importers.
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/zidud_reader/importer_template.hpp"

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
  get_node_from_graph(dnn_node, 0);
  const std::string x = gen_name(dnn_node.input(0));
  get_node_from_graph(dnn_node, 1);
  const std::string y = gen_name(dnn_node.input(1));
  IntList output_shape = get_output_shape(dnn_node, 0);
  model_graph::add_node_with_operands(
      nxgraph, name, Record{{"op", op_name}, {"x", x}, {"y", y}, {"output_shape", std::move(output_shape)}}, {x, y});
}

}  // namespace kestrova_qnf
