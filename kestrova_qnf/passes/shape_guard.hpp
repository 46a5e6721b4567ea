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
// - reshape: as many elements as its operand.
// An entry of -1 (an open batch) matches any extent; a node whose operands record no shape,
// or whose parameters are not of the contract's form, is left to the writer's own checks.
// A node of the wrong shape is a ValueError naming it, its op and both shapes.
void check_layer_shapes(Graph& g);

}  // namespace kestrova_qnf
