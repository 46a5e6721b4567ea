// A relu whose only consumer is min(relu, 6) is a relu6; the min goes and its consumers,
// and its place as a model output, pass to the relu6.
// Precondition: the min's other operand is a one-element constant whose real value is 6, the
// min is the relu's only consumer and the relu is no model output.

#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::relu6_optimization() {
  FoldAway fold(*this);
  for (auto& [name, rec] : kx_nx_graph.nodes_with_data()) {
    Record& relu = *rec;
    if (!op_is(relu, "relu")) continue;
    const auto min = only_consumer(kx_nx_graph, name);
    if (!min || !op_is(kx_nx_graph.node(*min), "min")) continue;
    const std::string six = other_operand(kx_nx_graph, *min, name);
    if (!simplify::is_one_element_constant(kx_nx_graph, six)) continue;
    // The constant's real value (a quantised constant by scale · (q − zero)) is 6.
    const auto bound = real_values(kx_nx_graph.node(six), tensor_dict.at(six));
    if (!bound || bound->get_double(0) != 6.0) continue;
    // A relu that is itself a model output would change its value.
    if (!fold.may_fold_into(name)) continue;

    relu.set("op", "relu6");
    if (kx_nx_graph.out_degree(six) == 1 && !is_model_output(*this, six)) fold.remove(six);
    fold.fold(*min, name);
  }
  fold.apply();
}

}  // namespace kestrova_qnf
