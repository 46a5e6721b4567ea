#pragma once
// The ZIdud reader: reads a model in the ZIdud intermediate representation -- an IR graph
// file (prefix + ".pb") and a weights file (prefix + ".npy") -- into the model graph.
//
// Both files are untrusted. The graph file is parsed by libprotobuf (zidud_graph.proto);
// the weights file by the restricted reader of weights_file.hpp, which runs nothing from
// the file. Every size the importers read from either goes through checked arithmetic and
// the conversion's allocation budget.
//
// run() walks the IR nodes in file order and hands each to the importer of its operator:
// a plug-in handler's "import_<op>" first, then the reader's own (importer_table.hpp), then
// import_unknown, which logs the node and bridges it with a pass-through reshape. An
// importer that needs a producer the walk has not reached yet imports it on demand
// (get_node_from_graph); such a producer is imported again when the walk reaches it, and the
// graph's merge rules make the second import an update. See importer_table.hpp for how
// to write an importer.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/plugins.hpp"
#include "kestrova_qnf/conversion_rules/unsupported_operations.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/zidud_reader/weights_file.hpp"
#include "zidud_graph.pb.h"

namespace kestrova_qnf {

// The model: a path prefix, or an IR graph that a plug-in's process_graph made.
using ZIdudModel = std::variant<std::string, std::shared_ptr<const zidud_ir::GraphDef>>;

// Signature of a plug-in handler's "import_<op>" methods (UserOpHandler::define).
using ZIdudPluginImporter = void(const zidud_ir::NodeDef&);
// Signature of a plug-in handler's typed "process_graph" method, which may also turn the
// model into an IR graph. A handler may instead offer UserOpHandler::process_graph, which
// turns one path prefix into another.
using ZIdudProcessGraph = ZIdudModel(const ZIdudModel&);

class ZIdudImporter {
 public:
  // Deepest chain of on-demand producer imports (ValueError beyond it). Every level keeps a
  // few importer frames on the stack; 1000 levels use about 1.5 MiB in the sanitizer build,
  // well inside a thread's usual 8 MiB. IR files list producers first, so real models stay
  // far below it.
  static constexpr int kMaxOnDemandDepth = 1000;
  // Largest graph file read (bytes): what libprotobuf parses.
  static constexpr std::uint64_t kMaxGraphFileBytes = (std::uint64_t{1} << 31) - 1;

  explicit ZIdudImporter(ZIdudModel graph_prefix,
                         std::optional<IntList> default_shape = std::nullopt,
                         const UserOps& user_ops = {});
  // Plug-in handlers hold the reader's address: it stays where it was made.
  ZIdudImporter(const ZIdudImporter&) = delete;
  ZIdudImporter& operator=(const ZIdudImporter&) = delete;

  // Imports the model: (graph, input node names, output node names).
  ReaderResult run();
  // The walk and the steps after it (what run() does).
  ReaderResult create_nodes();
  // Chooses the output names after the walk (output identity nodes give way to their
  // source; "/" in an output name becomes "_", and so does the node's name). An unconsumed
  // detection post-process makes them its scores input and its decoded boxes.
  TextList get_output_nodes();

