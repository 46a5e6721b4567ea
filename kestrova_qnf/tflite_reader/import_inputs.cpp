// The model's inputs become "external" nodes. Cut to requested inputs, only a model input
// that the outputs may still read past the cut (a skip connection across it, or a SHAPE of it)
// is imported, listed behind the requested ones; one that no tensor they need is computed
// from is left out with the cut. The finished graph decides which of them stay
// (inputs_past_cut in clean_graph): a SHAPE computed at import reads none of its operand.
#include <unordered_set>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

void TFLiteImporter::import_inputs() {
  const auto* inputs = tflite_graph->inputs();
  if (inputs == nullptr) return;
  std::unordered_set<std::string> listed(input_names.begin(), input_names.end());
  const std::unordered_set<std::string> needed =
      trim_input_names.empty() ? std::unordered_set<std::string>{} : nodes_reaching(import_nxgraph, output_names);
  for (const std::int32_t index : *inputs) {
    const std::string& name = tensor_name(index);
    if (!import_nxgraph.has_node(name)) continue;  // trimmed away
    if (!listed.count(name) && !needed.count(name)) continue;  // not read past the cut
    const tflite_schema::Tensor& t = tensor(index);
    nxgraph.add_node(name, Record{{"op", "external"},
                                  {"datatype", datatype_of(t)},
                                  {"output_shape", stored_shape(t)}});
    map_tensor(index, name);
    copy_quantization(t, name);
    if (listed.insert(name).second) input_names.push_back(name);
  }
}

}  // namespace kestrova_qnf
