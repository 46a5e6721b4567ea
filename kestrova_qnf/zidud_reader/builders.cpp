// The shared one- and two-input builders behind the element-wise importers.
#include "kestrova_qnf/zidud_reader/importer_template.hpp"

namespace kestrova_qnf {

void ZIdudImporter::import_unary(const zidud_ir::NodeDef& dnn_node, std::string_view op_name) {
  const std::string& name = dnn_node.name();
  const Record& producer = get_node_from_graph(dnn_node, 0);
  const std::string x = gen_name(dnn_node.input(0));
  Value output_shape = producer.at("output_shape");
  nxgraph.add_node(name, Record{{"op", op_name}, {"x", x}, {"output_shape", std::move(output_shape)}});
  nxgraph.add_edge(x, name);
}

void ZIdudImporter::import_binary(const zidud_ir::NodeDef& dnn_node, std::string_view op_name) {
  const std::string& name = dnn_node.name();
  get_node_from_graph(dnn_node, 0);
  const std::string x = gen_name(dnn_node.input(0));
  get_node_from_graph(dnn_node, 1);
  const std::string y = gen_name(dnn_node.input(1));
  IntList output_shape = get_output_shape(dnn_node, 0);
  nxgraph.add_node(name, Record{{"op", op_name}, {"x", x}, {"y", y}, {"output_shape", std::move(output_shape)}});
  nxgraph.add_edge(x, name);
  nxgraph.add_edge(y, name);
}

}  // namespace kestrova_qnf
