#pragma once
// How a TFLite importer computes its operator at import when its operands are constants: the
// one procedure (folded_value) through which every importer that can compute its operator
// does so, so that a tensor the model computes from constants alone (a convolution's filter
// among them) is a constant of the converted graph.
//
// - Only when every operand carries np_tensor.
// - Operands that hold quantised integers (stored integers that stand for real values on a
//   grid) are read as the operator reads them (Quantised):
//     moved        the operator moves the stored integers as they are (a reshape, transpose,
//                  slice, split, pack, pad, max pool, nearest-neighbour resize): they keep
//                  their grid, the result's own or, where it has none, theirs (one grid of one
//                  scale that every operand stores on; otherwise the operator is not
//                  computed, as below);
//     converted    it converts the stored values to its type (CAST): the result has no grid;
//     requantised  it moves them where every operand stores on the result's grid, and
//                  otherwise stores the real values they stand for on the result's grid
//                  (CONCATENATION);
//     computed     it computes on the real values they stand for (arithmetic, activations,
//                  QUANTIZE, MEAN, average pool, bilinear resize, ...).
//   Read as real values, each quantised operand is taken on its grid, and the result, where
//   its element type is an integer type on a grid (the output tensor's), is stored on that
//   grid (rounded half away from zero as TFLite rounds, and clamped to the type's range). An
//   integer result without a grid holds no real values: where quantised operands would have
//   to be read as real values for it, the operator is not computed; the importer prints
//   "Calculation not implemented for %s" instead, and the node stays an operation.
// - Operands and results without a grid are computed as stored (integer arithmetic stays
//   integer arithmetic).
// - The operator's fused activation is part of the value, since the constant that the node
//   becomes keeps none; quantised operands of a moving operator with a fused activation are
//   read as real values, so that the activation clamps real values.
// - The result is stored in the node's element type; values an operator moves as stored keep
//   their own.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

// The real values (float64) that `stored` stands for on the grid of `grid` (its quant_scale,
// zero_point and quant_axis): (q - zero point) * scale, one scale and zero point for the whole
// tensor or one per entry of the grid's axis. A grid that does not fit the array (vectors of
// another length than the axis' extent, an axis outside the array) is a ValueError naming
// `what` ("'w'", "an operand of 'y'").
NdArray real_values(const NdArray& stored, const Record& grid, const std::string& what);

// What the operator's result is: its node's name, element type and grid (quant_scale,
// zero_point and quant_axis; empty without one), those of the output tensor.
struct FoldResult {
  std::string name;
  DType datatype;
  Record grid;
};
FoldResult fold_result(const TFLiteImporter& reader, const OutputTensor& out);

enum class Quantised { moved, converted, requantised, computed };

// The operands' values, in operand order.
using Values = std::vector<NdArray>;

struct FoldRule {
  Quantised quantised = Quantised::computed;
  std::string activation = "linear";
};

// The operands' values as the rule reads them, whether they are real values, and the grid of
// stored integers moved into a result without one; nothing where an operand is no constant,
// or where the rule does not compute the form (after the not-implemented line).
struct FoldInputs {
  Values values;
  bool real = false;
  Record moved_grid;
};
std::optional<FoldInputs> fold_inputs(const TFLiteImporter& reader, const tflite_schema::Operator& op,
                                      const FoldResult& result, std::span<const Record* const> operands,
                                      const FoldRule& rule);
// A computed value and the grid its node takes besides the output tensor's (that of stored
// integers moved into a result without one).
struct Folded {
  NdArray value;
  Record grid;
  // Sets np_tensor, and that grid, on the node.
  void store_on(Record& node) const;
};
// The value the node stores: `computed` (from `in`) with the fused activation, stored in the
// result's element type, on its grid where the operands were read as real values.
Folded fold_output(const NdArray& computed, const FoldResult& result, const FoldInputs& in, const FoldRule& rule);

// The folded value of operator `op` whose result is `result` and whose operands are
// `operands`, under the rules above: compute(values), the operands' values as the rule reads
// them, or nothing.
template <class Compute>
std::optional<Folded> folded_value(const TFLiteImporter& reader, const tflite_schema::Operator& op,
                                   const FoldResult& result, std::span<const Record* const> operands,
                                   const FoldRule& rule, Compute&& compute) {
  const std::optional<FoldInputs> in = fold_inputs(reader, op, result, operands, rule);
  if (!in) return std::nullopt;
  return fold_output(compute(std::as_const(in->values)), result, *in, rule);
}

// The same for the result of output tensor `out` (fold_result, read only for operands that
// are all constants).
template <class Compute>
std::optional<Folded> folded_value(const TFLiteImporter& reader, const tflite_schema::Operator& op,
                                   const OutputTensor& out, std::span<const Record* const> operands,
                                   const FoldRule& rule, Compute&& compute) {
  for (const Record* operand : operands) {
    if (!TFLiteImporter::is_constant(*operand)) return std::nullopt;
  }
  return folded_value(reader, op, fold_result(reader, out), operands, rule, std::forward<Compute>(compute));
}

template <class Compute>
std::optional<Folded> folded_value(const TFLiteImporter& reader, const tflite_schema::Operator& op,
                                   const OutputTensor& out, std::initializer_list<const Record*> operands,
                                   const FoldRule& rule, Compute&& compute) {
  return folded_value(reader, op, out, std::span<const Record* const>(operands.begin(), operands.size()), rule,
                      std::forward<Compute>(compute));
}

}  // namespace kestrova_qnf::tflite_reader
