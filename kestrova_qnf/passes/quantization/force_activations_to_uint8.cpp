// force_activations_to_uint8 (when the option activation_datatype is "uint8"): every int8
// layer that carries an activation produces uint8 instead: its zero point moves up by 128,
// so the real values it stores stay the same. A model without such a layer is said: the
// option changes nothing.
// Precondition: an int8 layer with an activation on a grid (a scale and a zero point) whose
// zero point + 128 fits uint8: every stored real value stays. A layer without a grid holds
// plain integers, whose negative values uint8 cannot hold and which have no zero point to
// move: it is refused naming the layer, and so is a zero point that does not fit.

#include <fmt/format.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::force_activations_to_uint8() {
  std::size_t changed = 0;
  for (auto& [name, node] : kx_nx_graph.nodes_with_data()) {
    if (!node->contains("activation") || !quant::has_datatype(*node, dtypes::int8)) continue;
    if (!has_quant_grid(*node)) {
      throw ValueError(fmt::format(
          "activation_datatype (--activation-datatype uint8) cannot move the int8 {} layer '{}' to "
          "uint8: it carries no quantisation grid (scale and zero point), so it holds plain integers, "
          "which have no zero point to move and whose negative values uint8 cannot hold",
          model_graph::op_of(*node), name));
    }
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
