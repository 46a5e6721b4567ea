// x to the power of a constant 2 is x times x.
// Precondition: the exponent is a one-element constant whose real value is 2, and the result
// has the base's shape (an exponent of shape [1] beside a base of rank 0 widens the result to
// [1], which x times x does not).

#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::pow_to_mult_optimization() {
  FoldAway fold(*this);
  for (auto& [name, rec] : kx_nx_graph.nodes_with_data()) {
    Record& node = *rec;
    if (!op_is(node, "pow")) continue;
    const std::string exponent = node.at("y").as_text();
    if (!simplify::is_one_element_constant(kx_nx_graph, exponent)) continue;
    // The exponent's real value (a quantised constant by scale · (q − zero)) is 2.
    const auto e = real_values(kx_nx_graph.node(exponent), tensor_dict.at(exponent));
    if (!e || e->empty() || e->get_double(0) != 2.0) continue;
    const Value* base_shape = kx_nx_graph.node(node.at("x").as_text()).get("output_shape");
    const Value* result_shape = node.get("output_shape");
    if (base_shape == nullptr || result_shape == nullptr || *base_shape != *result_shape) continue;
    node.set("op", "mul");
    const Value base = node.at("x");
    node.set("y", base);
    // The base keeps its one edge for both operands; the exponent's edge goes (unless the
    // exponent is the base itself).
    simplify::drop_operand_edge(kx_nx_graph, exponent, name);
    fold.remove_if_unused(exponent);
  }
  fold.apply();
}

}  // namespace kestrova_qnf
