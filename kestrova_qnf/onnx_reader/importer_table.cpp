// The one table from ONNX op type to importer.
#include <algorithm>
#include <string>

#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf::onnx_reader {

const std::vector<std::string_view>& onnx_op_types() {
  // clang-format off
  static const std::vector<std::string_view> names = {
      "Add", "AveragePool", "BatchNormalization", "Cast", "Clip", "Concat", "Constant",
      "ConstantOfShape", "Conv", "ConvTranspose", "DequantizeLinear", "Div", "Exp", "Pow",
      "Expand", "Flatten", "Gather", "Gemm", "GlobalAveragePool", "GlobalMaxPool", "GRU",
      "Identity", "Log",
      "LeakyRelu", "MatMul", "MaxPool", "Mod", "Mul", "Pad", "QGemm", "QLinearAdd",
      "QLinearAveragePool", "QLinearGlobalAveragePool", "QLinearConcat", "QLinearConv",
      "QLinearLeakyRelu", "QLinearMatMul", "QLinearMul", "QLinearSigmoid", "QuantizeLinear",
      "ReduceMean", "Relu", "Reshape", "Resize", "Shape", "Sigmoid", "Slice", "Softmax", "Split",
      "Squeeze", "Sub", "Tanh", "TFL_HARD_SWISH", "Transpose", "Unsqueeze"};
  // clang-format on
  return names;
}

const std::unordered_map<std::string_view, Importer>& importer_table() {
  static const std::unordered_map<std::string_view, Importer> table = [] {
    const auto& known = onnx_op_types();
    std::unordered_map<std::string_view, Importer> out;
    for (const auto& list : {elementwise_importers(), compute_importers(), quantized_importers(),
                             layout_importers()}) {
      for (const auto& [op_type, importer] : list) {
        if (std::find(known.begin(), known.end(), op_type) == known.end()) {
          throw AssertionFailure("ONNX importer registered under '" + std::string(op_type) +
                                 "', which is none of the reader's op types");
        }
        if (importer == nullptr || !out.emplace(op_type, importer).second) {
          throw AssertionFailure("ONNX importer for '" + std::string(op_type) +
                                 "' is registered twice or empty");
        }
      }
    }
    return out;
  }();
  return table;
}

}  // namespace kestrova_qnf::onnx_reader
