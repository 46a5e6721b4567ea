// A pad whose only consumer is a conv becomes part of that conv's own head and tail padding,
// when that keeps the numbers (pad_folding::folds_into_conv): the conv pads with zeros along
// height and width only. Pools and transpose convs never take a pad in.
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/pad_folding.hpp"
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf {

void TFLiteImporter::fold_padding() {
  std::vector<std::string> remove_nodes;
  for (auto& [name, rec] : nxgraph.nodes_with_data()) {
    if (rec->at("op").as_text() != "pad") continue;
    if (nxgraph.out_degree(name) != 1) continue;
    const std::string consumer = nxgraph.successors(name).front();
    Record& conv = nxgraph.node(consumer);
    if (!pad_folding::folds_into_conv(name, *rec, conv)) continue;
    // A pad that is a model output stays a node.
    if (std::find(output_names.begin(), output_names.end(), name) != output_names.end()) continue;
    const IntList pad_head = rec->at("head").to_int_list();
    const IntList pad_tail = rec->at("tail").to_int_list();
    const std::string padded = rec->at("input").as_text();

    IntList head = conv.at("head").to_int_list();
    IntList tail = conv.at("tail").to_int_list();
    for (std::size_t i = 0; i < pad_head.size(); ++i) {
      head[i] = checked_add(head[i], pad_head[i], "The folded padding");
      tail[i] = checked_add(tail[i], pad_tail[i], "The folded padding");
    }
    conv.set("head", std::move(head));
    conv.set("tail", std::move(tail));
    conv.set("input", padded);
    nxgraph.add_edge(padded, consumer);
    remove_nodes.push_back(name);
  }
  nxgraph.remove_nodes_from(remove_nodes);
}

}  // namespace kestrova_qnf
