// matmul_activation_folding_optimization: a dense or linear layer whose only consumer is a
// relu, relu6, tanh or sigmoid takes that operation as its own `activation`; the activation
// node leaves the graph. On a quantised layer only the folds that keep the stored values
// are made (see activation_folding.hpp, the walk shared with the convs).
// Precondition: the layer's activation is linear, the activation node is its only consumer,
// the layer is no model output, and what it stores stays the same (activation_folding.cpp).

#include "kestrova_qnf/passes/fusion/activation_folding.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf {

void GraphPasses::matmul_activation_folding_optimization() {
  fusion::fold_activations(*this, {"dense", "linear"});
}

}  // namespace kestrova_qnf
