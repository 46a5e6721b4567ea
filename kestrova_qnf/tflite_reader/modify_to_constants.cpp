// Nodes whose importer computed their value become "constant" nodes.
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf {

void TFLiteImporter::modify_to_constants() {
  static const std::vector<std::string_view> kept = {"op",           "datatype",    "np_tensor",
                                                     "output_shape", "quant_scale", "zero_point",
                                                     "quant_axis",   "format"};
  for (auto& [name, rec] : nxgraph.nodes_with_data()) {
    if (rec->at("op").as_text() == "constant") continue;
    if (!rec->contains("np_tensor")) continue;
    rec->set("op", "constant");
    for (const auto& key : rec->keys()) {
      if (std::find(kept.begin(), kept.end(), key) == kept.end()) rec->erase(key);
    }
    nxgraph.remove_edges_from(nxgraph.in_edges(name));
  }
}

}  // namespace kestrova_qnf
