// A transpose whose axes of size other than 1 keep their relative order leaves the elements
// in the same order in memory: it is a reshape. Moving axes of size 1 around them changes
// only the shape.

#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

namespace {

// Precondition: the input axes of size other than 1 appear in increasing order in `perm`
// (output position i holds input axis perm[i], of size out_shape[i]; an unknown size counts
// as other than 1).
bool keeps_memory_order(const IntList& perm, const IntList& out_shape) {
  if (perm.size() != out_shape.size()) return false;
  std::int64_t last = -1;
  for (std::size_t i = 0; i < perm.size(); ++i) {
    if (out_shape[i] == 1) continue;
    if (perm[i] <= last) return false;
    last = perm[i];
  }
  return true;
}

}  // namespace

void GraphPasses::replace_transpose_reshape_optimization() {
  for (auto& [name, rec] : kx_nx_graph.nodes_with_data()) {
    Record& node = *rec;
    if (!op_is(node, "transpose")) continue;
    if (!keeps_memory_order(node.at("axes").to_int_list(), output_shape_of(node))) continue;
    node.erase("axes");
    node.set("op", "reshape");
  }
}

}  // namespace kestrova_qnf
