#pragma once
// How a TFLite importer evaluates its operator at import when its operands are constants.
//
// - Only when every operand carries np_tensor.
// - Quantised integer operands are not combined: their stored values are not the values
//   they stand for. The importer prints "Calculation not implemented for %s" instead, and
//   the node stays an operation.
// - The operator's fused activation is part of the value, since the constant that the node
//   becomes keeps none.
// - The result is stored in the node's element type.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf::tflite_reader {

// True for a constant whose stored integers stand for other values: an integer np_tensor
// with a non-empty quant_scale and a zero_point.
bool holds_quantized_integers(const Record& node);

// A computed constant in the node's element type (unchanged when it already has it, or
// when the element type is not numeric).
NdArray stored_as(const NdArray& value, DType datatype);

// A fused activation ("linear", "relu", "relu6", "tanh") applied to a computed constant.
NdArray apply_activation(const NdArray& value, const std::string& activation);

// The folded value of an operator whose operands are `operands`, under the rules above:
// compute() in `datatype`, or nothing (after the not-implemented line for quantised
// operands).
template <class Compute>
std::optional<NdArray> folded_value(const TFLiteImporter& reader,
                                    const tflite_schema::Operator& op, DType datatype,
                                    std::span<const Record* const> operands, Compute&& compute) {
  for (const Record* operand : operands) {
    if (!TFLiteImporter::is_constant(*operand)) return std::nullopt;
  }
  for (const Record* operand : operands) {
    if (holds_quantized_integers(*operand)) {
      reader.report_not_implemented(op);
      return std::nullopt;
    }
  }
  return stored_as(compute(), datatype);
}

template <class Compute>
std::optional<NdArray> folded_value(const TFLiteImporter& reader,
                                    const tflite_schema::Operator& op, DType datatype,
                                    std::initializer_list<const Record*> operands,
                                    Compute&& compute) {
  return folded_value(reader, op, datatype,
                      std::span<const Record* const>(operands.begin(), operands.size()),
                      std::forward<Compute>(compute));
}

}  // namespace kestrova_qnf::tflite_reader
