// clean_zero_point: every zero point leaves the pipeline as a one-dimensional int32 array
// (a number becomes one entry; a list, or an array of any shape, is flattened). The last
// pass of the pipeline.
// Precondition: none; only how zero points are stored changes.

#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::clean_zero_point() {
  for (auto& [name, node] : kx_nx_graph.nodes_with_data()) {
    Value* zero_point = node->get("zero_point");
    if (!zero_point) continue;
    if (zero_point->is_array()) {
      const NdArray& z = zero_point->as_array();
      *zero_point = astype(reshape(z, {z.size()}), dtypes::int32);
    } else {
      *zero_point = NdArray::from_ints(dtypes::int32, zero_point->is_number()
                                                          ? IntList{zero_point->to_int()}
                                                          : zero_point->to_int_list());
    }
  }
}

}  // namespace kestrova_qnf
