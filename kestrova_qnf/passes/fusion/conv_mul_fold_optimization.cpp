// conv_mul_fold_optimization: a float conv whose only consumer multiplies it by one
// constant factor per output channel takes the factors into its filter (and into a
// non-zero bias); the mul leaves the graph.
// Precondition: the conv's activation is linear (the mul reads its activated result), one
// factor per output channel, filter and non-zero bias float constants (not operands the model
// computes) read by this conv alone and no model outputs (they are rewritten in place).

#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/fusion/fusion_helpers.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::conv_mul_fold_optimization() {
  Graph& graph = kx_nx_graph;
  FoldAway fold(*this);
  for (auto& [conv, rec] : graph.nodes_with_data()) {
    if (!op_is(*rec, "conv")) continue;
    if (!is_float32_or_untyped(*rec)) continue;
    if (!fusion::has_linear_activation(*rec)) continue;
    const auto mul = only_consumer(graph, conv);
    if (!mul) continue;
    const std::string filter = rec->at("filter").as_text();
    if (!serves_one_reader_alone(*this, filter)) continue;
    if (!op_is(graph.node(*mul), "mul")) continue;
    const auto factor_name = find_other_operand(graph, *mul, conv);
    if (!factor_name || !op_is(graph.node(*factor_name), "constant")) continue;
    const NdArray& factors = tensor_dict.at(*factor_name);
    const IntList out_shape = rec->at("output_shape").to_int_list();
    if (out_shape.size() < 4) continue;
    const std::int64_t channels = checked_at(out_shape, 3, "output_shape");
    // One factor per output channel, as a plain list: a single factor for many channels
    // or a factor array of another shape multiplies something else than the channels.
    if (factors.ndim() != 1 || factors.shape()[0] != channels) continue;
    if (!fold.may_fold_into(conv)) continue;
    if (!fusion::holds_float_values(*this, filter)) continue;

    const auto scaled = fusion::scale_output_channels(tensor_dict.at(filter), factors,
                                                      fusion::filter_output_axis(*rec));
    if (!scaled) continue;
    // (W x + b) m = (W m) x + b m: a bias that is not all zeros is scaled too, which needs
    // a float bias that serves this conv alone.
    std::optional<NdArray> scaled_bias;
    if (model_graph::has_bias(*rec)) {
      const std::string bias = model_graph::bias_name(*rec);
      // A bias the model computes, or a variable (the model's state, whose values are those
      // of a run), holds no array to scale: the mul stays.
      const NdArray* stored = constant_array(*this, bias);
      if (stored == nullptr) continue;
      const NdArray& b = *stored;
      if (any(b)) {
        if (!serves_one_reader_alone(*this, bias) || !fusion::holds_float_values(*this, bias) ||
            b.size() != channels) {
          continue;
        }
        scaled_bias = reshape(multiply(reshape(b, {channels}), factors), b.shape());
      }
    }

    tensor_dict.set(filter, *scaled);
    if (scaled_bias) tensor_dict.set(model_graph::bias_name(*rec), *scaled_bias);
    fold.remove_if_unused(*factor_name);
    fold.fold(*mul, conv, /*record_relabel=*/false);
  }
  fold.apply();
}

}  // namespace kestrova_qnf
