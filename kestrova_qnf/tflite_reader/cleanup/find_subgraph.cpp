// Cuts the imported graph to the requested inputs and outputs.
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf {

void TFLiteImporter::find_subgraph() {
  bool complete = true;
  for (const auto* names : {&trim_input_names, &trim_output_names}) {
    for (const auto& n : *names) {
      if (!nxgraph.has_node(n)) {
        complete = false;
        break;
      }
    }
  }
  if (!complete) {
    print_line(
        "WARNING: Cannot find all provided subgraph input                 and output names in "
        "the graph, using full graph.");
    return;
  }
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
