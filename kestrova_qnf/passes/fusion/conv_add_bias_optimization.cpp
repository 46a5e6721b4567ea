// conv_add_bias_optimization: a float conv whose only consumer adds a constant takes that
// constant into its own bias array; the add leaves the graph.
// Precondition: the conv's activation is linear (the add reads its activated result), and
// the constant broadcasts to the bias's own shape (one value, or one per channel), and the bias
// is a float constant (not an operand the model computes) that serves this conv alone and is
// no model output (it is rewritten in place).

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/fusion/fusion_helpers.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::conv_add_bias_optimization() {
  Graph& graph = kx_nx_graph;
  FoldAway fold(*this);
  for (auto& [conv, rec] : graph.nodes_with_data()) {
    if (!op_is(*rec, "conv")) continue;
    if (!fusion::has_linear_activation(*rec)) continue;
    const auto add = only_consumer(graph, conv);
    if (!add) continue;
    if (!model_graph::has_bias(*rec)) continue;
    const std::string bias = model_graph::bias_name(*rec);
    if (!serves_one_reader_alone(*this, bias) || !fusion::holds_float_values(*this, bias)) continue;
    if (!is_float32_or_untyped(*rec)) continue;
    if (!op_is(graph.node(*add), "add")) continue;
    const std::string constant = other_operand(graph, *add, conv);
    if (!op_is(graph.node(constant), "constant")) continue;
    // The conv's own output would change value (and lose its name to the add's).
    if (!fold.may_fold_into(conv)) continue;

    const NdArray& added = tensor_dict.at(constant);
    const NdArray& old_bias = tensor_dict.at(bias);
    // Only a constant that is one value or one value per channel is a bias; a constant
    // that varies over the spatial positions stays an add.
    if (broadcast_shapes(old_bias.shape(), added.shape()) != old_bias.shape()) continue;
    tensor_dict.set(bias, kestrova_qnf::add(old_bias, added));

    fold.remove_if_unused(constant);
    fold.fold(*add, conv);
  }
  fold.apply();
}

}  // namespace kestrova_qnf
