// Cuts the imported graph to the requested inputs and outputs.
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf {

// Both request lists are checked before anything is changed, so one unknown name leaves the graph
// and the name lists as they were, apart from the printed warning.
void TFLiteImporter::find_subgraph() {
  // What a cut node keeps: its type, shape and grid still describe the value its consumers read,
  // while operands and attributes go.
  static const std::vector<std::string_view> keep_params = {
      "op", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis", "format"};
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
    Record& rec = nxgraph.node(name);
    if (rec.at("op").as_text() == "external") continue;
    rec.set("op", "external");
    for (const auto& key : rec.keys()) {
      if (std::find(keep_params.begin(), keep_params.end(), key) == keep_params.end()) {
        rec.erase(key);
      }
    }
    // Only incoming edges go. Consumers stay attached, and the former producers remain in the
    // graph as nodes.
    nxgraph.remove_edges_from(nxgraph.in_edges(name));
  }
  if (!trim_output_names.empty()) output_names = trim_output_names;
}

}  // namespace kestrova_qnf
