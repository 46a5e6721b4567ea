// Graph simplification passes that are not written yet leave the graph unchanged. Each
// pass moves to its own file in this folder when it is written.

#include "kestrova_qnf/optimizer/kestrova_optimizer.hpp"

namespace kestrova_qnf {

void KestrovaOptimizer::const_unary_binary_optimization() {}
void KestrovaOptimizer::pow_to_mult_optimization() {}
void KestrovaOptimizer::prelu_to_relu_optimization() {}
void KestrovaOptimizer::relu6_optimization() {}
void KestrovaOptimizer::rsqrt_eps_optimization() {}
void KestrovaOptimizer::linear_to_dense_optimization() {}
void KestrovaOptimizer::mean_reduce_to_avg_pool_optimization() {}
void KestrovaOptimizer::squish_constants_optimization() {}
void KestrovaOptimizer::conv_padding_slice_optimization() {}
void KestrovaOptimizer::replace_transpose_reshape_optimization() {}
void KestrovaOptimizer::remove_additional_reshape_optimization() {}
void KestrovaOptimizer::concat_to_resize_optimization_form1() {}
void KestrovaOptimizer::concat_to_resize_optimization_form2() {}
void KestrovaOptimizer::concat_n_split_optimization() {}

}  // namespace kestrova_qnf
