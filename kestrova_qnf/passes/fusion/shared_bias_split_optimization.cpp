// shared_bias_split_optimization: a bias constant that several conv layers read stays with
// the layer whose name sorts first; each further conv gets a copy of its own, named after
// the constant + "_copy" + a counter (a quantised copy takes its layer's input scale times
// filter scale), so that the folds that add into a bias change one layer only. The walk is
// shared with the filter split (shared_constant_split).
// Precondition: none on values: every copy holds the shared constant's real values.

#include "kestrova_qnf/passes/fusion/shared_constant_split.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf {

void GraphPasses::shared_bias_split_optimization() {
  fusion::split_shared_constants(*this, fusion::ConvConstant::bias);
}

}  // namespace kestrova_qnf
