// quantize_dequant_ops_optimization: a float exp between a dequant and a quant becomes one
// quantised exp that reads the dequant's input and carries the quant's parameters; the
// quant leaves the graph, the dequant too once nothing else reads it.

#include <string>

#include "kestrova_qnf/optimizer/kestrova_optimizer.hpp"
#include "kestrova_qnf/optimizer/pass_helpers.hpp"
#include "kestrova_qnf/optimizer/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

namespace {

// Folds the first matching exp; returns whether it found one.
bool fold_one_exp(KestrovaOptimizer& opt) {
  Graph& g = opt.kx_nx_graph;
  for (auto& [name, exp] : g.nodes_with_data()) {
    if (!has_op(*exp, "exp") || !is_float32_or_untyped(*exp)) continue;
    const std::string dequant_name = exp->at("x").as_text();
    if (!has_op(g.node(dequant_name), "dequant")) continue;
    const auto quant_name = only_consumer(g, name);
    if (!quant_name || !has_op(g.node(*quant_name), "quant")) continue;

    const Record& quant = g.node(*quant_name);
    quant::take_quant_params(quant, *exp, false);
    const std::string source = g.node(dequant_name).at("x").as_text();
    exp->set("x", source);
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
    quant::replace_first(opt.orig_outputs, quant_copy, name);
    return true;
  }
  return false;
}

}  // namespace

void KestrovaOptimizer::quantize_dequant_ops_optimization() {
  // Each fold removes the quant, so the scans end; every scan starts from the first node.
  while (fold_one_exp(*this)) {
  }
}

}  // namespace kestrova_qnf