  // ---- name resolution ----
  // An IR reference names output k of a node: "name" and "name:0" output 0, "name:k"
  // output k. Output 0 of a node is the graph node of the IR node's name; output k > 0 is
  // the graph node "name:k", which the producer's importer makes when the operator has such
  // an output (Split and Unpack: one per part; CudnnRNN: the final state; IdentityN: one
  // per input). One rule for every operator, for edges and for output discovery.
  // A trailing "/read" names the read of a variable, the variable itself; it is kept where
  // `literal_reads` (the reader's: read_kept()) holds the name, a node of the graph that
  // bears it without being the read of the variable the rest names.
  struct OutputReference {
    std::string node;  // the producer's IR name, ":k" and a trailing "/read" dropped
    std::int64_t output = 0;
  };
  static OutputReference output_reference(std::string_view ref,
                                          const std::unordered_set<std::string>* literal_reads = nullptr);
  // The IR node names ending in "/read" that are no read of a variable: not an Identity
  // whose input is the node the name gives without the suffix. Such names stay whole.
  const std::unordered_set<std::string>& read_kept() const { return literal_reads_; }
  // `name` with a trailing "/read" dropped, unless read_kept() holds it.
  std::string drop_variable_read(std::string name) const;
  // The graph node of output `output` of the IR node `node`: `node`, or "node:output".
  static std::string output_node_name(const std::string& node, std::int64_t output);
  // The canonical model-graph name of an IR reference: alias; the node of the output it
  // names (output_reference, output_node_name); "^" removed; an identity node replaced by
  // its source.
  std::string gen_name(std::string_view name) const;
  // The live record of a model-graph node ("/read" dropped, then the alias);
  // AssertionFailure "Graph doesn't contain required node: <name>" when absent (saying why
  // where it is a Const that holds no values for its shape).
  Record& get_node_by_name(std::string_view node_name);
  // Records that the Const `name` holds no values for its shape `shape` and made no node, so
  // that a node reading it is refused with that cause, and `why` (how its type was read and
  // what it holds instead).
  void note_valueless_constant(const std::string& name, const IntList& shape, const std::string& why);
  // Input reference `idx` of an IR node, unchanged; AssertionFailure when out of range.
  static const std::string& get_dnn_node_input(const zidud_ir::NodeDef& dnn_node, std::int64_t idx);
  // The live record of the node that produces input `idx`, imported first (with the
  // reader's own importer) when the graph does not hold it yet; an identity node gives its
  // source's record. A reference to an output that its producer's importer made no node
  // for, or to a node the model lacks, is refused naming the consumer, the reference and why
  // (refuse_unmade_output).
  Record& get_node_from_graph(const zidud_ir::NodeDef& dnn_node, std::int64_t idx);
  // The first IR node named `name`, or nullptr.
  const zidud_ir::NodeDef* find_dnn_node(const std::string& name);
  // The name of a node that the importer of IR node `owner` adds beside its own (a filter,
  // a bias, a flattening reshape, a Pack's reshapes): model_graph::unique_node_name of
  // `base` in the graph, passing over the names that IR nodes bear (their nodes may be
  // added later) and every name already given to another derived node. The name is kept
  // per (owner, base), so an importer that runs twice for one IR node (on demand, then in
  // the walk) names the same nodes both times, and no node merges into another by accident.
  std::string derived_node_name(const std::string& owner, std::string_view base);

  // Marks a node that may end up read by nothing: a node of one output of a multi-output
  // operator (a Split part, a GRU's final state), or a pad that a conv took over. After
  // output discovery such a node is removed when no node reads it and it is no model
  // output, and so are the constants that only it read and that are no model output (the
  // source of an identity chain takes the output's name).
  void prune_if_unread(const std::string& name);
  // Whether `name` is one of the model's inputs (a DataInput).
  bool is_input_node(const std::string& name) const;

