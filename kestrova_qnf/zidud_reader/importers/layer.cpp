// The layer family's importer list and the steps its importers share.
#include "kestrova_qnf/zidud_reader/importers/layer.hpp"

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::zidud_reader {

// Joins the per-group importer lists into one table and gives the importers small lookups over
// node attributes, the reader's weights and graph records. A weights lookup takes two steps:
// weights_entry finds a node's map by name, then weight_role picks one array out of it.
ImporterTable layer_importers() {
  ImporterTable out;
  for (auto&& part : {elementwise_layer_importers(), weighted_layer_importers(), gru_layer_importers(), window_layer_importers(), matmul_layer_importers(), detection_layer_importers()}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

IntList attr_ints(const zidud_ir::NodeDef& dnn_node, std::string_view key) {
  const auto& values = get_attr(dnn_node, key).list().i();
  return IntList(values.begin(), values.end());
}

// The result refers into reader.weights and copies nothing, so it holds only while that entry
// stays in place.
const std::map<std::string, NdArray>& weights_entry(const ZIdudImporter& reader, const std::string& node) {
  auto it = reader.weights.find(node);
  if (it == reader.weights.end()) throw KeyError(node);
  return it->second;
}

const NdArray& weight_role(const std::map<std::string, NdArray>& entry, const std::string& role) {
  auto it = entry.find(role);
  if (it == entry.end()) throw KeyError(role);
  return it->second;
}

IntList output_shape_of(const Record& record) { return record.at("output_shape").to_int_list(); }

}  // namespace kestrova_qnf::zidud_reader
