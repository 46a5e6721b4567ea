// The one table from IR operator name to importer.
#include <algorithm>
#include <string>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/zidud_reader/importer_template.hpp"

namespace kestrova_qnf::zidud_reader {

const std::vector<std::string_view>& zidud_operator_names() {
  // clang-format off
  static const std::vector<std::string_view> names = {
      // identities, constants and inputs
      "Identity", "IdentityN", "NoOp", "Const", "DataInput",
      // layers and element-wise operators
      "Abs", "Add", "AddN", "AddV2", "BiasAdd", "Cos", "Div", "Elu", "Exp", "Conv",
      "FullyConnected", "BatchNorm", "CudnnRNN", "Leaky_relu", "Log", "Log_softmax", "MatMul",
      "Max", "MaxPoolWithArgmax", "Mean", "Min", "Mul", "Neg", "Pool", "Pow", "Prod", "RealDiv",
      "Relu", "Rsqrt", "Sigmoid", "Sin", "Softmax", "Sqrt", "Square", "Sub", "Sum", "Tanh",
      "TFLite_Detection_PostProcess",
      // tensor shapes
      "Concat", "Dropout", "ExpandDims", "Fill", "Flatten", "Pack", "Pad", "Reshape", "Shape",
      "Slice", "Split", "Squeeze", "StridedSlice", "Transpose", "Unpack"};
  // clang-format on
  return names;
}

const std::unordered_map<std::string_view, Importer>& importer_table() {
  static const std::unordered_map<std::string_view, Importer> table = [] {
    const auto& names = zidud_operator_names();
    std::unordered_map<std::string_view, Importer> out;
    for (const auto& list : {core_importers(), layer_importers(), shape_importers()}) {
      for (const auto& [name, importer] : list) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
          throw AssertionFailure("ZIdud importer registered under '" + std::string(name) +
                                 "', which is no operator the reader imports");
        }
        if (importer == nullptr || !out.emplace(name, importer).second) {
          throw AssertionFailure("ZIdud importer for '" + std::string(name) +
                                 "' is registered twice or empty");
        }
      }
    }
    return out;
  }();
  return table;
}

}  // namespace kestrova_qnf::zidud_reader
