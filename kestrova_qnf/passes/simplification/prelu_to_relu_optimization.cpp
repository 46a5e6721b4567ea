// A prelu whose slopes are all zero is a relu.
// Precondition: every slope's real value is 0 (a quantised slope by scale · (q − zero), so a
// stored 0 off the zero point is a slope), and the slopes do not widen the result beyond x
// (a relu's result has its operand's shape).

#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::prelu_to_relu_optimization() {
  FoldAway fold(*this);
  for (auto& [name, rec] : kx_nx_graph.nodes_with_data()) {
    Record& node = *rec;
    if (!op_is(node, "prelu")) continue;
    const std::string scales = node.at("scales").as_text();
    if (!op_is(kx_nx_graph.node(scales), "constant")) continue;
    const Value* x = node.get("x");
    const Record* x_node = x != nullptr && x->is_text() ? kx_nx_graph.find_node(x->as_text()) : nullptr;
    const Value* x_shape = x_node != nullptr ? x_node->get("output_shape") : nullptr;
    const Value* shape = node.get("output_shape");
    if (x_shape != nullptr && shape != nullptr && !(*x_shape == *shape)) continue;
    // NaN counts as a slope, -0.0 does not; no slopes at all is a relu too.
    const auto slopes = real_values(kx_nx_graph.node(scales), tensor_dict.at(scales));
    if (!slopes || any(*slopes)) continue;
    node.set("op", "relu");
    node.erase("scales");
    simplify::drop_operand_edge(kx_nx_graph, scales, name);
    fold.remove_if_unused(scales);
  }
  fold.apply();
}

}  // namespace kestrova_qnf
