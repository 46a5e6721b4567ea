// max(t, c) feeding only an rsqrt, with c a one-element constant, is the rsqrt of t with
// epsilon c: the rsqrt reads t directly and the max goes. An rsqrt that has an epsilon e
// already takes max(c, e): max(max(t, c), e) = max(t, max(c, e)).
// Precondition: c is a one-element float constant, the max is read by the rsqrt alone and is
// no model output.

#include <algorithm>

#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::rsqrt_eps_optimization() {
  FoldAway fold(*this);
  for (auto& [name, rec] : kx_nx_graph.nodes_with_data()) {
    Record& max = *rec;
    if (!op_is(max, "max")) continue;
    const auto rsqrt = only_consumer(kx_nx_graph, name);
    if (!rsqrt) continue;
    const Value& y = max.at("y");
    if (!y.is_text() || !kx_nx_graph.has_node(y.as_text())) continue;
    const std::string constant = y.as_text();
    if (!simplify::is_one_element_constant(kx_nx_graph, constant)) continue;
    Record& consumer = kx_nx_graph.node(*rsqrt);
    if (!op_is(consumer, "rsqrt")) continue;
    // The max's own value is a model output: it has to stay.
    if (is_model_output(*this, name)) continue;
    // A quantised constant's stored integer is not the epsilon it stands for.
    if (simplify::is_quantised_constant(*this, constant)) continue;

    double epsilon = tensor_dict.at(constant).get_double(0);
    if (const Value* own = consumer.get("epsilon"); own && !own->is_none()) {
      epsilon = std::max(epsilon, own->to_double());
    }
    consumer.set("epsilon", epsilon);
    const std::string input = max.at("x").as_text();
    consumer.set("x", input);
    kx_nx_graph.add_edge(input, *rsqrt);
    if (kx_nx_graph.out_degree(constant) == 1 && !is_model_output(*this, constant)) {
      fold.remove(constant);
    }
    fold.remove(name);
  }
  fold.apply();
}

}  // namespace kestrova_qnf
