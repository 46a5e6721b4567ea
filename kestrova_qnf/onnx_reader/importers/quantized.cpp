// Quantised operators: quantize and dequantize, the QLinear operators, QGemm.
#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf::onnx_reader {

ImporterTable quantized_importers() { return {}; }

}  // namespace kestrova_qnf::onnx_reader
