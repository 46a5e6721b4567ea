// The model's inputs become "external" nodes.
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

void TFLiteImporter::import_inputs() {
  const auto* inputs = tflite_graph->inputs();
  if (inputs == nullptr) return;
  for (const std::int32_t index : *inputs) {
    const std::string& name = tensor_name(index);
    if (!import_nxgraph.has_node(name)) continue;  // trimmed away
    const tflite_schema::Tensor& t = tensor(index);
    nxgraph.add_node(name, Record{{"op", "external"},
                                  {"datatype", datatype_of(t)},
                                  {"output_shape", stored_shape(t)}});
    map_tensor(index, name);
    copy_quantization(t, name);
  }
}

}  // namespace kestrova_qnf
