#pragma once
// The walk that both activation-folding passes share (conv_activation_folding_optimization
// and matmul_activation_folding_optimization): a layer whose only consumer is a relu,
// relu6, tanh or sigmoid takes that operation as its own `activation`; the activation node
// leaves the graph.
//
// A folded layer applies its activation to its result before storing it on its own grid,
// so on a quantised (integer) layer only a fold that keeps the stored values is made:
// - relu and relu6 are folded when the activation stores on the layer's grid (the same
//   element type, scales, zero points and axis) or has no grid of its own. Rounding and
//   clamping to the grid commute with them, so the fused layer stores what the two layers
//   stored. An activation with a grid of its own (finer, coarser or shifted) stays a layer:
//   folded, its result would be stored on the producer's grid and range instead of its own.
// - tanh and sigmoid are never folded: the unfused activation reads the layer's result
//   after it was rounded and clamped to the layer's range, which the fused layer would
//   skip, and its own output grid (a fixed one for TFLite's LOGISTIC and TANH) would be
//   lost.

#include <array>
#include <string_view>

#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf::fusion {

// Folds the activation behind every layer whose op is one of `layer_ops` (an empty entry
// matches nothing); a layer that is itself a model output keeps its un-activated value.
void fold_activations(GraphPasses& driver, const std::array<std::string_view, 2>& layer_ops);

}  // namespace kestrova_qnf::fusion
