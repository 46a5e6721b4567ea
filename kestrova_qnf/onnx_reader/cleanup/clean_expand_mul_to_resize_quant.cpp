// TODO(onnx-cleanup): not built yet.
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

void ONNXImporter::clean_expand_mul_to_resize_quant() {}

}  // namespace kestrova_qnf
