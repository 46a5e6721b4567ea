// TODO(onnx-cleanup): not built yet.
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

void ONNXImporter::back_propagate_format() {}

}  // namespace kestrova_qnf
