// Constant conv and transpose_conv filters take the graph's filter layout: (output channels,
// height, width, input channels) becomes (height, width, input channels, output channels).
#include <unordered_set>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf {

void TFLiteImporter::clean_filters() {
  static const std::vector<std::int64_t> perm = {1, 2, 3, 0};
  std::unordered_set<std::string> handled;
  for (auto& [name, rec] : nxgraph.nodes_with_data()) {
    const std::string& op = rec->at("op").as_text();
    if (op != "conv" && op != "transpose_conv") continue;
    const std::string filter_name = rec->at("filter").as_text();
    Record& filter = nxgraph.node(filter_name);
    if (filter.at("op").as_text() != "constant") {
      print_line("WARNING: The filter for node " + name +
                 " is not a                     constant, so we cannot guarantee the correct"
                 "                     filter shape. Additional op calculations may"
                 "                     be needed.");
      continue;
    }
    if (!handled.insert(filter_name).second) continue;
    // Laid out when written: a large model's weights go from the file to the output once.
    const NdArray laid_out = deferred_transpose(filter.at("np_tensor").as_array(), perm);
    filter.set("np_tensor", laid_out);
    filter.set("output_shape", IntList(laid_out.shape()));
    if (const Value* axis = filter.get("quant_axis")) {
      const std::int64_t a = axis->to_int();
      const auto pos = std::find(perm.begin(), perm.end(), a);
      if (pos == perm.end()) throw ValueError(std::to_string(a) + " is not in list");
      filter.set("quant_axis", static_cast<std::int64_t>(pos - perm.begin()));
    }
  }
}

}  // namespace kestrova_qnf
