// Constant-producing, shape and layout operators: Constant, Shape, Reshape, Transpose, ...
#include "kestrova_qnf/onnx_reader/importers/layout.hpp"

namespace kestrova_qnf::onnx_reader {

ImporterTable layout_importers() {
  return {
      {"Constant", &import_Constant},   {"ConstantOfShape", &import_ConstantOfShape},
      {"Shape", &import_Shape},         {"Identity", &import_Identity},
      {"Reshape", &import_Reshape},     {"Flatten", &import_Flatten},
      {"Squeeze", &import_Squeeze},     {"Unsqueeze", &import_Unsqueeze},
      {"Transpose", &import_Transpose}, {"Slice", &import_Slice},
      {"Split", &import_Split},         {"Gather", &import_Gather},
      {"Concat", &import_Concat},
  };
}

}  // namespace kestrova_qnf::onnx_reader
