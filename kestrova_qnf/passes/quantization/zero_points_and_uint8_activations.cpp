// force_activations_to_uint8: int8 layers that carry an activation produce uint8 instead
// (zero point moved up by 128, same real values).
// clean_zero_point: every zero point leaves the pipeline as an int32 vector.
// update_alt_inputs: `alt_input` names follow the record of folded nodes.

#include <fmt/format.h>

#include <set>
#include <string>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::force_activations_to_uint8() {
  for (auto& [name, node] : kx_nx_graph.nodes_with_data()) {
    if (!node->contains("activation") || !quant::has_datatype(*node, dtypes::int8)) continue;
    const NdArray zero_point = quant::shift_zero_point(
        quant::param_array(*node, "zero_point"), dtypes::int8, dtypes::uint8, name);
    node->set("datatype", dtypes::uint8);
    node->set("data_format", "UINT8");
    node->set("zero_point", zero_point);
  }
}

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

void GraphPasses::update_alt_inputs() {
  for (auto& [name, node] : kx_nx_graph.nodes_with_data()) {
    Value* alt = node->get("alt_input");
    if (!alt) continue;
    std::string target = alt->as_text();
    // Follow the chain of folds; a chain that comes back to a name it passed ends there.
    std::set<std::string> seen{target};
    for (auto it = relabeled_names.find(target);
         it != relabeled_names.end() && seen.insert(it->second).second;
         it = relabeled_names.find(target)) {
      target = it->second;
    }
    *alt = Value(target);
  }
}

}  // namespace kestrova_qnf
