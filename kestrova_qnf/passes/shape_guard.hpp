#pragma once
// The guard behind the readers and the passes: before a graph goes to the writer, every node
// whose result shape follows from its operands and parameters by the layer contract
// (docs/qnf-layers.md) must record that shape, so that no reader's or pass's slip reaches a
// file whose Shapes contradict what its layers compute.

#include "kestrova_qnf/core/graph.hpp"

namespace kestrova_qnf {

// Checks the nodes of these kinds, each against the shapes its operands record:
// - element-wise with broadcast: add, sub, mul, div, pow, prelu give the numpy broadcast of
//   their two operands;
// - conv (conv2d) and avg_pool/max_pool (pool2d) on 4-D NHWC tensors: the batch, the output
//   extents floor((H + top + bottom - dilation * (k - 1) - 1) / stride) + 1 and the channels
//   (the filter's for a conv, the input's for a pool);
// - concat: the parts' extents, summed along the axis;
// - reshape: as many elements as its operand;
// - transpose (shuffle): its operand's extents in the order of its permutation;
// - slice: its operand's extents, those of the listed axes cut by their bounds and steps;
// - pad: its operand's extents with the amounts before and after added;
// - the reductions: as many elements as the operand leaves over the reduced axes.
// Parameters that name its operand's axes must fit the operand's rank: a permutation of every
// axis, one begin, end and step per sliced axis, one pad amount before and after per axis,
// slice, reduction and softmax axes that the operand has, each once. A node whose
// parameters do not is a ValueError naming it, its op, its operand's shape and the
// parameters.
// An entry of -1 (an open batch) matches any extent; a node whose operands record no shape,
// or whose parameters are not of the contract's form (slice bounds that are no positions of
// their axis, say), is left to the writer's own checks as far as they go.
// A node of the wrong shape is a ValueError naming it, its op and both shapes.
void check_layer_shapes(Graph& g);

}  // namespace kestrova_qnf
