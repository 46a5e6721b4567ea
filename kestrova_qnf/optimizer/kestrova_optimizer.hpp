#pragma once
// The conversion driver: picks one reader for the model, keeps the graph it returns,
// moves constant payloads into tensor_dict, and runs the pass pipeline once on optimize().

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/core/convert_format.hpp"  // the driver module offers convert_format
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/plugins.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/optimizer/frameworks.hpp"
#include "kestrova_qnf/optimizer/model_argument.hpp"
#include "kestrova_qnf/optimizer/readers.hpp"
#include "kestrova_qnf/optimizer/utils.hpp"

namespace kestrova_qnf {

// Constructor options of the driver, with their defaults. Options that default to "absent"
// are std::optional / a none Value.
struct OptimizerOptions {
  std::string nnef_format = "nhwc";
  std::optional<TextList> skip_optimizations{};  // absent -> ["conv_mul4"]
  Value panel_shuffle{};                         // absent -> none
  std::optional<IntList> default_shape{};        // absent -> [1, 224, 224, 3]
  UserOps user_ops{};
  bool quantize = false;
  std::string input_type = "none";
  std::string output_type = "none";
  Value samples{};  // calibration samples for the quantising routes; absent -> none
  std::int64_t num_samples = 10;
  DType model_input_type = dtypes::float32;
  // (input names, output names) to trim the model to; both empty = the whole model.
  SubgraphNames subgraph_names{};
  bool quant_tensor = false;
  bool quant_channel = false;
  bool force_quant_tensor = false;
  std::string quant_norm = "unsigned";
  std::string activation_datatype = "none";
  std::string transpose_conv_filter_datatype = "none";
  std::string onnx_input_format = "none";
};

// Everything outside the driver that its routes reach: the reader of each route,
// kestrova_qnf.utils, the outside frameworks and the host's calibration data. The
// defaults are what this build offers.
struct DriverEnvironment {
  ReaderFactories readers = ReaderFactories::built_in();
  std::shared_ptr<ModelUtils> utils = std::make_shared<ModelUtils>();
  Frameworks frameworks = installed_frameworks();
  // The host's `Dataset` class for calibration data; empty when the host offers none.
  DatasetFactory dataset;
};

// The address prefix of TensorFlow Hub models.
inline constexpr const char* kTFHubPrefix = "https://tfhub.dev";

class KestrovaOptimizer : public DriverInterface {
 public:
  // Imports the model: cleans the path (unpacking a tar archive), chooses one route,
  // runs its reader once, keeps the graph and moves every constant payload into
  // tensor_dict. Every error of those steps reaches the caller unchanged.
  explicit KestrovaOptimizer(ModelArgument filename, OptimizerOptions options = {},
                             DriverEnvironment environment = {});

  // Builds a driver around a graph that is already read (tests, and hosts that run a
  // reader themselves): stores the options as the constructor does after the reader has
  // run and moves every `np_tensor` into tensor_dict.
  struct FromReaderResult {};
  KestrovaOptimizer(FromReaderResult, ReaderResult result, OptimizerOptions options = {});

  ~KestrovaOptimizer() override = default;

  // ---- pass pipeline ----
  void optimize() override;
  void optimize_network();

  struct PipelineStep {
    const char* name;
    void (KestrovaOptimizer::*pass)();
    const char* skip_key;                              // nullptr: no skip key
    bool (*condition)(const KestrovaOptimizer& self);  // nullptr: always
  };
  // The fixed order of optimize_network().
  static const std::vector<PipelineStep>& pipeline();

  // ---- construction and route choice ----
  // The model to use: a tar archive is unpacked beside itself and the directory holding
  // "saved_model.pb" takes its place; everything else passes through unchanged.
  static ModelArgument clean_filename(const ModelArgument& filename);
  // Sets `importer` to the reader of the first route that matches; leaves it as it was
  // when none does.
  void get_importer(const ModelArgument& filename, const std::string& nnef_format,
                    const UserOps& user_ops, const SubgraphNames& subgraph_names, bool quantize,
                    const Value& samples, std::int64_t num_samples = 10,
                    DType model_input_type = dtypes::float32,
                    const std::string& quant_norm = "unsigned");

  // ---- framework routes: each leaves its reader, not yet run, in `importer` ----
  void import_binary_model(const ModelArgument& filename, const SubgraphNames& subgraph_names,
                           const UserOps& user_ops);
  void import_tf_1_x_model(const std::string& filename, bool quantize,
                           const SubgraphNames& subgraph_names, const Value& samples,
                           std::int64_t num_samples, DType model_input_type,
                           const std::string& quant_norm, const UserOps& user_ops);
  void import_keras_model(const std::string& filename, bool quantize,
                          const SubgraphNames& subgraph_names, const Value& samples,
                          std::int64_t num_samples, DType model_input_type,
                          const std::string& quant_norm);
  void import_saved_model(const std::string& filename, bool quantize,
                          const SubgraphNames& subgraph_names, const Value& samples,
                          std::int64_t num_samples, DType model_input_type,
                          const std::string& quant_norm);
  void import_pytorch_model(const std::string& filename, const UserOps& user_ops);
  void import_zidud_model(const std::string& filename, const UserOps& user_ops);
  void import_mxnet_model(const std::string& filename, const UserOps& user_ops);
  void import_caffe_model(const std::string& filename, const UserOps& user_ops);

