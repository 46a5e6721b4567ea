// The one table from IR operator name to importer.
#include <algorithm>
#include <string>

#include "kestrova_qnf/core/table_join.hpp"
#include "kestrova_qnf/zidud_reader/importer_template.hpp"
#include "kestrova_qnf/zidud_reader/importers/layer_steps.hpp"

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
  static const auto table = join_tables<Importer>(
      {core_importers(), elementwise_layer_importers(), weighted_layer_importers(), gru_layer_importers(),
       window_layer_importers(), matmul_layer_importers(), detection_layer_importers(), shape_importers()},
      [](std::string_view name) {
        const auto& names = zidud_operator_names();
        return std::find(names.begin(), names.end(), name) != names.end();
      },
      "ZIdud importer", "no operator the reader imports");
  return table;
}

}  // namespace kestrova_qnf::zidud_reader
