// conv_activation_folding_optimization and matmul_activation_folding_optimization: a
// conv, dense or linear layer whose only consumer is a relu, relu6, tanh or sigmoid takes
// that operation as its own `activation`; the activation node leaves the graph.

#include <algorithm>
#include <array>
#include <string_view>

#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {

namespace {

constexpr std::array<std::string_view, 4> kFoldedActivations = {"relu", "tanh", "sigmoid", "relu6"};

// Where the two passes differ: which layer ops absorb, and whether quantised layers
// refuse tanh and sigmoid (whose float results do not fit a quantised conv's output).
struct ActivationFolding {
  std::array<std::string_view, 2> layer_ops;
  bool quantised_refuses_curves;
};

bool absorbs(const Record& layer, const ActivationFolding& kind) {
  return std::any_of(kind.layer_ops.begin(), kind.layer_ops.end(),
                     [&](std::string_view op) { return !op.empty() && op_is(layer, op); });
}

bool has_no_activation(const Record& layer) {
  const Value* act = layer.get("activation");
  return !act || act->is_none() || (act->is_text() && act->as_text() == "linear");
}

void fold_activations(GraphPasses& driver, const ActivationFolding& kind) {
  Graph& graph = driver.kx_nx_graph;
  FoldAway fold(driver);
  for (auto& [layer, rec] : graph.nodes_with_data()) {
    if (!absorbs(*rec, kind)) continue;
    const auto activation = only_consumer(graph, layer);
    if (!activation) continue;
    if (!has_no_activation(*rec)) continue;
    const Record& act = graph.node(*activation);
    if (kind.quantised_refuses_curves && is_int8_or_uint8(*rec) &&
        (op_is(act, "tanh") || op_is(act, "sigmoid"))) {
      continue;
    }
    const auto folded = std::find_if(kFoldedActivations.begin(), kFoldedActivations.end(),
                                     [&](std::string_view op) { return op_is(act, op); });
    if (folded == kFoldedActivations.end()) continue;
    // A layer that is itself a model output keeps its un-activated value.
    if (!fold.may_fold_into(layer)) continue;

    rec->set("activation", std::string(*folded));
    fold.fold(*activation, layer);
  }
  fold.apply();
}

}  // namespace

void GraphPasses::conv_activation_folding_optimization() {
  fold_activations(*this, {{"conv", ""}, true});
}

void GraphPasses::matmul_activation_folding_optimization() {
  fold_activations(*this, {{"dense", "linear"}, false});
}

}  // namespace kestrova_qnf
