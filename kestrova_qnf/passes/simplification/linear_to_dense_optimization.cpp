// A linear layer holds its weights output features first ([out, in]); a dense layer holds
// them input features first. A linear whose weight constant only it reads becomes a dense
// layer with the weight stored transposed.
// Precondition: the weight constant serves this layer alone and is no model output (it is
// transposed in place).

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::linear_to_dense_optimization() {
  for (auto& [name, rec] : kx_nx_graph.nodes_with_data()) {
    Record& linear = *rec;
    if (!op_is(linear, "linear")) continue;
    const std::string weight_name = linear.at("B").as_text();
    Record& weight = kx_nx_graph.node(weight_name);
    if (!op_is(weight, "constant") || !serves_one_reader_alone(*this, weight_name)) {
      // The layer stays a linear layer, which computes the same (its weight held [out, in]).
      print_warning("Currently unable to modify linear to dense for " + name + ": its weight " +
                    weight_name +
                    " is shared (by another layer or as a model output) or not a constant; it stays a "
                    "linear layer.");
      continue;
    }
    tensor_dict.set(weight_name, deferred_transpose(tensor_dict.at(weight_name), {1, 0}));
    const IntList shape = output_shape_of(weight);
    weight.set("output_shape", IntList{checked_at(shape, 1), checked_at(shape, 0)});
    // Per-channel scales run along the output features, which are now axis 1.
    const Value* scale = weight.get("quant_scale");
    if (Value* axis = weight.get("quant_axis"); axis && scale && simplify::is_per_channel(*scale)) {
      const std::int64_t a = axis->to_int();
      if (a == 0 || a == -2) *axis = Value(std::int64_t{1});
      else if (a == 1 || a == -1) *axis = Value(std::int64_t{0});
    }
    linear.set("op", "dense");
  }
}

}  // namespace kestrova_qnf
