// Quantisation and datatype passes that are not written yet leave the graph unchanged.
// Each pass moves to its own file in this folder when it is written.

#include "kestrova_qnf/optimizer/kestrova_optimizer.hpp"

namespace kestrova_qnf {

void KestrovaOptimizer::conv_add_zero_bias() {}
void KestrovaOptimizer::matmul_add_zero_bias() {}
void KestrovaOptimizer::scale_zero_to_list() {}
void KestrovaOptimizer::to_tensor_quant() {}
void KestrovaOptimizer::to_channel_quant() {}
void KestrovaOptimizer::quantize_pool() {}
void KestrovaOptimizer::quantize_dequant_ops_optimization() {}
void KestrovaOptimizer::sigmoid_expansion_optimization() {}
void KestrovaOptimizer::adjust_input_type() {}
void KestrovaOptimizer::adjust_transpose_conv_filter_datatype() {}
void KestrovaOptimizer::adjust_output_type() {}
void KestrovaOptimizer::force_activations_to_uint8() {}
void KestrovaOptimizer::clean_zero_point() {}
void KestrovaOptimizer::update_alt_inputs() {}

}  // namespace kestrova_qnf
