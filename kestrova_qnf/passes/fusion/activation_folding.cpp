#include "kestrova_qnf/passes/fusion/activation_folding.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "kestrova_qnf/passes/fusion/fusion_helpers.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf::fusion {

namespace {

constexpr std::array<std::string_view, 4> kFoldedActivations = {"relu", "tanh", "sigmoid", "relu6"};

bool absorbs(const Record& layer, const std::array<std::string_view, 2>& layer_ops) {
  return std::any_of(layer_ops.begin(), layer_ops.end(),
                     [&](std::string_view op) { return !op.empty() && op_is(layer, op); });
}

bool has_integer_datatype(const Record& node) {
  const auto t = node_datatype(node);
  return t && t->is_integer();
}

// A quantisation parameter as a flat float64 vector, for comparing two of them.
NdArray flat_param(const Value& value) {
  const NdArray a = quant_param_array(value, dtypes::float64);
  return reshape(a, {a.size()});
}

// Whether `act` stores its result on the grid `layer` stores its own on: it has no
// quantisation keys of its own, or the same element type, scales, zero points and (for
// more than one scale) axis.
bool stores_on_layer_grid(const Record& layer, const Record& act) {
  if (!act.contains("quant_scale") && !act.contains("zero_point")) return true;
  if (node_datatype(act) != node_datatype(layer)) return false;
  for (const char* key : {"quant_scale", "zero_point"}) {
    const Value* a = act.get(key);
    const Value* l = layer.get(key);
    if (!a || !l || !array_equal(flat_param(*a), flat_param(*l))) return false;
  }
  if (flat_param(act.at("quant_scale")).size() > 1) {
    const Value* a = act.get("quant_axis");
    const Value* l = layer.get("quant_axis");
    if (!a || !l || !a->is_number() || !l->is_number() || a->to_int() != l->to_int()) return false;
  }
  return true;
}

// Whether a layer may take `act` as its own activation without changing what it stores.
// Precondition: a float layer takes only a float activation (one stored as integers, on a
// grid of its own, would lose its rounding and clipping); an integer layer only a relu or
// relu6 stored on its own grid.
bool keeps_stored_values(const Record& layer, const Record& act) {
  if (!has_integer_datatype(layer)) return !has_integer_datatype(act);
  if (op_is(act, "tanh") || op_is(act, "sigmoid")) return false;
  return stores_on_layer_grid(layer, act);
}

}  // namespace

void fold_activations(GraphPasses& driver, const std::array<std::string_view, 2>& layer_ops) {
  Graph& graph = driver.kx_nx_graph;
  FoldAway fold(driver);
  for (auto& [layer, rec] : graph.nodes_with_data()) {
    if (!absorbs(*rec, layer_ops)) continue;
    const auto activation = only_consumer(graph, layer);
    if (!activation) continue;
    if (!has_linear_activation(*rec)) continue;
    const Record& act = graph.node(*activation);
    const auto folded = std::find_if(kFoldedActivations.begin(), kFoldedActivations.end(),
                                     [&](std::string_view op) { return op_is(act, op); });
    if (folded == kFoldedActivations.end()) continue;
    if (!keeps_stored_values(*rec, act)) continue;
    // A layer that is itself a model output keeps its un-activated value.
    if (!fold.may_fold_into(layer)) continue;

    rec->set("activation", std::string(*folded));
    fold.fold(*activation, layer);
  }
  fold.apply();
}

}  // namespace kestrova_qnf::fusion
