#pragma once
// The step that both zero-bias passes share (conv_add_zero_bias and matmul_add_zero_bias):
// every layer of the given kinds without a bias gets a constant of zeros as its bias, so
// that later passes and the writer always find one. A quantised layer's bias is int32 with
// the scale input scale x weight scale: a quantised layer whose input has more than one scale,
// or whose weight has neither one scale nor one per output channel, is refused naming the
// layer and that operand.

#include <string_view>

namespace kestrova_qnf {
class GraphPasses;
}

namespace kestrova_qnf::quant {

// The two layer ops that get a zero bias, and the keys of their activation and weight
// operands (whose scales give a quantised bias its scale).
struct ZeroBiasKind {
  std::string_view op1, op2;
  std::string_view activation_key, weight_key;
};

// Gives every `kind` layer without a bias a zero bias named after the layer + "_zero_bias"
// (a free name), with one entry per output channel, in the order of the layers.
void add_zero_biases(GraphPasses& opt, const ZeroBiasKind& kind);

}  // namespace kestrova_qnf::quant
