// Finishes the input side of a requested subgraph. Every requested name must be a node of
// the finished graph, else a ValueError naming each that the import folded away; the
// requested inputs become the model's inputs. Each model input that is not yet an
// "external" node becomes one (it keeps only what describes its tensor and loses its producers, which pruning then
// drops when nothing else needs them), also without a request. A model input that the
// outputs still read past the cut stays on the input list behind the requested ones
// (inputs_past_cut, the rule the TFLite reader follows too).
#include <string>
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
  // A model input that the outputs still read past the cut (a skip connection across it)
  // stays an input of the model, after the requested ones; one only a Shape read goes.
  input_names = inputs_past_cut(nxgraph, trim_input_names, model_inputs, output_names);
}

}  // namespace kestrova_qnf
