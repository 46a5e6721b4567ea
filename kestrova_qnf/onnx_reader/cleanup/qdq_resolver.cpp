// TODO(onnx-cleanup): not built yet.
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

void ONNXImporter::qdq_resolver() {}

}  // namespace kestrova_qnf
