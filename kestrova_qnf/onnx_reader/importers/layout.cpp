// Constant-producing, shape and layout operators: Constant, Shape, Reshape, Transpose, ...
#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf::onnx_reader {

ImporterTable layout_importers() { return {}; }

}  // namespace kestrova_qnf::onnx_reader
