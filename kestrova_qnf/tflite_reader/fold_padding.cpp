// A pad whose only consumer is a conv becomes part of that conv's own head and tail padding.
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf {

namespace {

// Whether folding keeps the result: the conv pads with zeros along height and width only,
// so only a zero-valued pad of those two axes of a 4-D input can move into it.
bool foldable(const Record& pad, const IntList& head, const IntList& tail, const Record& conv) {
  if (head.size() != 4 || tail.size() != 4) return false;
  if (head[0] != 0 || head[3] != 0 || tail[0] != 0 || tail[3] != 0) return false;
  if (const Value* value = pad.get("value")) {
    if (!value->is_number() && !value->is_bool()) return false;
    if (value->to_double() != 0.0) return false;
  }
  return conv.at("head").to_int_list().size() == 4 && conv.at("tail").to_int_list().size() == 4;
}

}  // namespace

void TFLiteImporter::fold_padding() {
  std::vector<std::string> remove_nodes;
  for (auto& [name, rec] : nxgraph.nodes_with_data()) {
    if (rec->at("op").as_text() != "pad") continue;
    if (nxgraph.out_degree(name) != 1) continue;
    const std::string consumer = nxgraph.successors(name).front();
    Record& conv = nxgraph.node(consumer);
    if (conv.at("op").as_text() != "conv") continue;
    // The pad must be the conv's data input, and a pad that is a model output stays a node.
    const Value* conv_input = conv.get("input");
    if (conv_input == nullptr || !conv_input->is_text() || conv_input->as_text() != name) continue;
    if (std::find(output_names.begin(), output_names.end(), name) != output_names.end()) continue;
    const IntList pad_head = rec->at("head").to_int_list();
    const IntList pad_tail = rec->at("tail").to_int_list();
    const std::string padded = rec->at("input").as_text();
    if (!foldable(*rec, pad_head, pad_tail, conv)) continue;

    IntList head = conv.at("head").to_int_list();
    IntList tail = conv.at("tail").to_int_list();
    for (std::size_t i = 0; i < pad_head.size(); ++i) {
      head[i] += pad_head[i];
      tail[i] += pad_tail[i];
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
