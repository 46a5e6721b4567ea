// The one table from ONNX op type to importer.
#include <algorithm>
#include <string>

#include "kestrova_qnf/core/table_join.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

// One list per operator family, one row per op type; operators that share every step are rows
// of one routine.
ImporterTable elementwise_importers() {
  // Starts from the rows of the forwarded operators and appends the operators that have a routine
  // outside that list. The order of rows has no effect on lookup, because the joined table is
  // hashed. An op type that is already among the forwarded rows must not be added again below,
  // since the join rejects a repeat.
  ImporterTable table = elementwise_forwarded_importers();  // Add, Sub, ..., Tanh
  table.insert(table.end(), {
                                {"LeakyRelu", &import_LeakyRelu},
                                {"Softmax", &import_Softmax},
                                {"Clip", &import_Clip},
                                {"TFL_HARD_SWISH", &import_TFL_HARD_SWISH},
                                {"Cast", &import_Cast},
                                {"Mod", &import_Mod},
                            });
  return table;
}

ImporterTable reduction_and_normalization_importers() {
  return {
      {"ReduceMean", &import_ReduceMean},
      {"BatchNormalization", &import_BatchNormalization},
  };
}

ImporterTable spatial_importers() {
  // An importer receives the reader and the node but not its row, so a shared routine such as
  // import_pool has to take the difference between AveragePool and MaxPool from the node itself.
  return {
      {"Conv", &import_Conv},
      {"ConvTranspose", &import_ConvTranspose},
      {"AveragePool", &import_pool},
      {"MaxPool", &import_pool},
      {"GlobalAveragePool", &import_global_pool},
      {"GlobalMaxPool", &import_global_pool},
      {"Pad", &import_Pad},
      {"Resize", &import_Resize},
  };
}

ImporterTable dense_and_recurrent_importers() {
  return {
      {"Gemm", &import_Gemm},
      {"MatMul", &import_MatMul},
      {"GRU", &import_GRU},
  };
}

ImporterTable shape_importers() {
  return {
      {"Constant", &import_Constant},
      {"ConstantOfShape", &import_ConstantOfShape},
      {"Shape", &import_Shape},
      {"Identity", &import_Identity},
      {"Reshape", &import_Reshape},
      {"Flatten", &import_Flatten},
      {"Squeeze", &import_Squeeze},
      {"Unsqueeze", &import_Unsqueeze},
      {"Expand", &import_Expand},
      {"Transpose", &import_Transpose},
      {"Slice", &import_Slice},
      {"Split", &import_Split},
      {"Gather", &import_Gather},
      {"Concat", &import_Concat},
  };
}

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

}  // namespace

const std::unordered_map<std::string_view, Importer>& importer_table() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The keys are views, not copies: the characters behind a row's op type must live as
  // long, as the string literals in this file do. If the join throws, the static stays
  // uninitialised and the next call builds it again.
  static const std::unordered_map<std::string_view, Importer> table =
      join_tables<Importer>(
          {elementwise_importers(), reduction_and_normalization_importers(), spatial_importers(),
           dense_and_recurrent_importers(), shape_importers(), quantized_importers()},
          "ONNX importer");
  return table;
}

const std::vector<std::string_view>& onnx_op_types() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [op_type, importer] : importer_table()) out.push_back(op_type);
    // A hash map has no defined order, hence the sort for a repeatable list. It compares character
    // codes, so capitals precede small letters: GRU comes before Gather, and QGemm before
    // QLinearAdd.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

}  // namespace kestrova_qnf::onnx_reader
