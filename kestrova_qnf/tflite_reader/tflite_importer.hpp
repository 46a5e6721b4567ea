#pragma once
// The TFLite reader: reads a TFLite model (a file path or the model's bytes) into the
// model graph.
//
// The model bytes are untrusted: the constructor runs the FlatBuffers verifier over them
// before any access, and every tensor, buffer, operator-code and operator index read from
// the file is range-checked where it is used. Constant payloads and quantisation vectors
// are views of the model bytes (copies only where the data is not aligned for its type);
// they keep the bytes alive.
//
// Operator importers are free functions registered by builtin name in one table; see
// importer_table.hpp for how to add one and for the steps they share.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/conversion_rules/unsupported_operations.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

namespace tflite_schema {
struct Model;
struct SubGraph;
struct Operator;
struct Tensor;
}  // namespace tflite_schema

// A model file path, or the model's bytes.
using TFLiteModelInput = std::variant<std::string, ModelBytes>;
// TFLite tensor type code -> element type: codes 0 to 10 only.
const std::map<std::int64_t, DType>& tflite_type_map();
// Fused activation code -> activation name: 0 "linear", 1 "relu", 3 "relu6", 4 "tanh".
const std::map<std::int64_t, std::string>& activation_map();

// Thrown by TFLiteImporter::unconvertible for an operator that the model's outputs do not
// need: import_operations leaves it out, as it leaves out an operator without importer.
struct OperatorLeftOut {
  std::string cause;
};

// An operator's output tensor as the importers use it.
struct OutputTensor {
  std::int64_t index = 0;                         // tensor index in the subgraph
  const tflite_schema::Tensor* tensor = nullptr;  // the tensor table
  std::string name;                               // its name: the node's name
};

class TFLiteImporter {
 public:
  explicit TFLiteImporter(TFLiteModelInput input_model, Value input_format = Value("none"),
                          Value batch = Value(1),
                          std::optional<SubgraphNames> subgraph_names = std::nullopt);
  // Imports the model: (graph, input node names, output node names). The graph is moved
  // into the result; nxgraph is empty afterwards.
  ReaderResult run();

  // ---- the import steps that run() calls, in order ----
  void generate_import_graph();
  void import_inputs();
  void import_constants();
  void import_operations();
  void clean_graph();

  // ---- operators without a converting importer ----
  // Records the operator in `unsupported` (a warning on standard error naming it, its first
  // output and its operator index); adds nothing. Its outputs get no node.
  void import_unknown(const tflite_schema::Operator& op);
  // The same for a custom operator, named by its custom code.
  void import_CUSTOM(const tflite_schema::Operator& op);
  // After the walk: a ValueError naming every recorded operator that the model outputs
  // depend on (UnsupportedOperations::refuse), when there is one.
  void refuse_unsupported_outputs() const;

  // ---- clean-up passes (clean_graph runs all but find_subgraph) ----
  void modify_to_constants();
  void clean_filters();
  void fold_padding();
  void expand_activations();
  void prune_graph();
  void find_subgraph();

  // ---- construction helpers ----
  void gen_opcode_dict();
  // Fills dest_dict with value -> name for every member of `source` (names visited in
  // ascending code-point order, names starting with "_" skipped, a later name replacing an
  // earlier one of the same value).
  static void gen_enum_dict(const std::vector<std::pair<std::string, std::int64_t>>& source,
                            std::map<std::int64_t, std::string>& dest_dict);

  // The output shape of a two-operand element-wise operation (conversion_rules/reader_common.hpp).
  static IntList calc_binary_shape(const IntList& x, const IntList& y);

