// conv_add_zero_bias: every conv and transpose_conv without a bias gets a constant of zeros
// as its bias, so that later passes (the bias fold adds into it) and the writer always find
// one. A quantised layer's bias is int32 with the scale input scale x filter scale. The step
// is shared with the dense and linear layers (zero_bias.hpp).
// Precondition: the layer has no bias (a bias of zeros adds nothing).

#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/quantization/zero_bias.hpp"

namespace kestrova_qnf {

namespace {
constexpr quant::ZeroBiasKind kConvKind{"conv", "transpose_conv", "input", "filter"};
}  // namespace

void GraphPasses::conv_add_zero_bias() { quant::add_zero_biases(*this, kConvKind); }

}  // namespace kestrova_qnf
