// Nodes whose importer computed their value become "constant" nodes.
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

void TFLiteImporter::modify_to_constants() {
  for (auto& [name, rec] : nxgraph.nodes_with_data()) {
    if (model_graph::op_of(*rec) == "constant") continue;
    if (!rec->contains("np_tensor")) continue;
    turn_into_source(nxgraph, name, "constant", constant_keys());
  }
}

}  // namespace kestrova_qnf
