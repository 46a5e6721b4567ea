// shared_filter_split_optimization: a filter constant that several conv layers read stays
// with the layer whose name sorts first; each further conv gets a copy of its own, named
// after the constant + "_copy" + a counter, so that the folds that write into a filter
// change one layer only. The walk is shared with the bias split (shared_constant_split).
// Precondition: none on values: every copy holds the shared constant's values.

#include "kestrova_qnf/passes/fusion/shared_constant_split.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf {

void GraphPasses::shared_filter_split_optimization() {
  fusion::split_shared_constants(*this, fusion::ConvConstant::filter);
}

}  // namespace kestrova_qnf
