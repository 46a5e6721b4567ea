// Constant conv and transpose_conv filters take the graph's filter layout: (output channels,
// height, width, input channels) becomes (height, width, input channels, output channels).
#include <cstring>
#include <memory>
#include <unordered_map>

#include "kestrova_qnf/core/buffers.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf {

namespace {
// How many constant payloads start at each address: a buffer that two tensors share must
// not be rewritten for one of them.
std::unordered_map<const void*, int> payload_users(Graph& graph) {
  std::unordered_map<const void*, int> users;
  for (auto& [name, rec] : graph.nodes_with_data()) {
    if (const Value* t = rec->get("np_tensor"); t && t->is_array()) ++users[t->as_array().raw_data()];
  }
  return users;
}
}  // namespace

void TFLiteImporter::clean_filters() {
  static const std::vector<std::int64_t> perm = {1, 2, 3, 0};
  std::vector<std::string> handled;
  const std::unordered_map<const void*, int> users = payload_users(nxgraph);
  std::shared_ptr<std::byte[]> scratch;  // unwritten until a filter is copied in
  std::size_t scratch_size = 0;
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
    if (std::find(handled.begin(), handled.end(), filter_name) != handled.end()) continue;
    const NdArray& stored = filter.at("np_tensor").as_array();
    NdArray laid_out;
    if (is_view_into_own_bytes(stored) && stored.ndim() == 4 &&
        users.at(stored.raw_data()) == 1) {
      // The filter's bytes belong to this reader's copy of the file and to no other
      // tensor: lay them out in place, so a large model's weights are not held twice.
      // One scratch buffer, as large as the largest filter so far, serves every filter.
      if (scratch_size < stored.nbytes()) {
        scratch_size = stored.nbytes();
        scratch = allocate_buffer(scratch_size);
      }
      std::memcpy(scratch.get(), stored.raw_data(), stored.nbytes());
      const NdArray source =
          NdArray::view(scratch, scratch.get(), stored.nbytes(), stored.dtype(), stored.shape());
      laid_out = stored.with_shape({stored.shape()[1], stored.shape()[2], stored.shape()[3],
                                    stored.shape()[0]});
      transpose_into(source, perm, laid_out);
    } else {
      laid_out = transpose(stored, perm);
    }
    filter.set("np_tensor", laid_out);
    filter.set("output_shape", IntList(laid_out.shape()));
    if (const Value* axis = filter.get("quant_axis")) {
      const std::int64_t a = axis->to_int();
      const auto pos = std::find(perm.begin(), perm.end(), a);
      if (pos == perm.end()) throw ValueError(std::to_string(a) + " is not in list");
      filter.set("quant_axis", static_cast<std::int64_t>(pos - perm.begin()));
    }
    handled.push_back(filter_name);
  }
}

}  // namespace kestrova_qnf
