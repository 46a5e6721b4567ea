// quantize_dequant_ops_optimization: a float exp between a dequant and a quant becomes one
// quantised exp that reads the dequant's input and carries the quant's parameters; the
// quant leaves the graph, the dequant too once nothing else reads it.
// Precondition: the dequant reads its input on the grid the input is stored on (it carries no
// grid of its own, or the input's), so the exp reading the input directly gets the same values;
// the exp is no model output (its float result would be delivered on the quant's grid).

#include <string>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

namespace {

// Folds `name` when it is a float exp between a dequant and a quant; returns whether it did.
bool fold_exp(GraphPasses& opt, const std::string& name, Record& exp) {
  Graph& g = opt.kx_nx_graph;
  if (!op_is(exp, "exp") || !is_float32_or_untyped(exp) || is_model_output(opt, name)) return false;
  const std::string dequant_name = exp.at("x").as_text();
  if (!op_is(g.node(dequant_name), "dequant")) return false;
  const Record& dequant = g.node(dequant_name);
  const Record& input = g.node(dequant.at("x").as_text());
  if (!keeps_grid_of(dequant, input)) return false;
  const auto quant_name = only_consumer(g, name);
  if (!quant_name || !op_is(g.node(*quant_name), "quant")) return false;

  const Record& quant = g.node(*quant_name);
  model_graph::copy_quant_keys(quant, exp,
                               {.rule = model_graph::QuantKeyRule::kRequired,
                                .with_datatype = true,
                                .node = *quant_name});
  const std::string source = g.node(dequant_name).at("x").as_text();
  exp.set("x", source);
  g.add_edge(source, name);
  // A dequant that is a model output stays for it.
  if (g.out_degree(dequant_name) == 1 && !is_model_output(opt, dequant_name)) {
    g.remove_node(dequant_name);
  } else {
    g.remove_edge(dequant_name, name);
  }
  const std::string quant_copy = *quant_name;
  opt.rewire_out_edges(quant_copy, name);
  g.remove_node(quant_copy);
  quant::replace_each(opt.orig_outputs, quant_copy, name);
  return true;
}

}  // namespace

void GraphPasses::quantize_dequant_ops_optimization() {
  // A fold turns its exp quantised and removes its quant (and the dequant when nothing else
  // reads it); no other exp gains or loses its match, so one walk folds them all, in node
  // order, as starting over after each fold would.
  walk_with_restarts(kx_nx_graph, [&](const std::string& name, Record& node)
                                      -> std::optional<std::vector<std::string>> {
    if (!fold_exp(*this, name, node)) return std::nullopt;
    return std::vector<std::string>{};
  });
}

}  // namespace kestrova_qnf
