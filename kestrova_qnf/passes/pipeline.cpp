// optimize() and the fixed order of the pass pipeline.

#include <algorithm>
#include <string_view>

#include "kestrova_qnf/passes/graph_passes.hpp"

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

const std::vector<GraphPasses::PipelineStep>& GraphPasses::pipeline() {
  static const std::vector<PipelineStep> steps = {
      {"const_unary_binary_optimization", &K::const_unary_binary_optimization, "const_combine", nullptr},
      {"scale_zero_to_list", &K::scale_zero_to_list, nullptr, nullptr},
      {"shared_filter_split_optimization", &K::shared_filter_split_optimization, "shared_const_split", nullptr},
      {"shared_bias_split_optimization", &K::shared_bias_split_optimization, "shared_const_split", nullptr},
      {"conv_add_zero_bias", &K::conv_add_zero_bias, nullptr, nullptr},
      {"prelu_to_relu_optimization", &K::prelu_to_relu_optimization, "prelu_relu", nullptr},
      {"relu6_optimization", &K::relu6_optimization, "relu6", nullptr},
      {"rsqrt_eps_optimization", &K::rsqrt_eps_optimization, "rsqrt_eps", nullptr},
      {"matmul_batchnorm_folding_optimization", &K::matmul_batchnorm_folding_optimization, "mm_bn", nullptr},
      {"conv_mul_fold_optimization", &K::conv_mul_fold_optimization, "conv_mul", nullptr},
      {"conv_add_bias_optimization", &K::conv_add_bias_optimization, "conv_bias", nullptr},
      {"conv_batchnorm_folding_optimization", &K::conv_batchnorm_folding_optimization, "conv_bn", nullptr},
      {"panel_shuffle_optimization", &K::panel_shuffle_optimization, nullptr, panel_shuffle_set},
      {"conv_activation_folding_optimization", &K::conv_activation_folding_optimization, "conv_activ", nullptr},
      {"transpose_conv_rotation_optimization", &K::transpose_conv_rotation_optimization, "transpose_conv_rotate", nullptr},
      {"batchnorm_removal_optimization", &K::batchnorm_removal_optimization, "bn_remove", nullptr},
      {"conv_padding_slice_optimization", &K::conv_padding_slice_optimization, "conv_mul4", nullptr},
      {"matmul_add_optimization", &K::matmul_add_optimization, "matmul_dense", nullptr},
      {"matmul_add_zero_bias", &K::matmul_add_zero_bias, "matmul_dense", nullptr},
      {"matmul_activation_folding_optimization", &K::matmul_activation_folding_optimization, "matmul_dense", nullptr},
      {"pow_to_mult_optimization", &K::pow_to_mult_optimization, "pow_to_mul", nullptr},
      {"linear_to_dense_optimization", &K::linear_to_dense_optimization, nullptr, nullptr},
      {"mean_reduce_to_avg_pool_optimization", &K::mean_reduce_to_avg_pool_optimization, nullptr, nullptr},
      {"concat_to_resize_optimization_form1", &K::concat_to_resize_optimization_form1, nullptr, nullptr},
      {"concat_to_resize_optimization_form2", &K::concat_to_resize_optimization_form2, nullptr, nullptr},
      {"replace_transpose_reshape_optimization", &K::replace_transpose_reshape_optimization, nullptr, nullptr},
      {"remove_additional_reshape_optimization", &K::remove_additional_reshape_optimization, nullptr, nullptr},
      {"quantize_pool", &K::quantize_pool, "quant_pool", nullptr},
      {"fold_padding_optimization", &K::fold_padding_optimization, "fold_pad", nullptr},
      {"concat_n_split_optimization", &K::concat_n_split_optimization, "concatN", nullptr},
      {"force_activations_to_uint8", &K::force_activations_to_uint8, nullptr, activations_uint8},
      {"sigmoid_expansion_optimization", &K::sigmoid_expansion_optimization, "sigmoid_expand", nullptr},
      {"quantize_dequant_ops_optimization", &K::quantize_dequant_ops_optimization, "quantize_dequant_ops", nullptr},
      {"adjust_transpose_conv_filter_datatype", &K::adjust_transpose_conv_filter_datatype, nullptr, tconv_filter_type_set},
      {"adjust_input_type", &K::adjust_input_type, nullptr, input_type_set},
      {"adjust_output_type", &K::adjust_output_type, nullptr, output_type_set},
      {"to_tensor_quant", &K::to_tensor_quant, nullptr, quant_tensor_set},
      {"to_channel_quant", &K::to_channel_quant, nullptr, quant_channel_set},
      {"clean_zero_point", &K::clean_zero_point, nullptr, nullptr},
  };
  return steps;
}

void GraphPasses::run_step(const PipelineStep& step) {
  const AllocationSite site("running", step.name);
  (this->*step.pass)();
}

void GraphPasses::optimize_network() {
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
  const std::vector<std::string> source_outputs = orig_outputs;
  optimize_network();
  keep_output_names(source_outputs);
  optimized = true;
}

}  // namespace kestrova_qnf
