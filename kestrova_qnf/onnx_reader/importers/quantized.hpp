#pragma once
// Importers of the quantised operators: quantize and dequantize, the QLinear operators and
// QGemm. (QLinearConcat shares Concat's routine, in layout.hpp.)

#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf::onnx_reader {

void import_QuantizeLinear(ONNXImporter& reader, const onnx::NodeProto& node);
void import_DequantizeLinear(ONNXImporter& reader, const onnx::NodeProto& node);

// QLinearAdd, QLinearMul, QLinearLeakyRelu and QLinearSigmoid, told apart by op type.
void import_qlinear_elementwise(ONNXImporter& reader, const onnx::NodeProto& node);

void import_QLinearConv(ONNXImporter& reader, const onnx::NodeProto& node);
void import_QLinearAveragePool(ONNXImporter& reader, const onnx::NodeProto& node);
void import_QLinearGlobalAveragePool(ONNXImporter& reader, const onnx::NodeProto& node);

void import_QLinearMatMul(ONNXImporter& reader, const onnx::NodeProto& node);
void import_QGemm(ONNXImporter& reader, const onnx::NodeProto& node);

}  // namespace kestrova_qnf::onnx_reader