  // ---- IR attribute, tensor and weight helpers ----
  // Entry `shape_idx` of the node's "_output_shapes", each dimension as its absolute value;
  // IndexError when there is no such entry, ValueError naming the node when it is of unknown
  // rank (which is no shape of rank 0) or holds a dimension without an absolute value in
  // int64 (the lowest int64), naming the dimension and the record too.
  static IntList get_output_shape(const zidud_ir::NodeDef& dnn_node, std::int64_t shape_idx);
  // Entry `shape_idx` of the node's "_output_shapes" as recorded (-1 stays -1), or nullopt
  // when it is of unknown rank; IndexError when there is no such entry.
  static std::optional<IntList> recorded_shape(const zidud_ir::NodeDef& dnn_node, std::int64_t shape_idx);
  // The shape the model gives the result that graph node `node` holds: its output_shape, or
  // for a Pack held joined the stacked shape it stands for.
  IntList model_shape_of(const std::string& node) const;
  // The rule every result of the reader's own importers passes, checked once the importer
  // of `dnn_node` is done (in the walk and on demand): the shape the graph holds for each
  // output k of the node (the node that name resolution gives for the reference "name:k";
  // for a Pack held joined, the stacked shape it stands for), held against entry k of the
  // node's "_output_shapes". The exporter writes an entry below 0 for a dimension it could
  // not infer, and that entry takes the computed one; an output without a record (or of
  // unknown rank), or without a node, is not compared (a FullyConnected's record
  // [N, 1, 1, U], a form exporters write for a dense layer, stands for [N, U]). A record of
  // another rank, or a
  // concrete entry that differs, is an OperandShapeError (a ValueError) naming the
  // operator, the node and both shapes: the layer's Shape is always what the layer
  // computes, and a model that records another one is inconsistent.
  void check_recorded_shapes(const zidud_ir::NodeDef& dnn_node);
  // The dimension sizes of a shape record, unchanged (-1 stays -1); a record of unknown rank
  // gives none, so callers test unknown_rank() first.
  static IntList tensor_shape_to_list(const zidud_ir::TensorShape& shapes);
  // An IR tensor with raw content as (array, element type, shape), little-endian values of
  // the type literal_tensor_type gives. A scalar (a shape of no dimensions) is one value:
  // the array holds it as [1], the shape stays []. A shape of unknown rank, or a content
  // length that does not fit the shape, is a ValueError naming `node` (the Const).
  std::tuple<NdArray, DType, IntList> get_numpy_from_tf_tensor(
      const zidud_ir::LiteralTensor& tf_tensor, std::string_view node = {}) const;
  // Adds the weight constant `weight_name` (dtype float32 recorded, the array kept as given)
  // and the edge weight_name -> op_node.
  void add_weight(const std::string& weight_name, const NdArray& weight_tensor,
                  const std::string& op_node);
  // A pad node's (head, tail, a copy of the padded tensor's output_shape, its name).
  std::tuple<IntList, IntList, IntList, std::string> get_pad_input(const Record& pad_node) const;

  // ---- shared builders and the fallback ----
  // One-input node named as the IR node: op_name, x = input 0, output_shape copied from x.
  void import_unary(const zidud_ir::NodeDef& dnn_node, std::string_view op_name);
  // Two-input node named as the IR node: op_name, x = input 0, y = input 1, output_shape
  // the IR node's recorded output shape.
  void import_binary(const zidud_ir::NodeDef& dnn_node, std::string_view op_name);
  // An operator without importer: seven log records, and one warning on standard error
  // naming the operator and its node (unsupported); VariableV2 ends the process
  // (ExitRequest -1); otherwise a pass-through "reshape" node in the node's place. The walk
  // ends with one more warning: the model does not compute what the source computes.
  void import_unknown(const zidud_ir::NodeDef& dnn_node);

  // ---- reader state ----
  std::vector<std::shared_ptr<UserOpHandler>> user_ops;
  std::shared_ptr<const zidud_ir::GraphDef> graph;
  zidud::WeightsDict weights;
  std::string weights_path;  // the weights file read, for messages (empty when none was)
  std::string graph_path;    // the graph file read, for messages (empty for a plug-in's graph)
  std::optional<IntList> default_shape;
  std::map<std::string, std::string> node_alias;
  Graph nxgraph;
  TextList input_nodes;
  TextList output_nodes;
  std::string node_name_read = "/read";
  std::string log_path;
  // The operators passed through by import_unknown, each once.
  UnsupportedOperations unsupported;
  // The IR nodes written as layers of type none, which QNF has no layer type for (Elu,
  // AddN, Neg, Sin, Cos): (operator, node), each once, said in one warning after the walk.
  void note_none_layer(const zidud_ir::NodeDef& dnn_node);
  std::vector<std::pair<std::string, std::string>> none_layers;
  // A Pack of inputs of four or more dimensions, which import_Pack holds as a join of the
  // inputs along one of their dimensions: the elements in the stacked order, in another
  // shape. Checked after the walk (importers/shape_join.cpp): only Reshapes may read it.
  struct JoinedPack {
    std::string node;     // the concat node
    std::string ir_node;  // the Pack's IR name
    std::int64_t axis = 0;       // as the node gives it
    std::int64_t dimension = 0;  // the inputs' dimension the join runs along
    IntList input_shape;
    IntList stacked;  // the shape the model gives the result
    IntList joined;   // the shape the concat node holds
  };
  void note_joined_pack(JoinedPack pack);
  std::vector<JoinedPack> joined_packs;

