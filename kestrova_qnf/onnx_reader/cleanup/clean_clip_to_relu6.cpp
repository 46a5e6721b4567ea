// TODO(onnx-cleanup): not built yet.
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

void ONNXImporter::clean_clip_to_relu6() {}

}  // namespace kestrova_qnf
