#pragma once
// Importers of the TFLite shape and layout operators, and the helpers they share.
//
// Every importer reads and checks all of its inputs, and works out any constant result,
// before it adds its first node, so that an operator that fails leaves the graph and
// tensor_map as they were. Shape arithmetic on values read from the model is checked for
// overflow (ValueError) instead of wrapping.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/tflite_reader/importer_table.hpp"
#include "kestrova_qnf/tflite_reader/importers/fold_rules.hpp"

namespace kestrova_qnf::tflite_reader {

void import_RESHAPE(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_SQUEEZE(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_EXPAND_DIMS(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_TRANSPOSE(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_CONCATENATION(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_PACK(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_MEAN(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_SLICE(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_STRIDED_SLICE(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_SPLIT(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_SPLIT_V(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_UNPACK(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_SHAPE(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_FILL(TFLiteImporter& reader, const tflite_schema::Operator& op);

namespace shape_ops {

// Overflow-checked arithmetic on shape entries and indices read from a model.
std::int64_t add(std::int64_t a, std::int64_t b);
std::int64_t sub(std::int64_t a, std::int64_t b);
std::int64_t mul(std::int64_t a, std::int64_t b);

// A data operand: its node name, a copy of its output_shape and, when it is a constant, its
// np_tensor (shared); a scalar constant (held as [1]) with the rank 0 the model gives it, in
// its shape and value (the node itself stays [1]: the importers fold a constant operand).
struct DataInput {
  std::string name;
  IntList shape;
  std::optional<NdArray> value;
};
DataInput data_input(TFLiteImporter& reader, const tflite_schema::Operator& op,
                     std::size_t k = 0);

// The folded value (fold_rules.hpp) of an operator whose one operand is the data input `in`
// and whose result is output `out`: compute(value), the input's value as `rule` reads it, at
// the rank the model gives it; nothing when `in` is no constant.
template <class Compute>
std::optional<Folded> fold_data(const TFLiteImporter& reader, const tflite_schema::Operator& op,
                                 const OutputTensor& out, const DataInput& in, const FoldRule& rule,
                                 Compute&& compute) {
  if (!in.value) return std::nullopt;
  return folded_value(reader, op, out, {&reader.nxgraph.node(in.name)}, rule,
                      [&](const Values& v) { return compute(reshape(v[0], in.value->shape())); });
}
// The same for an operator that moves the input's stored values (a reshape, slice, split).
template <class Compute>
std::optional<Folded> fold_moved(const TFLiteImporter& reader, const tflite_schema::Operator& op,
                                  const OutputTensor& out, const DataInput& in, Compute&& compute) {
  return fold_data(reader, op, out, in, {.quantised = Quantised::moved}, std::forward<Compute>(compute));
}

// A node's output_shape (KeyError when it has none).
using model_graph::output_shape_of;
// The entries of a constant operand's np_tensor, flattened in row-major order and taken as
// integers (KeyError "np_tensor" when the operand is no constant).
IntList int_values(const TFLiteImporter& reader, const std::string& node);
// The entries of operand k, a constant that the operator reads as a list, taken as integers:
// an empty tensor, the format's form of an empty list, gives none
// (TFLiteImporter::constant_list).
IntList list_operand(const TFLiteImporter& reader, const tflite_schema::Operator& op, std::size_t k);
// The entry at index 0 of a constant operand's np_tensor (IndexError when it has none).
std::int64_t first_int(const TFLiteImporter& reader, const std::string& node);
// [0, 1, ..., rank - 1]
IntList all_axes(std::size_t rank);
// "[1, 2, 3]"
std::string shape_text(const IntList& shape);

// The axis `axis` that operator `op` reads (from its options or a constant operand) of its
// input `shape` (`of` says which: "the input", "the inputs"), from 0: a negative axis counts
// from the end. `extra` is 1 where the axis names a position in a result of one more
// dimension (a new axis). Outside [-(rank + extra), rank + extra) it is a ValueError naming the
// operator, `what` ("axis", "squeeze dimension"), the axis and the range.
std::int64_t operator_axis(const TFLiteImporter& reader, const tflite_schema::Operator& op, std::string_view what,
                           std::int64_t axis, const IntList& shape, std::string_view of = "the input",
                           std::int64_t extra = 0);

// Operand k, which must be a constant: its node name (ValueError `message` otherwise).
std::string constant_operand(TFLiteImporter& reader, const tflite_schema::Operator& op,
                             std::size_t k, const std::string& message);

// The keys of a "slice" node over every axis of its input, in their order; `strides` only
// when given.
Record slice_keys(const std::string& input, std::size_t rank, const IntList& begin,
                  const IntList& end, const std::optional<IntList>& strides, DType datatype,
                  const IntList& shape);

// add_output_node, then np_tensor (and the grid of moved integers) from `fold` when it holds one.
Record& add_folded_node(TFLiteImporter& reader, const OutputTensor& out, const Record& keys,
                        const std::vector<std::string>& operands,
                        const std::optional<Folded>& fold);
// A node that is not named after an output tensor: the node, its edges and the quantisation
// copy of `quantized_like` (no tensor_map entry).
void add_inner_node(TFLiteImporter& reader, const std::string& name, const Record& keys,
                    const std::vector<std::string>& operands,
                    const tflite_schema::Tensor& quantized_like);

// A "slice" with `slice` keys on `input`, named after the output with "_ks_slice" (the
// quantisation copy of the output tensor, no tensor_map entry), then a "reshape" of it to
// `shape` named after the output, which takes the output's tensor_map entry and `fold`.
void add_slice_and_reshape(TFLiteImporter& reader, const OutputTensor& out,
                           const std::string& input, const Record& slice, DType datatype,
                           const IntList& shape, const std::optional<Folded>& fold);

// One range per input axis, [begin, end) with step 1, cut out of a copy of `data` (bounds
// beyond the axis are cut to it).
NdArray cut(const NdArray& data, const IntList& begin, const IntList& end);

}  // namespace shape_ops
}  // namespace kestrova_qnf::tflite_reader
