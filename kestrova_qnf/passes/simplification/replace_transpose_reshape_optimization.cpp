// A transpose that moves at most one axis of size other than 1 leaves the elements in the
// same order in memory: it is a reshape. (Conservative: a permutation that moves two larger
// axes without changing their relative order stays a transpose.)

#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::replace_transpose_reshape_optimization() {
  for (auto& [name, rec] : kx_nx_graph.nodes_with_data()) {
    Record& node = *rec;
    if (!op_is(node, "transpose")) continue;
    const IntList axes = node.at("axes").to_int_list();
    const IntList shape = output_shape_of(node);
    int moved_sizes = 0;
    for (std::size_t i = 0; i < axes.size(); ++i) {
      if (axes[i] != static_cast<std::int64_t>(i) && i < shape.size() && shape[i] != 1) {
        ++moved_sizes;
      }
    }
    if (moved_sizes <= 1) {
      node.erase("axes");
      node.set("op", "reshape");
    }
  }
}

}  // namespace kestrova_qnf