 private:
  // The reader's own importer for the node's operator, or import_unknown.
  void import_own(const zidud_ir::NodeDef& dnn_node);
  // Called while an error that the import of `dnn_node` threw is handled: rethrows it,
  // unless it is a shape failure (a failed shape check, or a shape an operand gives the node
  // that it cannot take or that the model does not record) while an operator without
  // importer was passed through unchanged in front of the node (its result holding its input
  // 0's shape, not its own): then the same error naming that operator as what may be why
  // (in place of blaming the model file, where the message does). Only the innermost import
  // the error leaves looks (an on-demand import inside another's).
  [[noreturn]] void rethrow_naming_passed_through(const zidud_ir::NodeDef& dnn_node);
  // The output name reported for graph node `name`, with the node renamed to match.
  std::string settle_output(const std::string& name, const std::vector<std::string>& taken);
  void rename_node(const std::string& old_name, const std::string& new_name);
  // An identity node ("idn") named `name` that stays (a model output whose source keeps its own
  // name, a layer the host asks for) becomes a pass-through reshape of its source, which the
  // writer can write; any other node stays as it is.
  void pass_through_if_identity(const std::string& name);
  [[gnu::noinline]] void add_bridge(const zidud_ir::NodeDef& dnn_node, const Record* producer);
  [[gnu::noinline]] void report_unsupported(const zidud_ir::NodeDef& dnn_node);
  // The graph node name an IR name looks up: "/read" dropped, then the alias.
  std::string graph_node_name(std::string_view node_name) const;
  // The record `cleaned` names (graph_node_name), or nullptr.
  [[gnu::noinline]] Record* find_record(const std::string& cleaned);
  // Refuses input `idx` of `dnn_node`, a reference to output `output` of the IR node
  // `cleaned` that has no node once its producer has been imported: naming the reading node,
  // the reference and why (a node the model lacks, a control input, or what the producer
  // outputs: an Unpack whose "num" is 0 gives none). Output 0, or a node the model lacks, is
  // the missing-node AssertionFailure ("Graph doesn't contain required node: <name>; ...",
  // get_node_by_name's own text for a Const that holds no values); a further output of an IR
  // node is a ValueError.
  [[noreturn]] void refuse_unmade_output(const zidud_ir::NodeDef& dnn_node, std::int64_t idx,
                                         const std::string& cleaned, std::int64_t output);
  // Imports the first IR node named `cleaned` with the reader's own importer.
  void import_on_demand(const std::string& cleaned);

  // Removes the nodes prune_if_unread marked that nothing reads.
  void prune_unread();

