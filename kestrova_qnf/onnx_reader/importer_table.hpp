#pragma once
// How to add an importer: ONNX reader
// -----------------------------------
// (Every reader's how-to header has this outline; docs/architecture.md lists them.)
// 1. Write it as a free function in a file under onnx_reader/importers/ whose name says its
//    family and the operators it holds (elementwise_activation.cpp, spatial_conv.cpp,
//    shape_reshape.cpp, quantized_conv.cpp, ...), and declare it in importers/importers.hpp:
//        void import_Conv(ONNXImporter& reader, const onnx::NodeProto& node);
//    Its name is "import_" followed by the op type exactly as ONNX spells it.
// 2. Give it one row in its family's list in importer_table.cpp (elementwise, reduction and
//    normalisation, spatial, dense and recurrent, shape, quantized),
//    e.g.  {"Conv", &import_Conv}, {"MaxPool", &import_pool}
//    Op types that share every step are rows of one routine (importers/elementwise_forwarded.cpp).
//    The reader joins the lists into one table, once (an op type listed twice is an
//    AssertionFailure on first use), and onnx_op_types() is read from that table. Every
//    other op type goes to ONNXImporter::import_unknown. The match is exact and
//    case-sensitive; the node's domain is never read.
// 3. Build it from the shared steps:
//        input_name / output_name(node, k)   names, IndexError when the position is missing
//        has_input(node, k)                  false for a missing or empty (omitted) input
//        operand(reader, node, k)            the record of input k (KeyError naming it)
//        shape_of(record)                    base_shape when present, else output_shape
//        attribute_int / _float / _text / _ints / _tensor   attribute walks (below)
//        reader.tensor_array(tensor, name)   a TensorProto's values, checked
//        held_axis / held_entries / same_shape_as           tensors held as four (below)
//        reader.import_unary / import_binary                the element-wise builders
//        operand_at_model_rank(reader, name) an operand whose rank the result keeps: a
//                                            scalar constant (held as [1]) read at rank 0
//                                            (operand_beside for two operands; model_rank)
//        model_graph::unique_node_name(reader.nxgraph, base, reader.model_tensor_names())
//                                            every name you make up (base, base_1, ...)
//        normalized_axis(node, axis, rank)   a negative axis counted from the end
//        node_label(node)                    "Conv node 'c1' (output 'y')", for messages
//    Check what you index and read every operand before adding nodes, unless the order of
//    a failure is part of the operator's behaviour. A fold stores its array under np_tensor
//    of the node it added; every shape list you store is a new list of the new node. Write
//    every node in the model's terms and read operand axes through held_axis: the node walk
//    holds tensors of five or more dimensions (below), never the importer.
// 4. Where the node's layout matters (the clean-up holds NCHW tensors in NHWC):
//    - the graph op it makes needs a row in the layout rule table, onnx_rules() in
//      conversion_rules/nhwc_layout.cpp (how its operands meet the layout, which keys are
//      reordered or renumbered); an op without a row keeps the model's order, with
//      transposes around it. The same row decides whether a 4-D model input of no declared
//      layout (--onnx-input-format none) that reaches the op is NCHW (feeds_layout_source()
//      in import_inputs.cpp reads it).
// 5. Test it on models made with testsupport/onnx_model_builder.hpp, run through the reader
//    (reader_test_support.hpp: Imported runs a model and keeps the graph and printed lines),
//    in importers/<file>_test.cpp beside the importer's own file.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf::onnx_reader {

using Importer = void (*)(ONNXImporter& reader, const onnx::NodeProto& node);

struct ImporterEntry {
  std::string_view op_type;  // "Conv"
  Importer importer;
};
using ImporterTable = std::vector<ImporterEntry>;

// The op types that have an importer: the per-family lists of importer_table.cpp, joined and
// checked once.
const std::unordered_map<std::string_view, Importer>& importer_table();
// The op types of importer_table(), sorted: the 55 op types the reader imports (the reader's
// tests read the list).
const std::vector<std::string_view>& onnx_op_types();

// ---- node fields ----
// Input / output name k; IndexError when the node has fewer.
const std::string& input_name(const onnx::NodeProto& node, int k);
const std::string& output_name(const onnx::NodeProto& node, int k);
// Whether input k is given: present, and not the empty name that ONNX writes for an
// omitted optional input.
bool has_input(const onnx::NodeProto& node, int k);
// The live record of input k's node (KeyError naming the input when it is no node).
Record& operand(ONNXImporter& reader, const onnx::NodeProto& node, int k);
// A record's shape: its base_shape when it has one (the full shape of a tensor under the
// five-dimension rule), else its output_shape.
const IntList& shape_of(const Record& record);
// For messages: "Conv node 'c1' (output 'y')", the op type, the node's name and its output
// 0; "Conv node 'y'" when the two are one name, "Conv node with output 'y'" for a node
// without name.
std::string node_label(const onnx::NodeProto& node);
// Refuses the node because its operands' shapes do not fit together or do not fit what it
// asks of them (`cause` names each operand with its shape): ValueError "<node_label>: <cause>;
// the model file is inconsistent". Where a model input that took the default shape reaches
// the node, the node walk says so in place of the last words (input_shapes.hpp).
[[noreturn]] void refuse_operand_shapes(const onnx::NodeProto& node, const std::string& cause);
// Refuses a computed tensor that holds no element (an extent of 0 in `dims`, its shape in
// the model's order), made by a node of graph op `op`: ValueError "Tensor '<tensor>' (<op>
// node) of shape [<dims>] holds no element; …". The node walk says it where a node that
// reads such a tensor cannot be imported, the clean-up where one remains in the graph.
[[noreturn]] void refuse_empty_tensor(std::string_view tensor, std::string_view op, const IntList& dims);
// For messages about the graph's structure: "node 3 (Relu)", or "node 3 (Relu 'r1')" for a
// node with a name; `index` is its place in the graph's node list.
std::string node_at(const onnx::NodeProto& node, int index);
// An axis of a tensor of `rank` dimensions as a position from 0: a negative axis counts
// from the end (rank + axis). ValueError naming the node when it lies outside
// [-rank, rank).
std::int64_t normalized_axis(const onnx::NodeProto& node, std::int64_t axis, std::int64_t rank);
// A list of axes normalised so, in increasing order; ValueError naming the node when one
// lies outside or two name the same dimension.
IntList normalized_axes(const onnx::NodeProto& node, const IntList& axes, std::int64_t rank);