  // ---- steps shared by the operator importers (see importer_table.hpp) ----
  std::size_t input_count(const tflite_schema::Operator& op) const;
  std::size_t output_count(const tflite_schema::Operator& op) const;
  // Tensor index of input k as stored; -1 marks an absent optional input.
  std::int32_t input_index(const tflite_schema::Operator& op, std::size_t k) const;
  // Output tensor k: its index, table and name.
  OutputTensor output_tensor(const tflite_schema::Operator& op, std::size_t k = 0);
  // The node that holds input k: the tensor_map entry (a ValueError naming the operator, the
  // input and what is wrong when it has none: absent, out of range, empty, or defined by
  // nothing).
  const std::string& input_name(const tflite_schema::Operator& op, std::size_t k) const;
  // That node's live record (KeyError naming the node).
  Record& input_node(const tflite_schema::Operator& op, std::size_t k);
  // Whether input k is a tensor of no elements (an extent of 0 in its stored shape) that no
  // node carries: a constant of no values, such as an empty list of axes, holds no data.
  bool empty_input(const tflite_schema::Operator& op, std::size_t k) const;
  // The values of input k, a constant the operator reads as a list (a shape, axes, a
  // permutation, paddings, slice bounds): its node's np_tensor (a node without one refused as
  // constant_value refuses it), or, for an empty input (empty_input), an array of no entries
  // of the tensor's stored shape and element type: the format's form of an empty list. Only
  // an operator for which an empty list means something reads its list through this.
  NdArray constant_list(const tflite_schema::Operator& op, std::size_t k) const;
  // Whether input k is a scalar constant that the reader holds as [1] (as it holds every
  // scalar, for the operators that read it as one entry): a one-value constant whose tensor
  // the file stores with shape [], a tensor of rank 0.
  bool held_scalar(const tflite_schema::Operator& op, std::size_t k) const;
  // The rank the model gives input k: 0 for a held scalar, else its node's output_shape's.
  std::size_t model_rank(const tflite_schema::Operator& op, std::size_t k) const;
  // The node an operator reads as input k where its result has the rank the model gives that
  // input (a unary operation, a CAST, an element-wise operation of operands of rank 0): a
  // held scalar through a constant copy of rank 0, so that the result keeps the rank 0 the
  // model gives it (the copy is the operator's own, named after its output tensor:
  // "<output>_ks_<input>_rank0"; every other reader of the scalar reads it as [1] as before);
  // any other input is its node.
  std::string operand_at_model_rank(const tflite_schema::Operator& op, std::size_t k);
  // The element type of a tensor (KeyError carrying a type code outside tflite_type_map).
  static DType datatype_of(const tflite_schema::Tensor& tensor);
  // A tensor's stored shape (TypeError when the tensor has no shape vector).
  static IntList stored_shape(const tflite_schema::Tensor& tensor);
  // The output tensor's recorded shape, for an importer that cannot compute it from the
  // operands: a ValueError naming the operator when the model leaves an entry open (below 0
  // in the shape, or -1 in the shape signature) and `open_allowed` is false; open entries
  // are given as -1.
  IntList recorded_output_shape(const tflite_schema::Operator& op, const OutputTensor& out,
                                bool open_allowed = false) const;
  // The operator's options table of type T. An operator without one reads the table's
  // defaults, as the format has it, unless a default describes no operator (a window of
  // stride or size 0): a ValueError naming the operator and those fields. A table it carries
  // is refused alike where a field describes no operator (a window stride, dilation or size
  // below 1) or holds an enumeration code the format does not define (padding 7): a
  // ValueError naming the operator and the fields. A table of another type is an
  // AttributeError naming the operator and both tables.
  template <class T>
  const T& options(const tflite_schema::Operator& op) const;
  // The activation name of operator `op`'s fused activation code. A code that
  // activation_map does not hold (RELU_N1_TO_1, SIGN_BIT, a code TFLite does not define) has
  // no QNF form: the operator is unconvertible (below), its cause the activation.
  std::string fused_activation(const tflite_schema::Operator& op, std::int64_t code) const;
  // Whether the model's outputs (the requested ones, computed from the requested inputs) are
  // computed from a result of `op`.
  bool outputs_need(const tflite_schema::Operator& op) const;
  // An operator that QNF cannot express as the model holds it (`cause`: "fuses the
  // activation ...", said after the operator). Where the model's outputs need it, a
  // ValueError "<operator> <cause>: <consequence>. <the --subgraph-outputs cut in front of
  // it, or of `cut_in_front_of` when given>"; otherwise OperatorLeftOut, and
  // import_operations leaves it out with a warning, as it does an operator without importer.
  // Called before the importer adds anything.
  [[noreturn]] void unconvertible(const tflite_schema::Operator& op, const std::string& cause,
                                  std::string_view consequence,
                                  const tflite_schema::Operator* cut_in_front_of = nullptr) const;
  // Refuses `op` when no position in an array of `shape` (what `what` says it holds: "its
  // result") can be addressed, because its extents (an empty one counted as 1) multiply past
  // 64 bits: a ValueError naming the operator, the shape and the cause. An array of no entries
  // can have such a shape; one that holds entries is bounded by the allocation budget.
  void check_array_shape(const tflite_schema::Operator& op, const IntList& shape, std::string_view what) const;
  // "CONV_2D (operator 3, output 'y')": the operator as messages name it.
  std::string describe(const tflite_schema::Operator& op) const;
  // The advice that ends a refusal of `op`: the --subgraph-outputs cut in front of it (its
  // operands computed from the model's inputs), or that nothing in front of it converts
  // on its own.
  std::string cut_advice(const tflite_schema::Operator& op) const;
  // Adds the node named after `out` with `keys` (op first), one edge from each operand in
  // order, the tensor_map entry of out.index, and the quantisation copy of out.tensor.
  Record& add_output_node(const OutputTensor& out, const Record& keys,
                          const std::vector<std::string>& operands);
  void map_tensor(std::int64_t tensor_index, const std::string& node);
  // Sets quant_scale, zero_point and quant_axis on `node` when the tensor has a quantisation
  // table with both a scale and a zero-point vector.
  void copy_quantization(const tflite_schema::Tensor& tensor, const std::string& node);
  // Those keys as copy_quantization sets them (none when it sets none), without a node; `node`
  // names the tensor in the refusal of a quantisation with details.
  Record quantization_keys(const tflite_schema::Tensor& tensor, const std::string& node) const;
  // A node counts as constant when its record carries np_tensor.
  static bool is_constant(const Record& node);
  // The np_tensor of a node; a node without one (a model input or a computed tensor) is
  // refused naming the operator being imported and the node.
  const NdArray& constant_value(const std::string& node) const;
  // The builtin operator name of an operator (opcode_dict at its opcode index).
  const std::string& builtin_name(const tflite_schema::Operator& op) const;
  // Prints calc_not_implemented_message naming the operator as describe() does ("Calculation
  // not implemented for RELU (operator 2, output 'r')"), and that a layer computes it.
  void report_not_implemented(const tflite_schema::Operator& op) const;
  // Notes the node `node` of operator `op`, which the file holds as a layer of type none (no
  // QNF layer type computes it): run() names each that remains in one warning.
  void note_none_layer(const tflite_schema::Operator& op, const std::string& node);
  // Prints calc_warning_message: `op` could not compute its output shape and takes
  // `shape`, the one the model records (`why` says what was checked of it).
  void warn_calc(const tflite_schema::Operator& op, const IntList& shape,
                 std::string_view why) const;
  // The name of a node that an importer or clean-up pass adds beside the ones named after
  // tensors: `base` when no node and no tensor of the imported subgraph has that name, else
  // base_1, base_2, ... (model_graph::unique_node_name). `also_taken` names further
  // names to pass over (planned but not yet added).
  std::string unique_name(std::string_view base,
                          const std::function<bool(const std::string&)>& also_taken = {}) const;
  // A message with its first "%s" or "%d" replaced by `value`.
  static std::string fill(std::string_view message, std::string_view value);

