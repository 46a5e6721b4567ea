#pragma once
// Steps shared by the element-wise and tensor-shape importers: the one- and two-operand
// builders, the broadcast rule, the reduction builder, literal operands made into
// constants, and checked reads of operand lists, results and shapes.
//
// Shapes are handled in the NNEF order; convert_operations() converts them afterwards.

#include <string>
#include <string_view>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"
#include "kestrova_qnf/nnef_reader/parser/document.hpp"

namespace kestrova_qnf::nnef_reader {

// One node `op_name` named after the result "y": `x` = the operand's tensor name and a copy
// of its `output_shape`, with the edge from it. A literal operand is a TypeError.
void import_unary(NNEFImporter& reader, const nnef::Operation& operation, const std::string& op_name);

// One node `op_name` named after the result "z" over the operands "x" and "y" with the
// broadcast result shape. A literal operand first becomes a constant named after the
// result with "_x" or "_y" (literal_constant).
void import_binary(NNEFImporter& reader, const nnef::Operation& operation, const std::string& op_name);

// One reduction node `op_name` named after the result "output" over "input": the `axes`
// attribute checked against the input rank, each reduced extent 1 (the rank is kept).
void import_reduce(NNEFImporter& reader, const nnef::Operation& operation, const std::string& op_name);

// The `axes` of node `node_name` over its operand `input` of `in_shape` (a reduction, a
// softmax): each non-negative, less than the rank, and none twice; a failed check is the
// failure of the node (ShapePropagationError with the rule, the axes and the shape nested).
void check_axes(NNEFImporter& reader, const std::string& node_name, const std::string& input, const IntList& axes,
                const IntList& in_shape);

// The broadcast result shape of two operand shapes as NNEF broadcasts: aligned at their
// first entry, the shorter shape taking entries of 1 after its last; each entry of the
// result is the operands' common extent, or the other's where one is 1.
// AssertionFailure "Binary operands could not be broadcast together with shapes [..], [..]".
IntList define_elementwise_binary_output_shape(const NNEFImporter& reader, const IntList& x,
                                               const IntList& y);

// define_elementwise_binary_output_shape, reporting a failed check as the failure of node
// `node_name` fed by `x_name` and `y_name` (ShapePropagationError with the message nested).
IntList calc_binary_output(NNEFImporter& reader, const std::string& node_name, const IntList& x,
                           const IntList& y, const std::string& x_name, const std::string& y_name);

// A constant node holding `array`, named after `base` (a unique name), `shape` and
// `output_shape` the array's shape. Returns the node's name.
std::string add_constant_node(NNEFImporter& reader, const std::string& base, const NdArray& array);

// A literal operand as a one-element constant node, named after `base` (a unique name):
// float32 for a real number, int32 for an integer, bool for a logical value; `shape` and
// `output_shape` [1]. Returns the node's name.
std::string literal_constant(NNEFImporter& reader, const std::string& base, const Value& literal);

// The operand's node name: its tensor name, or a literal made into a constant named after
// `base`.
std::string operand_node(NNEFImporter& reader, const Operand& operand, const std::string& base);
// The operand `name` of a two-input node whose other operand is `other`: a literal, held as
// [1], is read through a copy of rank 0 where `other` has rank 0 too, so that the result
// keeps the rank 0 the model gives it.
std::string operand_beside(NNEFImporter& reader, const std::string& name, bool literal, const std::string& other);

// The tensor names of a list parameter of `record` (inputs or outputs): every entry must be
// a tensor name that is a node of the graph (KeyError naming the entry otherwise) when
// `must_exist`; an empty list is an IndexError naming `what`.
TextList tensor_names(const NNEFImporter& reader, const Record& record, std::string_view param,
                      bool must_exist, std::string_view what);


// The element count of a shape (1 for the empty shape), in checked arithmetic; entries may
// be negative (a shape still to be checked).
std::int64_t element_count(const IntList& shape);

// "[1, 3, 8]"
std::string list_text(const IntList& list);

// The cause of a failed check of an `axes` attribute: "<rule>: axes [..] of an input of
// shape [..]".
std::string axes_text(std::string_view rule, const IntList& axes, const IntList& input_shape);

}  // namespace kestrova_qnf::nnef_reader
