// optimize() and the fixed order of the pass pipeline.

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "kestrova_qnf/core/errors.hpp"

#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/required_passes.hpp"
#include "kestrova_qnf/passes/shape_guard.hpp"

namespace kestrova_qnf {

namespace {
using K = GraphPasses;

bool panel_shuffle_set(const K& d) { return d.panel_shuffle.truthy(); }
bool activations_uint8(const K& d) { return d.activation_datatype == "uint8"; }
bool tconv_filter_type_set(const K& d) { return d.transpose_conv_filter_datatype != "none"; }
bool input_type_set(const K& d) { return d.input_type != "none"; }
bool output_type_set(const K& d) { return d.output_type != "none"; }
bool quant_tensor_set(const K& d) { return d.quant_tensor; }
bool quant_channel_set(const K& d) { return d.quant_channel; }
}  // namespace

// Each row's comment says what must run before it (or what it must run before); a row
// without one is of the family of the row above and shares its reason. A new pass goes after
// every row whose result it reads and before every row whose pattern it would change.
//
// Two passes of the class have no row: nothing in the converter runs them (neither optimize()
// nor the driver nor the writer calls them); their tests call them directly, and a host that
// holds the GraphPasses object may run them itself.
// - squish_constants_optimization (simplification/) stores a constant read only by element-wise
//   layers one-dimensional. As a row it would change the file written for every model that
//   holds such a constant.
// - update_alt_inputs (quantization/) makes each `alt_input` follow relabeled_names after the
//   folds. `alt_input` is read by nothing after the pipeline (the writer does not store it),
//   so the converter has no use for it.
const std::vector<GraphPasses::PipelineStep>& GraphPasses::pipeline() {
  static const std::vector<PipelineStep> steps = {
      // First: constant arithmetic of the model becomes constants, which the patterns below look for (a
      // constant added to a conv, one factor per channel, an rsqrt's epsilon, a power of 2).
      {"const_unary_binary_optimization", &K::const_unary_binary_optimization, "const_combine", nullptr},
      // Before every pass that reads quantisation parameters: they read them as arrays.
      {"scale_zero_to_list", &K::scale_zero_to_list, nullptr, nullptr},
      // Before the folds that write into a conv's filter or bias: each layer gets constants of its own.
      {"shared_filter_split_optimization", &K::shared_filter_split_optimization, "shared_const_split", nullptr},
      {"shared_bias_split_optimization", &K::shared_bias_split_optimization, "shared_const_split", nullptr},
      // After scale_zero_to_list (a quantised bias's scale multiplies the scale arrays); before
      // conv_add_bias_optimization, which adds only into a bias the conv has. No need known against the
      // bias copies: a zero bias is made for one conv alone.
      {"conv_add_zero_bias", &K::conv_add_zero_bias, nullptr, nullptr},
      // Before relu6_optimization and the activation folding, which look for relu.
      {"prelu_to_relu_optimization", &K::prelu_to_relu_optimization, "prelu_relu", nullptr},
      // Before the activation folding, which takes a relu6 into its layer.
      {"relu6_optimization", &K::relu6_optimization, "relu6", nullptr},
      // After the constant folding, which makes the epsilon a constant.
      {"rsqrt_eps_optimization", &K::rsqrt_eps_optimization, "rsqrt_eps", nullptr},
      // Before matmul_add_optimization, which takes the add it leaves as the layer's bias, and before
      // batchnorm_removal_optimization, which would split the normalisation into a mul and an add.
      {"matmul_batchnorm_folding_optimization", &K::matmul_batchnorm_folding_optimization, "mm_bn", nullptr},
      // After the filter copies (it writes into the filter); before conv_add_bias_optimization, so that
      // in conv -> mul -> add the add becomes the conv's only consumer.
      {"conv_mul_fold_optimization", &K::conv_mul_fold_optimization, "conv_mul", nullptr},
      // After the zero biases (it adds into the bias array) and the mul fold; before the batch
      // normalisation fold and the activation folding, which need the conv's next layer as its
      // only consumer.
      {"conv_add_bias_optimization", &K::conv_add_bias_optimization, "conv_bias", nullptr},
      // After the bias fold; before the activation folding, and before batchnorm_removal_optimization,
      // which turns what is left into a mul and an add.
      {"conv_batchnorm_folding_optimization", &K::conv_batchnorm_folding_optimization, "conv_bn", nullptr},
      // After every fold that writes into a conv filter: the panels lay out the final filter.
      {"panel_shuffle_optimization", &K::panel_shuffle_optimization, nullptr, panel_shuffle_set},
      // After the folds that leave the activation as the layer's only consumer (mul, bias, batch
      // normalisation) and the rewrites to relu and relu6.
      {"conv_activation_folding_optimization", &K::conv_activation_folding_optimization, "conv_activ", nullptr},
      // No order need known: no other row reads a transpose conv's filter orientation.
      {"transpose_conv_rotation_optimization", &K::transpose_conv_rotation_optimization, "transpose_conv_rotate", nullptr},
      // After the folds that take a normalisation into a conv or a matmul: only the others are left.
      {"batchnorm_removal_optimization", &K::batchnorm_removal_optimization, "bn_remove", nullptr},
      // After the folds into a conv and its activation: the conv's consumer becomes the slice it adds.
      {"conv_padding_slice_optimization", &K::conv_padding_slice_optimization, "conv_mul4", nullptr},
      // After the matmul batch-normalisation fold, whose add it takes as a bias.
      {"matmul_add_optimization", &K::matmul_add_optimization, "matmul_dense", nullptr},
      // After matmul_add_optimization, which makes the dense and linear layers that get a zero bias.
      // No skip key: a dense or linear layer carries a bias operand (the writer needs one), so
      // skipping matmul_dense skips the folds around it, never this.
      {"matmul_add_zero_bias", &K::matmul_add_zero_bias, nullptr, nullptr},
      // After the matmuls became dense and linear layers with their bias taken in.
      {"matmul_activation_folding_optimization", &K::matmul_activation_folding_optimization, "matmul_dense", nullptr},
      // After the constant folding, which makes the exponent a constant.
      {"pow_to_mult_optimization", &K::pow_to_mult_optimization, "pow_to_mul", nullptr},
      // After matmul_add_optimization, which makes linear layers of matmuls.
      {"linear_to_dense_optimization", &K::linear_to_dense_optimization, nullptr, nullptr},
      // Before quantize_pool and the reshape merging, which work on the pool and reshape it makes.
      {"mean_reduce_to_avg_pool_optimization", &K::mean_reduce_to_avg_pool_optimization, nullptr, nullptr},
      // No order need known among the rows around it.
      {"concat_to_resize_optimization_form1", &K::concat_to_resize_optimization_form1, nullptr, nullptr},
      {"concat_to_resize_optimization_form2", &K::concat_to_resize_optimization_form2, nullptr, nullptr},
      // Before remove_additional_reshape_optimization, which merges the reshapes it makes.
      {"replace_transpose_reshape_optimization", &K::replace_transpose_reshape_optimization, nullptr, nullptr},
      // After the passes that leave reshapes (mean to pool, transposes that are reshapes).
      {"remove_additional_reshape_optimization", &K::remove_additional_reshape_optimization, nullptr, nullptr},
      // After mean_reduce_to_avg_pool_optimization (which makes average pools) and the reshape merging:
      // it looks for at most one reshape on each side of the pool.
      {"quantize_pool", &K::quantize_pool, "quant_pool", nullptr},
      // No order need known among the rows around it.
      {"fold_padding_optimization", &K::fold_padding_optimization, "fold_pad", nullptr},
      // No order need known: the concat-to-resize rewrites match concats of two operands, and this
      // changes only concats of more than 16.
      {"concat_n_split_optimization", &K::concat_n_split_optimization, "concatN", nullptr},
      // After the activation folding, which takes an int8 activation only into a layer on its grid: a
      // layer turned uint8 first keeps its activation as a layer of its own.
      {"force_activations_to_uint8", &K::force_activations_to_uint8, nullptr, activations_uint8},
      // After the activation folding: a sigmoid taken into its layer stays there.
      {"sigmoid_expansion_optimization", &K::sigmoid_expansion_optimization, "sigmoid_expand", nullptr},
      // No order need known among the rows around it.
      {"quantize_dequant_ops_optimization", &K::quantize_dequant_ops_optimization, "quantize_dequant_ops", nullptr},
      // No order need known among the rows around it.
      {"adjust_transpose_conv_filter_datatype", &K::adjust_transpose_conv_filter_datatype, nullptr, tconv_filter_type_set},
      // No order need known: moved to the top of the list it leaves every suite passing, and no pass
      // was found that changes what it does next to an input (tried: the quant and pool folds, the
      // mean-to-pool and reshape rewrites, the sigmoid expansion, the uint8 activations).
      {"adjust_input_type", &K::adjust_input_type, nullptr, input_type_set},
      // After force_activations_to_uint8, which may turn the layer that delivers an output uint8:
      // the output then gets a quant back to the requested type.
      {"adjust_output_type", &K::adjust_output_type, nullptr, output_type_set},
      // No order need known: it requantises the bias of every conv that reads the filter, copied
      // apart or not (a bias that anything else reads too is copied for the filter's convs here).
      // (The folds into filters and biases write float convs only.)
      {"to_tensor_quant", &K::to_tensor_quant, nullptr, quant_tensor_set},
      // No order need known: a filter it stretches once serves every conv that reads it, and the
      // bias of each such conv follows the filter (copied for the filter's convs where anything
      // else reads it too), as in to_tensor_quant.
      {"to_channel_quant", &K::to_channel_quant, nullptr, quant_channel_set},
      // Last: after every pass that reads or writes zero points.
      {"clean_zero_point", &K::clean_zero_point, nullptr, nullptr},
  };
  return steps;
}

// The skip keys a user may not give: without the pass the file would compute something else
// (the layer contract needs what it does). Every other key may be skipped: the file then
// computes the same numbers with other layers.
const std::vector<RequiredPass>& required_passes() {
  static const std::vector<RequiredPass> required = {
      {"transpose_conv_rotate",
       "a transposed-convolution layer stores its kernel turned by 180 degrees, which this pass does; "
       "without it every transposed convolution computes another result"},
  };
  return required;
}

void GraphPasses::run_step(const PipelineStep& step) {
  const AllocationSite site("running", step.name);
  (this->*step.pass)();
}

void GraphPasses::optimize_network() {
  for (const auto& required : required_passes()) {
    if (std::find(skip_optimizations.begin(), skip_optimizations.end(), required.skip_key) !=
        skip_optimizations.end()) {
      throw ValueError(fmt::format("skip_optimizations (--skip-optimizations) cannot skip {}: {}",
                                   required.skip_key, required.why));
    }
  }
  // A skip key that covers several steps is tested once, before the first of them, and
  // decides the whole group.
  const char* group_key = nullptr;
  bool group_skipped = false;
  for (const auto& step : pipeline()) {
    if (!step.skip_key) {
      group_key = nullptr;
    } else if (!group_key || std::string_view(group_key) != step.skip_key) {
      group_key = step.skip_key;
      group_skipped = std::find(skip_optimizations.begin(), skip_optimizations.end(),
                                step.skip_key) != skip_optimizations.end();
    }
    if (step.skip_key && group_skipped) continue;
    if (step.condition && !step.condition(*this)) continue;
    run_step(step);
  }
}

void GraphPasses::optimize() {
  if (optimized) return;
  const BudgetScope budget_scope(budget);
  source_outputs = orig_outputs;
  // The model's state is decided before any pass could fold, copy or lay it out.
  hold_copy_targets();
  // The layers the host asks for by name are kept as the outputs are (asked_layers_kept).
  const std::size_t outputs = orig_outputs.size();
  TextList asked = layers_asked.save_layers;
  for (const auto& pair : layers_asked.copy_layers) {
    for (std::size_t i = 0; i < std::min<std::size_t>(pair.size(), 2); ++i) asked.push_back(pair[i]);
  }
  for (const auto& name : asked) {
    const auto holds = [&name](const TextList& names) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (!kx_nx_graph.has_node(name) || holds(orig_inputs) || holds(orig_outputs)) continue;
    orig_outputs.push_back(name);
    source_outputs.push_back(name);
  }
  asked_layers_kept = orig_outputs.size() - outputs;
  const auto take_out_asked = [this, outputs] {
    orig_outputs.resize(std::min(orig_outputs.size(), outputs));
    source_outputs.resize(std::min(source_outputs.size(), outputs));
    asked_layers_kept = 0;
  };
  try {
    optimize_network();
    keep_output_names(source_outputs);
  } catch (...) {
    take_out_asked();
    throw;
  }
  take_out_asked();
  // Behind every reader and pass: no layer goes to the writer with a Shape its operands
  // contradict.
  check_layer_shapes(kx_nx_graph);
  optimized = true;
}

}  // namespace kestrova_qnf