  // ---- model access with range checks ----
  std::size_t tensor_count() const;
  const tflite_schema::Tensor& tensor(std::int64_t index) const;
  // The tensor's name (UTF-8 checked; a tensor without a name is a ValueError).
  const std::string& tensor_name(std::int64_t index);
  // The model's bytes, and what keeps them alive (views into them share it).
  std::span<const std::uint8_t> model_bytes() const { return bytes_; }
  const std::shared_ptr<const void>& model_bytes_owner() const { return bytes_owner_; }
  // The model file's path, for messages; empty for a model given as bytes.
  const std::string& model_path() const { return model_path_; }

  // ---- reader state ----
  const tflite_schema::Model* tflite_model = nullptr;
  const tflite_schema::SubGraph* tflite_graph = nullptr;
  Graph nxgraph;
  Graph import_nxgraph;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  Value input_format;
  Value batch;
  std::map<std::int64_t, std::string> opcode_dict;
  std::map<std::int64_t, std::string> tensor_map;
  TextList trim_input_names;
  TextList trim_output_names;
  std::string calc_warning_message;
  std::string calc_not_implemented_message;
  std::string op_not_supported_message;
  // The operators met without importer, in model order.
  UnsupportedOperations unsupported;

 private:
  // The tensors a cut may start from: the requested inputs and the model's own.
  std::vector<std::string> cut_sources() const;
  [[noreturn]] void missing_operand(const tflite_schema::Operator& op, std::size_t k,
                                    std::int64_t index) const;
  [[noreturn]] void wrong_options(const tflite_schema::Operator& op, std::string_view table) const;
  // Refuses `op`, which carries no `table` options table, when `unusable` (the table's fields
  // whose defaults describe no operator, "stride_w 0" ...) is not empty.
  void check_default_options(const tflite_schema::Operator& op, std::string_view table,
                             const std::vector<std::string>& unusable) const;
  // Refuses `op`, which carries the options table `table`, when `undefined` (fields holding a
  // code the format does not define) or `unusable` (fields that describe no window) is not
  // empty.
  void check_options(const tflite_schema::Operator& op, std::string_view table,
                     const std::vector<std::string>& unusable, const std::vector<std::string>& undefined) const;
  void decode_tensor_names();
  void record_unsupported(const tflite_schema::Operator& op, std::string op_name,
                          std::string reason = {});
  // One operator of the walk: through its importer, or recorded when it has none or reads
  // a tensor that no node carries.
  void import_operation(const tflite_schema::Operator& op);
  // The operator's outputs at `outputs` (positions) are requested inputs: each becomes an
  // "external" node named after its tensor; a node the operator's importer made under that
  // name moves to another name, with no reader, for pruning.
  void receive_requested_inputs(const tflite_schema::Operator& op, const std::vector<std::size_t>& outputs);

  // The operator import_operations is at (its index in the subgraph), and the tensors that
  // no node will carry: outputs of operators without importer and of the operators that
  // read them, which the walk passes over.
  std::size_t current_operator_ = 0;
  std::unordered_set<std::int64_t> missing_tensors_;
  // The tensors the outputs are computed from (outputs_need), worked out on first use.
  mutable std::optional<std::unordered_set<std::string>> needed_tensors_;
  const std::unordered_set<std::string>& needed_tensors() const;

  std::string model_path_;
  std::shared_ptr<const void> bytes_owner_;
  std::span<const std::uint8_t> bytes_;
  std::vector<std::string> tensor_names_;  // decoded once, on first use
  // The constants whose tensors have rank 0 (held as one entry of rank 1).
  std::unordered_set<std::string> scalar_constants_;
  // The nodes written as layers of type none, each with its operator described.
  std::vector<std::pair<std::string, std::string>> none_layers_;
  bool names_decoded_ = false;
};

}  // namespace kestrova_qnf
