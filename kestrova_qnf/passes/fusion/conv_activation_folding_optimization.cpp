// conv_activation_folding_optimization: a conv whose only consumer is a relu, relu6, tanh
// or sigmoid takes that operation as its own `activation`; the activation node leaves the
// graph. On a quantised conv only the folds that keep the stored values are made (see
// activation_folding.hpp, the walk shared with the dense and linear layers).
// Precondition: the conv's activation is linear, the activation node is its only consumer, the
// conv is no model output, and what it stores stays the same (activation_folding.cpp).

#include "kestrova_qnf/passes/fusion/activation_folding.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf {

void GraphPasses::conv_activation_folding_optimization() {
  fusion::fold_activations(*this, {"conv", ""});
}

}  // namespace kestrova_qnf
