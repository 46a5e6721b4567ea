// Quantised operators: quantize and dequantize, the QLinear operators, QGemm.
#include "kestrova_qnf/onnx_reader/importers/quantized.hpp"

#include "kestrova_qnf/onnx_reader/importers/layout.hpp"

namespace kestrova_qnf::onnx_reader {

ImporterTable quantized_importers() {
  return {
      {"QuantizeLinear", &import_QuantizeLinear},
      {"DequantizeLinear", &import_DequantizeLinear},
      {"QLinearAdd", &import_qlinear_elementwise},
      {"QLinearMul", &import_qlinear_elementwise},
      {"QLinearLeakyRelu", &import_qlinear_elementwise},
      {"QLinearSigmoid", &import_qlinear_elementwise},
      {"QLinearConv", &import_QLinearConv},
      {"QLinearAveragePool", &import_QLinearAveragePool},
      {"QLinearGlobalAveragePool", &import_QLinearGlobalAveragePool},
      {"QLinearConcat", &import_QLinearConcat},
      {"QLinearMatMul", &import_QLinearMatMul},
      {"QGemm", &import_QGemm},
  };
}

}  // namespace kestrova_qnf::onnx_reader
