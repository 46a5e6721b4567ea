// A reshape whose only consumer is another reshape is bypassed: the second reshape reads the
// first one's input and the first one goes. Chains collapse into their last reshape.
// Precondition: the first reshape is no model output and stores on its input's grid (it has
// no grid of its own, or the input's): a grid of its own would round and clip what it moves.

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::remove_additional_reshape_optimization() {
  walk_with_restarts(
      kx_nx_graph,
      [&](const std::string& name, Record& first) -> std::optional<std::vector<std::string>> {
        if (!op_is(first, "reshape")) return std::nullopt;
        const auto second = only_consumer(kx_nx_graph, name);
        if (!second || !op_is(kx_nx_graph.node(*second), "reshape")) return std::nullopt;
        // A model output keeps its node.
        if (is_model_output(*this, name)) return std::nullopt;

        const std::string input = first.at("input").as_text();
        if (!keeps_grid_of(first, kx_nx_graph.node(input))) return std::nullopt;
        // Only the producers of the removed reshape change their consumers, so only they
        // can start a new match.
        std::vector<std::string> touched = kx_nx_graph.predecessors(name);
        touched.push_back(input);
        kx_nx_graph.node(*second).set("input", input);
        kx_nx_graph.add_edge(input, *second);
        kx_nx_graph.remove_node(name);
        return touched;
      });
}

}  // namespace kestrova_qnf
