#pragma once
// The tensor-shape importers (reshape, expand and squeeze, concat and pack, split and
// unpack, slice and strided slice, transpose, pad, shape and fill) and the steps they
// share. Each importer's own file says what it makes; shape.cpp lists them in
// shape_importers().

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/zidud_reader/importer_table.hpp"
#include "kestrova_qnf/zidud_reader/importers/operands.hpp"

namespace kestrova_qnf::zidud_reader {

// ---- importers ----
void import_Reshape(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_Dropout(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_Flatten(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_ExpandDims(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_Squeeze(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_Concat(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_Pack(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_Split(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_Unpack(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_Slice(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_StridedSlice(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_Transpose(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_Pad(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_Shape(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);
void import_Fill(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node);

// ---- after the walk: the Packs held joined (ZIdudImporter::joined_packs) ----
// A ValueError naming the Pack, its axis and the first IR node that reads its result and is
// no Reshape (nor Flatten or Dropout, which reshape alike): such a reader sees the joined
// shape. An identity is looked through; one that is a model output is the output check's.
void refuse_joined_pack_readers(ZIdudImporter& reader);
// After output discovery: a ValueError naming a Pack held joined that is a model output.
void refuse_joined_pack_outputs(ZIdudImporter& reader);

// ---- value tracers (Fill) ----
// The constant value a graph node computes, found by the tracer of its `op`:
// "constant" (its np_tensor), "reshape" (its input's value, unreshaped), "slice" (its
// input's value cut to begin/end on the listed axes 0..4, positions in the axis as on every
// slice node), "sub" (x - y, broadcast), "stack" (the values of the
// nodes its `_values` names, stacked at `axis`), "concat" (the values of the nodes its
// `values` names, each in its node's shape, joined at `axis`) and "shape_of" (its own
// output_shape). A node of another op: AttributeError. Tracers import nothing; a chain
// deeper than kMaxTraceDepth is a ValueError.
inline constexpr int kMaxTraceDepth = 256;
NdArray get_value(ZIdudImporter& reader, const Record& record);
NdArray get_value_constant(ZIdudImporter& reader, const Record& record);
NdArray get_value_reshape(ZIdudImporter& reader, const Record& record);
NdArray get_value_slice(ZIdudImporter& reader, const Record& record);
NdArray get_value_sub(ZIdudImporter& reader, const Record& record);
NdArray get_value_stack(ZIdudImporter& reader, const Record& record);
NdArray get_value_shape_of(ZIdudImporter& reader, const Record& record);
NdArray get_value_concat(ZIdudImporter& reader, const Record& record);

namespace shape_steps {

// The array's elements as 32-bit integers (floats truncated), flattened in element order.
IntList int32_values(const NdArray& array);
// The first element as an integer (floats truncated); an empty array is a ValueError.
std::int64_t first_int(const NdArray& array, const zidud_ir::NodeDef& dnn_node,
                       std::string_view role);

// The product of a shape's entries (1 for []), overflow a ValueError.
std::int64_t element_count(const IntList& shape);
// A shape this reader computed from file values: every dimension non-negative and the
// whole within the converter's array size cap, else a ValueError naming the node.
void check_output_shape(const IntList& shape, const zidud_ir::NodeDef& dnn_node);

// Charges the conversion's allocation budget for `count` nodes of `rank`-entry lists that
// one IR node makes (a count read from the file: a Split into a billion parts is refused
// before any node is added).
void charge_nodes(std::int64_t count, std::size_t rank, const zidud_ir::NodeDef& dnn_node);

// Adds a "reshape" node (shape = output_shape) fed by `input`, with its edge.
void add_reshape_node(Graph& graph, const std::string& name, const std::string& input,
                      const IntList& shape, bool maintain_format);
// Adds a "slice" node taking [begin, end) on `axes` of `input`, with its edge.
void add_slice_node(Graph& graph, const std::string& name, const std::string& input,
                    const IntList& axes, const IntList& begin, const IntList& end,
                    const IntList& output_shape);

// The name of output i of a multi-output node: the IR node's name for output 0, else name
// + ":" + i, the form in which IR references name output i. The name must be free or hold
// a slice or reshape of `input` (this importer's, from an earlier run): anything else is a
// ValueError.
std::string output_name(const Graph& graph, const zidud_ir::NodeDef& dnn_node, std::int64_t i,
                        const std::string& input);

}  // namespace shape_steps

}  // namespace kestrova_qnf::zidud_reader
