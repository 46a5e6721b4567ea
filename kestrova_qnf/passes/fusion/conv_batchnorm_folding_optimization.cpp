// conv_batchnorm_folding_optimization: a float conv with a square output whose only
// consumer is a batch normalisation takes the normalisation's per-channel factor into its
// filter and its shift into its bias; the batch normalisation leaves the graph.
// Precondition: the conv's activation is linear (the normalisation reads its activated
// result), one factor per output channel, filter and bias float constants read by this conv
// alone and no model outputs (they are rewritten in place), and the normalisation's five
// operands constants; each checked before the array it guards is read.

#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/fusion/fusion_helpers.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::conv_batchnorm_folding_optimization() {
  Graph& graph = kx_nx_graph;
  FoldAway fold(*this);
  for (auto& [conv, rec] : graph.nodes_with_data()) {
    if (!op_is(*rec, "conv")) continue;
    if (!fusion::has_linear_activation(*rec)) continue;
    const auto bn = only_consumer(graph, conv);
    if (!bn) continue;
    const IntList out_shape = rec->at("output_shape").to_int_list();
    if (out_shape.size() < 3 || checked_at(out_shape, 1) != checked_at(out_shape, 2)) continue;
    const std::string filter = rec->at("filter").as_text();
    if (!serves_one_reader_alone(*this, filter)) continue;
    if (!op_is(graph.node(*bn), "batch_normalization")) continue;

    if (!fold.may_fold_into(conv)) continue;
    // Quantised filters do not take float factors.
    if (!is_float32_or_untyped(*rec) || !fusion::holds_float_values(*this, filter)) continue;
    // The new bias replaces the array: it must serve this conv alone.
    const std::string bias = model_graph::bias_name(*rec);
    if (!serves_one_reader_alone(*this, bias) || !fusion::holds_float_values(*this, bias)) continue;

    // The normalisation's operands are constants (an NNEF one may read a computed mean).
    const auto params = fusion::read_batchnorm(*this, graph.node(*bn));
    if (!params) continue;
    const NdArray& weights = tensor_dict.at(filter);
    const std::int64_t axis = fusion::filter_output_axis(*rec);
    if (weights.ndim() != 4) continue;
    const std::int64_t channels = weights.shape()[static_cast<std::size_t>(axis)];
    const auto factor = fusion::per_channel_values(params->factor, channels);
    const auto shift = fusion::per_channel_values(params->folded_shift(), channels);
    const NdArray& old_bias = tensor_dict.at(bias);
    if (!factor || !shift || old_bias.size() != channels) continue;
    const auto scaled = fusion::scale_output_channels(weights, *factor, axis);
    if (!scaled) continue;
    NdArray new_bias =
        reshape(add(multiply(reshape(old_bias, {channels}), *factor), *shift), old_bias.shape());

    tensor_dict.set(filter, *scaled);
    tensor_dict.set(bias, std::move(new_bias));
    for (const auto& name : params->operand_names()) fold.remove_if_unused(name);
    fold.fold(*bn, conv);
  }
  fold.apply();
}

}  // namespace kestrova_qnf
