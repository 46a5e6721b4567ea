// Layer fusion passes that are not written yet leave the graph unchanged. Each pass moves
// to its own file in this folder when it is written.

#include "kestrova_qnf/optimizer/kestrova_optimizer.hpp"

namespace kestrova_qnf {

void KestrovaOptimizer::conv_add_bias_optimization() {}
void KestrovaOptimizer::conv_mul_fold_optimization() {}
void KestrovaOptimizer::conv_batchnorm_folding_optimization() {}
void KestrovaOptimizer::conv_activation_folding_optimization() {}
void KestrovaOptimizer::matmul_activation_folding_optimization() {}
void KestrovaOptimizer::matmul_add_optimization() {}
void KestrovaOptimizer::matmul_batchnorm_folding_optimization() {}
void KestrovaOptimizer::batchnorm_removal_optimization() {}
void KestrovaOptimizer::shared_filter_split_optimization() {}
void KestrovaOptimizer::shared_bias_split_optimization() {}
void KestrovaOptimizer::fold_padding_optimization() {}
void KestrovaOptimizer::panel_shuffle_optimization() {}
void KestrovaOptimizer::transpose_conv_rotation_optimization() {}

}  // namespace kestrova_qnf