// ---- attributes ----
// Importers set their defaults, then walk the node's attributes in stored order and take
// every one of a name they know (so a repeated attribute keeps its last value), reading
// the field of the expected kind: `i`, `f` (a 32-bit float, widened), `s` (UTF-8 text;
// ValueError otherwise), `ints` (copied entry by entry over the defaults: entries not
// given keep their default, more entries than defaults is an IndexError), `t`.
std::int64_t attribute_int(const onnx::NodeProto& node, std::string_view name,
                           std::int64_t fallback);
double attribute_float(const onnx::NodeProto& node, std::string_view name, double fallback);
std::string attribute_text(const onnx::NodeProto& node, std::string_view name,
                           std::string fallback);
IntList attribute_ints(const onnx::NodeProto& node, std::string_view name, IntList defaults);
// The `ints` of the last attribute of that name, whole; nothing when there is none.
std::optional<IntList> attribute_ints(const onnx::NodeProto& node, std::string_view name);
// The `t` of the last attribute of that name; nullptr when there is none.
const onnx::TensorProto* attribute_tensor(const onnx::NodeProto& node, std::string_view name);

// ---- tensors of five or more dimensions, held as four ----
// A tensor of five or more dimensions whose first extent is 1 is held without that extent
// (the five-dimension rule): its record's output_shape is the held shape and base_shape the
// model's, its np_tensor holds its values in the held shape, and every axis its record names
// (quant_axis, a layer's axis, axes and per-axis lists of its operand) numbers the held
// shape. Every other tensor is held as the model gives it, except that a layer never reads
// or computes a tensor of five or more dimensions whose first extent is another (the node
// walk refuses it, naming the tensor). A layer computes on its operands as they are held, so
// what it computes must be its result as held.
//
// An importer writes every node it adds in the model's terms: output_shape the shape the
// model gives the result, np_tensor its values in that shape, quant_axis an axis of that
// shape (or, for a result of its operand's very shape, the operand's output_shape, base_shape
// and grid as they are: same_shape_as). The axes and per-axis lists that say how a layer
// reads an operand number the operand as held (held_axis, held_entries). After the importer,
// the node walk holds every node it added (hold_result).

// Whether the model's `shape` is held without its first extent: five or more entries, the
// first of them 1.
bool held_as_fewer(const IntList& shape);
// The shape that a tensor of the model's `shape` is held in.
IntList held_shape(const IntList& shape);
// The shape to write, in the model's terms, for a node whose layer computes a result of the
// shape `held` on its operands as they are held: `held` with a leading 1 for five or more
// entries (no other shape is held so), else `held` itself.
IntList model_form(const IntList& held);
// Axis `axis` (from 0, or negative from the end) of a tensor of the model's `shape` in its
// held shape; nothing for the leading 1 that the held shape drops. A negative axis stays.
std::optional<std::int64_t> held_axis(const IntList& shape, std::int64_t axis);
// Axis `axis` of the record's held shape (its output_shape) in the model's shape (shape_of).
std::int64_t model_axis(const Record& record, std::int64_t axis);
// `entries`, one per axis of a tensor of the model's `shape`, without the entry of the
// leading 1 that the held shape drops.
IntList held_entries(const IntList& shape, const IntList& entries);
// Sets `keys`' output_shape, and base_shape where `x` has one, to those of `x`: the result
// of a node that keeps its operand's shape, held as the operand is.
void same_shape_as(const Record& x, Record& keys);

// Brings the record of tensor `name`, written in the model's terms, to its held form when
// held_as_fewer(its output_shape): base_shape, output_shape, np_tensor and the axis of a grid
// of one scale per index of an axis. A record that already has a base_shape is held.
// Returns whether the record is held.
bool hold_record(Record& record, const std::string& name);
// hold_record for the result `name` (a node an importer added, or an initializer); ValueError
// ONNXImporter::kFiveDimMessage naming `name` when its shape has five or more entries and a
// first extent other than 1 (an extent of 0, a tensor without elements, is left to the rule
// for those).
void hold_result(Record& record, const std::string& name);
// What the node walk does after the importer of `node`, which added `added` nodes: holds every
// node the importer added (hold_result: the node's results, then the nodes in front of them
// back to its operands), and refuses the node, naming the operand, when it reads a tensor of
// five or more dimensions that is not held (a model input whose first extent is not 1). An
// importer adds nodes and removes none: where it adds no node besides its results, nothing
// in front of them is visited.
void hold_results(ONNXImporter& reader, const onnx::NodeProto& node, std::size_t added);

}  // namespace kestrova_qnf::onnx_reader
