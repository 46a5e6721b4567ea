// force_activations_to_uint8 (when the option activation_datatype is "uint8"): every int8
// layer that carries an activation produces uint8 instead: its zero point moves up by 128,
// so the real values it stores stay the same. A model without such a layer is said: the
// option changes nothing.
// Precondition: an int8 layer with an activation whose zero point + 128 fits uint8 (otherwise
// refused naming the layer): every stored real value stays.

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::force_activations_to_uint8() {
  std::size_t changed = 0;
  for (auto& [name, node] : kx_nx_graph.nodes_with_data()) {
    if (!node->contains("activation") || !quant::has_datatype(*node, dtypes::int8)) continue;
    const NdArray zero_point = quant::shift_zero_point(
        quant::param_array(*node, "zero_point"), dtypes::int8, dtypes::uint8, name);
    node->set("datatype", dtypes::uint8);
    node->set("data_format", "UINT8");
    node->set("zero_point", zero_point);
    ++changed;
  }
  if (changed == 0) {
    print_warning("activation_datatype (--activation-datatype uint8) changes nothing: the model has no "
                  "int8 layer that carries an activation");
  }
}

}  // namespace kestrova_qnf
