// Cuts the imported graph to the requested inputs and outputs; a requested name that the
// import folded away is refused by name.
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/conversion_rules/subgraph_request.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

void TFLiteImporter::find_subgraph() {
  refuse_requested_names_lost(nxgraph, trim_input_names, trim_output_names);
  if (!trim_input_names.empty()) input_names = trim_input_names;
  for (const auto& name : input_names) {
    // A model input that pruning already removed has nothing left to cut.
    if (!nxgraph.has_node(name)) continue;
    if (model_graph::op_of(nxgraph.node(name)) == "external") continue;
    turn_into_source(nxgraph, name, "external", model_input_keys());
  }
  if (!trim_output_names.empty()) output_names = trim_output_names;
}

}  // namespace kestrova_qnf
