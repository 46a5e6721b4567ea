#pragma once
// The pass pipeline: the model graph a reader returned, with its constants in tensor_dict,
// rewritten for the runtime by a fixed list of passes (pipeline.cpp), one pass per file
// under fusion/, quantization/ and simplification/. The driver (driver/) derives from it and
// adds the choice and the run of a reader; passes see only this class.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/plugins.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

// Options of the pass pipeline, with their defaults: what the passes and the pipeline's
// conditions read. Options that default to "absent" are std::optional / a none Value. The
// driver's options (driver/optimizer_options.hpp) extend these with the route's and the
// readers' own.
struct PipelineOptions {
  std::optional<TextList> skip_optimizations{};  // absent -> ["conv_mul4"]
  Value panel_shuffle{};                         // absent -> none
  std::string input_type = "none";
  std::string output_type = "none";
  bool quant_tensor = false;
  bool quant_channel = false;
  bool force_quant_tensor = false;
  std::string activation_datatype = "none";
  std::string transpose_conv_filter_datatype = "none";
};

class GraphPasses : public DriverInterface {
 public:
  // Builds the passes around a graph that is already read (tests, and hosts that run a
  // reader themselves): stores the options as the driver does and moves every `np_tensor`
  // into tensor_dict.
  struct FromReaderResult {};
  GraphPasses(FromReaderResult, ReaderResult result, PipelineOptions options = {});
  ~GraphPasses() override = default;

  // ---- pass pipeline ----
  void optimize() override;
  void optimize_network();

  struct PipelineStep {
    const char* name;
    void (GraphPasses::*pass)();
    const char* skip_key;                              // nullptr: no skip key
    bool (*condition)(const GraphPasses& self);  // nullptr: always
  };
  // The fixed order of optimize_network().
  static const std::vector<PipelineStep>& pipeline();

  // ---- graph-editing helpers ----
  // Re-points every consumer of previous_node to new_node: edges, `values` entries and
  // every operand reference (role keys and `alt_input`) whose text equals the old name.
  void rewire_out_edges(const std::string& previous_node, const std::string& new_node);
  // Moves every `np_tensor` payload, and the values a state holds (`state_values`), into
  // tensor_dict and deletes the key.
  void populate_tensors();
  // Debugging aid: prints each node (name, record, and its tensor_dict array) in
  // topological order and waits for a line on the console input after each.
  void print_network(bool print_constants = true, bool print_tensors = true);

  // ---- attributes (names as the rest of the system uses them) ----
  std::string input_type = "none";
  std::string output_type = "none";
  bool optimized = false;
  TextList skip_optimizations;
  Value panel_shuffle;
  std::unordered_map<std::string, std::string> relabeled_names;
  bool quant_tensor = false;
  bool force_quant_tensor = false;
  bool quant_channel = false;
  std::string activation_datatype = "none";
  std::string transpose_conv_filter_datatype = "none";

  // Before the pipeline: every layer the host's copy layers write into (layers_asked) that is
  // a constant becomes a variable, the model's state, which no pass rewrites; a model input
  // becomes the state and leaves the inputs (model_graph::hold_input_as_state).
  void hold_copy_targets();
  // After the pipeline: every model output's node takes the name the reader gave the output
  // (`model_outputs`, by position); a node that held it takes a generated one.
  void keep_output_names(const std::vector<std::string>& model_outputs);

  // The layers the host asks for by the model's names (layers_asked: saved layers, copy sources
  // and targets) are kept by every pass as it keeps the model's outputs: while the pipeline
  // runs they stand behind the outputs in orig_outputs and source_outputs (those that are no
  // model input or output, each once), so that no pass folds into one of them, a fold of one
  // hands its name to the node that takes over its value, and keep_output_names gives it back
  // its name; optimize() takes them out again. This many entries at the end of orig_outputs
  // are such layers (0 outside the pipeline).
  std::size_t asked_layers_kept = 0;
  // The entries of orig_outputs that are the model's outputs.
  std::size_t model_output_count() const { return orig_outputs.size() - asked_layers_kept; }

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
  GraphPasses() = default;
  // Stores the pipeline options, resolving the absent ones to their defaults.
  void store_pipeline_options(const PipelineOptions& options);
  // Runs one pipeline step; tests override it to observe the order.
  virtual void run_step(const PipelineStep& step);
};

}  // namespace kestrova_qnf
