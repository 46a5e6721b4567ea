#pragma once
// The ONNX reader: reads an ONNX model (a file path or the model's bytes) into the model
// graph.
//
// The model bytes are untrusted. Files of 2 GiB or more (protobuf's limit) are refused
// before parsing, a parse failure is a ValueError, every name is checked to be UTF-8, and
// every initializer's dimensions and data sizes are checked before anything is allocated
// (tensor_proto.hpp). Initializer data stored outside the model file is refused; no path
// from the file is ever opened. Constant payloads view the parsed message's raw data where
// it is aligned for its type, and keep the message alive.
//
// Operator importers are free functions registered by op type in one table; see
// importer_table.hpp for how to add one and for the steps they share.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/conversion_rules/unsupported_operations.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/onnx_reader/model_parse.hpp"
#include "kestrova_qnf/onnx_reader/stored_grid.hpp"

namespace onnx {
class ModelProto;
class GraphProto;
class NodeProto;
class TensorProto;
class ValueInfoProto;
}  // namespace onnx

namespace kestrova_qnf {

// A model file path, or the model's bytes.
using ONNXModelInput = std::variant<std::string, ModelBytes>;

// ONNX TensorProto element-type code -> element type: the 15 codes of the published schema
// from FLOAT (1) to UINT64 (13) and COMPLEX64/COMPLEX128 (14, 15), STRING (8) giving the
// object type. 0 (undefined), 16 (bfloat16) and the newer codes have no entry.
const std::map<std::int64_t, DType>& onnx_type_map();
// The element type of a code; KeyError carrying the code when the table has none.
DType onnx_type(std::int64_t code);
// The name of an element-type code for messages: "float16", "bfloat16", "string", ...
std::string onnx_type_name(std::int64_t code);

class ONNXImporter {
 public:
  static constexpr std::string_view kFiveDimMessage =
      "Unable to handle, 5-dim layer %s, please trim the model before this node.";

  explicit ONNXImporter(ONNXModelInput input_model, std::string input_format = "none",
                        std::int64_t batch = 1, std::optional<IntList> default_shape = std::nullopt,
                        std::optional<SubgraphNames> subgraph_names = std::nullopt,
                        DType model_input_type = dtypes::float32);
  ~ONNXImporter();
  ONNXImporter(const ONNXImporter&) = delete;
  ONNXImporter& operator=(const ONNXImporter&) = delete;

  // Imports the model: (graph, input node names, output node names). Runs once: the graph
  // and the two name lists are handed over to the caller. With `clean_up` false (the
  // importers' tests), clean_graph() is left out: the graph as the importers made it, pruned
  // to what the outputs need.
  ReaderResult run(bool clean_up = true);

  // ---- the stages that run() calls, in order ----
  void generate_import_graph();
  void import_inputs();
  void import_constants();
  void import_nodes();
  void clean_graph();
  // AssertionFailure naming the node when a shape of the graph holds an open (negative)
  // extent: the batch size and the default shape closed every input's shape.
  void check_shapes_closed();

  // ---- the clean-up steps that clean_graph() runs, in this order (cleanup/<step>.cpp) ----
  void settle_stored_grids();
  void back_propagate_format();
  void clean_pad();
  void clean_clip_to_relu6();
  void clean_expand_mul_to_resize_quant();
  void qdq_resolver();
  void clean_nchw_to_nhwc();
  void clean_transpose();
  void clean_filters();
  void clean_reduce_ops();
  void clean_params();
  void clean_constants();
  void clean_quant_dequant();
  void find_subgraph_inputs();

  // ---- shared node builders ----
  // One-input element-wise node `op` named after output 0, operand input 0.
  void import_unary(const onnx::NodeProto& node, std::string_view op);
  // Two-input element-wise node `op` named after output 0, operands inputs 0 and 1; an
  // "add" of two constants also carries their sum.
  void import_binary(const onnx::NodeProto& node, std::string_view op);
  // Records a node whose op type has no importer (node `index` of the model's graph) in
  // `unsupported`, which warns on standard error; adds nothing. Once the walk is done,
  // import_nodes refuses the model when its outputs depend on such a node.
  void import_unknown(const onnx::NodeProto& node, int index);

  static IntList calc_binary_shape(const IntList& x, const IntList& y);

