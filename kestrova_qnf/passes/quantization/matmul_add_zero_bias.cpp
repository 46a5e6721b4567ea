// matmul_add_zero_bias: every dense and linear layer without a bias gets a constant of
// zeros as its bias, so that later passes and the writer always find one. A quantised
// layer's bias is int32 with the scale A's scale x B's scale. The step is shared with the
// convs (zero_bias.hpp).
// Precondition: the layer has no bias (a bias of zeros adds nothing).

#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/quantization/zero_bias.hpp"

namespace kestrova_qnf {

namespace {
constexpr quant::ZeroBiasKind kMatmulKind{"dense", "linear", "A", "B"};
}  // namespace

void GraphPasses::matmul_add_zero_bias() { quant::add_zero_biases(*this, kMatmulKind); }

}  // namespace kestrova_qnf
