#pragma once
// The walk that both shared-constant passes share (shared_filter_split_optimization and
// shared_bias_split_optimization): a filter or bias constant that several conv layers read
// stays with the layer whose name sorts first; each further layer gets a copy of its own.
// Both are decided from the graph alone, so that two orders of one model's nodes give one file.

#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf::fusion {

// The conv operand whose shared constants are split.
enum class ConvConstant { filter, bias };

// Gives every conv but the first by name that reads a shared `role` constant a copy of its
// own, the k-th named copy_name(driver, constant, k). A quantised bias copy takes the scale of
// its layer: input scale times filter scale. A constant that another kind of layer reads stays
// shared (the others are split all the same). A filter or bias that the model computes (no
// constant) stays shared: it has no array to copy.
void split_shared_constants(GraphPasses& driver, ConvConstant role);

}  // namespace kestrova_qnf::fusion