  // ---- steps shared by the stages and the operator importers ----
  // The "external" record of a model input (or of a requested subgraph input the model
  // describes): its element type and shape, closed: an open (named or unset) first
  // dimension takes the batch size (the input is listed in open_batch_inputs), and the
  // input takes the default shape where the model leaves more than the batch open. ValueError naming the
  // input for an element type a converted model cannot take (float16, bfloat16,
  // strings, complex numbers), a dimension of 0, or a value that is no tensor.
  // `cut`: the tensor is a requested subgraph input (so said in messages).
  Record input_record(const onnx::ValueInfoProto& info, bool cut = false);
  // What the model records for the tensor `name`: its value_info entry, or the graph output
  // or input of that name; nullptr when it records nothing.
  const onnx::ValueInfoProto* value_info(const std::string& name) const;
  // The values of a tensor message of this model (an initializer, or the value of a
  // Constant node) as an array of its element type, float16 and bfloat16 values widened to
  // float32 (with a warning), float64 values beyond float32's range refused naming the
  // tensor (refuse_values_beyond_float32); `name` names it in messages. See tensor_proto.hpp
  // for what else is checked.
  NdArray tensor_array(const onnx::TensorProto& tensor, std::string_view name) const;
  // A message with its first "%s" replaced by `value`.
  static std::string fill(std::string_view message, std::string_view value);
  // The shape that a model input or a requested subgraph input of `format` takes when
  // the model leaves it open: default_shape, which is given in NHWC order, reordered to
  // [N, C, H, W] for a four-dimensional "nchw" input.
  IntList default_shape_for(const std::string& format) const;
  // Whether the model's outputs (after trimming) depend on the tensor `name`: it is one of
  // them, or a path of the import graph leads from it to one. The set is worked out on the
  // first call.
  bool needed_by_outputs(const std::string& name);
  // The operator-set version the model imports for the default ONNX domain ("" or
  // "ai.onnx"); 1 when it lists none (the oldest rules apply).
  std::int64_t opset_version() const;
  // The model file's path, for messages; empty for a model given as bytes.
  const std::string& model_path() const { return model_path_; }
  // The taken-names rule of every node name an importer makes up
  // (model_graph::unique_node_name's `taken`): the model's own tensor names, which the reader
  // will still give to nodes of their own.
  auto model_tensor_names() const {
    return [this](const std::string& name) { return import_nxgraph.has_node(name); };
  }

  // ---- reader state ----
  const onnx::GraphProto* onnx_graph = nullptr;
  Graph nxgraph;
  Graph import_nxgraph;
  std::string input_format;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  // The nodes that the NCHW conversion laid out as NHWC: each holds its source tensor's NCHW
  // data in NHWC order (clean_nchw_to_nhwc).
  std::unordered_set<std::string> relaid_nodes;
  // The transposes to NHWC that the conversion put in front of the operands it laid out:
  // the only transposes that may fold into a model input (clean_transpose).
  std::unordered_set<std::string> layout_transposes;
  // Model inputs that now take the source's NCHW tensor in NHWC order.
  std::unordered_set<std::string> relaid_inputs;
  // By position in output_names: outputs whose node, though NHWC, delivers the source's
  // tensor as the source lays it out (a cancelled transpose pair gave it the output).
  std::vector<bool> outputs_as_in_source;
  std::int64_t onnx_nodes = 0;
  std::int64_t orig_nodes = 0;
  std::int64_t opt_nodes = 0;
  IntList default_shape;
  // The model inputs and requested subgraph inputs that took the default shape.
  std::vector<std::string> default_shape_inputs;
  // The inputs whose batch dimension the model leaves open (the batch size closes it).
  std::vector<std::string> open_batch_inputs;
  std::int64_t batch = 1;
  TextList trim_input_names;
  TextList trim_output_names;
  DType model_input_type = dtypes::float32;
  // The operations without importer that the walk met.
  UnsupportedOperations unsupported;
  // Each operand that an operator of quantised integers reads on a grid, in import order
  // (onnx_reader::read_on_grid); settle_stored_grids decides from them and the graph.
  std::vector<onnx_reader::GridRead> grid_reads;

 private:
  void check_names() const;

  // The model file's path; empty for a model given as bytes.
  std::string model_path_;
  std::shared_ptr<const onnx::ModelProto> model_;
  // The model, and the initializers' raw data left in the model's buffer.
  onnx_reader::ParsedModel parsed_;
  std::optional<std::unordered_set<std::string>> needed_by_outputs_;
};

}  // namespace kestrova_qnf