  std::unordered_set<std::string> literal_reads_;
  // Consts that made no node, as they hold no values: name -> their shape and why.
  std::unordered_map<std::string, std::pair<IntList, std::string>> valueless_constants_;
  std::unordered_map<std::string, const zidud_ir::NodeDef*> first_dnn_node_;
  std::vector<std::string> prunable_;
  std::unordered_set<const zidud_ir::NodeDef*> unsupported_seen_;
  // IR node name -> its position in the graph file (for messages).
  std::unordered_map<std::string, int> position_;
  std::unordered_set<std::string> prunable_set_;
  // Derived node names given so far: by (owner, base), and all of them.
  std::map<std::pair<std::string, std::string>, std::string> derived_names_;
  std::unordered_set<std::string> derived_taken_;
  bool dnn_index_built_ = false;
  // Whether rethrow_naming_passed_through has seen the error under way.
  bool mismatch_looked_at_ = false;
  // IR nodes whose import is under way (the walk's and the on-demand ones), for the cycle
  // test, and the depth of on-demand imports.
  std::unordered_set<const zidud_ir::NodeDef*> in_progress_;
  int on_demand_depth_ = 0;
};

// The element type of an IR tensor's type code as constants read it: 1 and 10 float32, 3
// int32, 4 int64, 9 float16, 11 float64; any other code is a ValueError "Type <code> is not
// currently supported".
DType literal_tensor_type(std::int64_t code);
// How the reader reads a type code, for messages: "dtype code 3 is read as int32"; code 1
// says that it is TensorFlow's float32, where the IR's schema has int8.
std::string literal_type_reading(std::int64_t code);

// A constant's array in a type the converter writes: float16 widened to float32, int64
// (shape operands) narrowed to int32 when every value fits (else a ValueError naming the
// Const `node`, its type and the value: refuse_values_beyond_int32); float64 kept (the writer
// narrows it) where float32 holds every value, else the like ValueError
// (refuse_values_beyond_float32); other types as they are.
NdArray settle_constant_type(const NdArray& array, std::string_view node);

// The attribute `key` of an IR node, or the empty attribute value when the node has none
// (its fields read as 0, 0.0, false, empty).
const zidud_ir::AttrValue& get_attr(const zidud_ir::NodeDef& dnn_node, std::string_view key);

// A flag attribute given under one of `spellings` ("keep_dims", "keepdims"): the IR's
// writers store a flag as a bool, or as the integer 0 or 1. True where any spelling says
// true; nullopt where the node gives it under none of them (absent, or present without a
// value). Another integer, or a value of another kind: a ValueError naming the operator,
// the node and the attribute.
std::optional<bool> attr_flag(const zidud_ir::NodeDef& dnn_node, std::initializer_list<std::string_view> spellings);

// One integer given under one of `spellings` ("axis"): an integer, or a list of one (the
// IR's writers store an axis either way). nullopt where the node gives none of them; a value
// of another kind (a list of two, a number, text), or two spellings that disagree: a
// ValueError naming the operator, the node and the attribute.
std::optional<std::int64_t> attr_int(const zidud_ir::NodeDef& dnn_node, std::initializer_list<std::string_view> spellings);

// A list of integers given under one of `spellings` ("squeeze_dims", "axis"): a list, or a
// single integer (a list of one). nullopt where the node gives none of them; a value of
// another kind, or two spellings that disagree: a ValueError naming the operator, the node
// and the attribute.
std::optional<IntList> attr_int_list(const zidud_ir::NodeDef& dnn_node,
                                     std::initializer_list<std::string_view> spellings);

// One number given under one of `spellings` ("alpha", "epsilon"): a float or an integer, or
// a list of one of either (the IR's writers store a number in each of these forms). nullopt
// where the node gives none of them; a value of another kind (a bool, text, a list of none or
// of several), or two spellings that disagree: a ValueError naming the operator, the node and
// the attribute.
std::optional<double> attr_number(const zidud_ir::NodeDef& dnn_node, std::initializer_list<std::string_view> spellings);

// One text given under one of `spellings` ("data_format", "mode"): text, or a list of one.
// nullopt where the node gives none of them; a value of another kind, or two spellings that
// disagree: a ValueError naming the operator, the node and the attribute.
std::optional<std::string> attr_text(const zidud_ir::NodeDef& dnn_node, std::initializer_list<std::string_view> spellings);

}  // namespace kestrova_qnf
