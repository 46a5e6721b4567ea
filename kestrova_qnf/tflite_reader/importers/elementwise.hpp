#pragma once
// The TFLite element-wise operator importers: their family tables and the steps they share
// beyond the importer template.

#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_qnf/tflite_reader/importers/fold_rules.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf::tflite_reader {

// The element-wise families, each in its own file; elementwise_importers() joins them.
ImporterTable unary_importers();         // elementwise_unary.cpp: math and activations, CAST
ImporterTable arithmetic_importers();    // elementwise_binary.cpp: ADD, SUB, MUL, DIV, PRELU
ImporterTable activation_importers();    // elementwise_activation.cpp: SOFTMAX, LEAKY_RELU,
                                         // HARD_SWISH
ImporterTable quantization_importers();  // elementwise_quantize.cpp: QUANTIZE, DEQUANTIZE

namespace elementwise {

// The table of a family whose members share one procedure: each member's builtin name with
// an importer that calls import_member(reader, op, member).
template <const auto& members, auto import_member>
ImporterTable family_table() {
  const auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return ImporterTable{
        {members[I].builtin, [](TFLiteImporter& reader, const tflite_schema::Operator& op) {
           import_member(reader, op, members[I]);
         }}...};
  };
  return table(std::make_index_sequence<std::size(members)>());
}

// An operand: the node that holds input k, and that node's live record.
struct Operand {
  std::string name;
  Record* node = nullptr;
};
// Input k's node name, then its record (KeyError when either is missing).
Operand operand(TFLiteImporter& reader, const tflite_schema::Operator& op, std::size_t k);

// What every one-operand importer reads first: output tensor 0, operand 0 and the output
// tensor's element type. The result has the operand's rank in the model: a scalar constant
// (held as [1]) is read through a copy of rank 0 (TFLiteImporter::operand_at_model_rank).
struct OneOperand {
  OutputTensor out;
  Operand x;
  DType datatype;
};
OneOperand read_one_operand(TFLiteImporter& reader, const tflite_schema::Operator& op);

// A node record in the order the element-wise importers set their keys:
// op, x, <own keys>, datatype, <keys after datatype>, output_shape.
Record node_keys(std::string_view op, const std::string& x, const Record& own, DType datatype,
                 const Record& after_datatype, Value output_shape);

// A node's output_shape (KeyError when it has none).
using model_graph::output_shape_of;

// Helper nodes that an importer spells its operator out with (named through
// TFLiteImporter::unique_name): a one-value constant of `datatype`, of shape [1] (of rank 0
// under `rank_zero`, beside an operand of rank 0, whose result it must not widen to [1]),
// and an operation on `operands` (x, then y) of `shape` and `datatype`, with its edges.
void add_scalar_constant(TFLiteImporter& reader, const std::string& name, DType datatype,
                         double value, bool rank_zero = false);
void add_helper_operation(TFLiteImporter& reader, const std::string& name, std::string_view op,
                          const std::vector<std::string>& operands, const Value& shape,
                          DType datatype);

// The constant step of an importer that computes its operator (fold_rules.hpp), after its
// node is added: `node` gets np_tensor = compute(values) when the rules allow it.
template <class Compute>
void fold_constants(const TFLiteImporter& reader, const tflite_schema::Operator& op, const OutputTensor& out,
                    Record& node, std::initializer_list<const Record*> operands, const FoldRule& rule,
                    Compute&& compute) {
  if (auto value = folded_value(reader, op, out, operands, rule, std::forward<Compute>(compute))) {
    value->store_on(node);
  }
}

}  // namespace elementwise
}  // namespace kestrova_qnf::tflite_reader
