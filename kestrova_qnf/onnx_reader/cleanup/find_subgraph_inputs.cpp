// TODO(onnx-cleanup): not built yet.
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

void ONNXImporter::find_subgraph_inputs() {}

}  // namespace kestrova_qnf
