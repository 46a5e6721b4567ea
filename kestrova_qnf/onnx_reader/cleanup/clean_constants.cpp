// Nodes whose value the importers (or the layout steps) already computed become plain
// constants: they keep their array, shape, layout and quantisation parameters, lose their
// operands, and their consumers keep reading them under the same name.
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/fold_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

void ONNXImporter::clean_constants() {
  for (auto& [name, node] : nxgraph.nodes_with_data()) {
    if (model_graph::op_of(*node) == "constant" || !node->contains("np_tensor")) continue;
    turn_into_source(nxgraph, name, "constant", constant_keys());
  }
}

}  // namespace kestrova_qnf
