// A pad whose only consumer is a conv becomes part of that conv's own head and tail padding,
// when that keeps the numbers (pad_folding::folds_into_conv): the conv pads with zeros along
// height and width only. Pools and transpose convs never take a pad in.
// Precondition: the pad's only consumer is a conv reading it as its input, the pad adds zeros
// (a real zero, on the pad's input grid) along height and width only, and it is no model output.
#include "kestrova_qnf/conversion_rules/pad_folding.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

void TFLiteImporter::fold_padding() {
  std::vector<std::string> remove_nodes;
  for (auto& [name, rec] : nxgraph.nodes_with_data()) {
    if (model_graph::op_of(*rec) != "pad") continue;
    if (nxgraph.out_degree(name) != 1) continue;
    const std::string consumer = nxgraph.successors(name).front();
    Record& conv = nxgraph.node(consumer);
    if (!pad_folding::folds_into_conv(name, *rec, conv)) continue;
    // A pad that is a model output stays a node.
    if (std::find(output_names.begin(), output_names.end(), name) != output_names.end()) continue;
    pad_folding::fold_into_conv(nxgraph, name, consumer, 1, 1);  // NHWC
    remove_nodes.push_back(name);
  }
  nxgraph.remove_nodes_from(remove_nodes);
}

}  // namespace kestrova_qnf
