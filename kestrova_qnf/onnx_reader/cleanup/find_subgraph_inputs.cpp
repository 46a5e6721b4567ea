// Finishes the input side of a requested subgraph. Every requested name must be a node of
// the finished graph, else a ValueError naming each that the import folded away; the
// requested inputs become the model's inputs. Each model input that is not yet an
// "external" node becomes one (it keeps only what describes its tensor and loses its producers, which pruning then
// drops when nothing else needs them), also without a request. A model input that the
// outputs still read past the cut stays on the input list behind the requested ones.
#include <string>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/conversion_rules/subgraph_request.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/fold_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

void ONNXImporter::find_subgraph_inputs() {
  refuse_requested_names_lost(nxgraph, trim_input_names, trim_output_names);

  const std::vector<std::string> model_inputs = input_names;
  if (!trim_input_names.empty()) input_names = trim_input_names;
  for (const auto& name : input_names) {
    // Only a name that no step left as a node (a model input nothing reads) has nothing to cut.
    if (!nxgraph.has_node(name)) continue;
    if (model_graph::op_of(nxgraph.node(name)) == "external") continue;
    turn_into_source(nxgraph, name, "external", model_input_keys());
  }
  if (trim_input_names.empty()) return;
  // A model input that the outputs still read past the cut (a skip connection across it)
  // stays an input of the model, after the requested ones.
  const std::unordered_set<std::string> needed = nodes_reaching(nxgraph, output_names);
  std::unordered_set<std::string> listed(input_names.begin(), input_names.end());
  for (const auto& name : model_inputs) {
    if (nxgraph.has_node(name) && needed.count(name) != 0 && listed.insert(name).second) {
      input_names.push_back(name);
    }
  }
}

}  // namespace kestrova_qnf