  // ---- graph-editing helpers ----
  // Re-points every consumer of previous_node to new_node: edges, `values` entries and
  // every operand reference (role keys and `alt_input`) whose text equals the old name.
  void rewire_out_edges(const std::string& previous_node, const std::string& new_node);
  // Moves every `np_tensor` payload into tensor_dict and deletes the key.
  void populate_tensors();
  // Debugging aid: prints each node (name, record, and its tensor_dict array) in
  // topological order and waits for a line on the console input after each.
  void print_network(bool print_constants = true, bool print_tensors = true);

  // ---- attributes (names as the rest of the system uses them) ----
  std::string in_format = "nhwc";
  IntList default_shape;
  bool quantize = false;
  std::string input_type = "none";
  std::string output_type = "none";
  std::string onnx_input_format = "none";
  ReaderPtr importer;  // the reader of the chosen route; null until a route sets it
  // Per-input shapes [1, d1, d2, d3] of a Keras model with several inputs (open dimensions
  // as -1), which the Keras route takes in place of default_shape; empty otherwise.
  std::vector<IntList> keras_input_shapes;
  std::map<std::string, Value> labels;
  bool optimized = false;
  TextList skip_optimizations;
  Value panel_shuffle;
  std::unordered_map<std::string, std::string> relabeled_names;
  bool quant_tensor = false;
  bool force_quant_tensor = false;
  bool quant_channel = false;
  std::string activation_datatype = "none";
  std::string transpose_conv_filter_datatype = "none";

  // After the pipeline: every model output's node takes the name the reader gave the output
  // (`source_outputs`, by position); a node that held it takes a generated one.
  void keep_output_names(const std::vector<std::string>& source_outputs);

  // ---- passes: layer fusion (fusion/) ----
  void conv_add_bias_optimization();
  void conv_mul_fold_optimization();
  void conv_batchnorm_folding_optimization();
  void conv_activation_folding_optimization();
  void matmul_activation_folding_optimization();
  void matmul_add_optimization();
  void matmul_batchnorm_folding_optimization();
  void batchnorm_removal_optimization();
  void shared_filter_split_optimization();
  void shared_bias_split_optimization();
  void fold_padding_optimization();
  void panel_shuffle_optimization();
  void transpose_conv_rotation_optimization();

  // ---- passes: quantisation and datatypes (quantization/) ----
  void conv_add_zero_bias();
  void matmul_add_zero_bias();
  void scale_zero_to_list();
  void to_tensor_quant();
  void to_channel_quant();
  void quantize_pool();
  void quantize_dequant_ops_optimization();
  void sigmoid_expansion_optimization();
  void adjust_input_type();
  void adjust_transpose_conv_filter_datatype();
  void adjust_output_type();
  void force_activations_to_uint8();
  void clean_zero_point();
  void update_alt_inputs();

  // ---- passes: graph simplification (simplification/) ----
  void const_unary_binary_optimization();
  void pow_to_mult_optimization();
  void prelu_to_relu_optimization();
  void relu6_optimization();
  void rsqrt_eps_optimization();
  void linear_to_dense_optimization();
  void mean_reduce_to_avg_pool_optimization();
  void squish_constants_optimization();
  void conv_padding_slice_optimization();
  void replace_transpose_reshape_optimization();
  void remove_additional_reshape_optimization();
  void concat_to_resize_optimization_form1();
  void concat_to_resize_optimization_form2();
  void concat_n_split_optimization();

 protected:
  KestrovaOptimizer() = default;
  // Calibration step of the quantising routes: the host's dataset generator.
  OpaqueHandle calibration_source(const Value& samples, std::int64_t num_samples,
                                  DType model_input_type, const std::string& quant_norm);
  // Inference-type step: int8 / uint8 requests become the converter's inference types.
  void set_inference_types(TFLiteConverter& converter) const;
  // A TFLite reader over a model path or bytes.
  void use_tflite_reader(TFLiteModelInput model, const SubgraphNames& subgraph_names);

  DriverEnvironment environment_;
  // Stores the pipeline options (the constructor does this after the reader has run).
  void store_pipeline_options(const OptimizerOptions& options);
  // Runs one pipeline step; tests override it to observe the order.
  virtual void run_step(const PipelineStep& step);
};

}  // namespace kestrova_qnf
