#pragma once
// Steps shared by the layer fusion passes: per-output-channel filter scaling, the
// per-channel factors of a batch normalisation, float-weight tests and constant copies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf::fusion {

// The axis of a conv filter that holds its output channels: the last axis (3) for groups
// 1 (height, width, input channels, output channels); the third axis (2) for grouped and
// depthwise filters (height, width, output channels, input channels per group). Reads the
// conv's `groups` (KeyError when missing).
std::int64_t filter_output_axis(const Record& conv);

// Whether a layer applies no activation to its result: no `activation`, none, or "linear".
// A fold that moves a later mul, add or normalisation into the layer's weights or bias
// reads the layer's result before its activation, and holds only for such a layer.
bool has_linear_activation(const Record& layer);

// `a` as a one-dimensional array of `channels` values: an array of `channels` elements
// (any shape, such as [C], [1, C] or [1, 1, 1, C]) is reshaped, a one-element array is
// repeated; anything else gives nullopt.
std::optional<NdArray> per_channel_values(const NdArray& a, std::int64_t channels);

// Every weight of output channel o multiplied by factors[o]. nullopt unless the filter has
// four axes and `factors` is one-dimensional with one value per entry of `axis`. The
// result type follows the array facility's promotion of the two types.
std::optional<NdArray> scale_output_channels(const NdArray& filter, const NdArray& factors,
                                             std::int64_t axis);

// Whether a constant holds plain float values that float factors may be folded into: its
// node has no `datatype` or float32, and its array in tensor_dict is of a floating-point
// type (quantised integers are never multiplied by float factors). False for an operand the
// model computes, which has no array.
bool holds_float_values(GraphPasses& driver, const std::string& constant);

// The arrays of a batch normalisation's five constant operands, read from tensor_dict in
// the order mean, variance, scale, offset, epsilon (KeyError on the first missing key), and
// the factor d = scale / sqrt(variance + epsilon) of each channel. nullopt when one of the
// operands is no constant (the model computes it: an NNEF normalisation may read a model
// input as its mean): no fold takes such a normalisation in.
struct BatchNormArrays {
  std::string mean_name, variance_name, scale_name, offset_name, epsilon_name;
  NdArray mean, variance, scale, offset, epsilon;
  NdArray sqrt_var;  // sqrt(variance + epsilon)
  NdArray factor;    // scale / sqrt_var

  // offset - scale * (mean / sqrt_var): the shift that a fold adds behind a layer.
  NdArray folded_shift() const;
  // The names of the five operands, in the order they are read.
  std::vector<std::string> operand_names() const;
};
std::optional<BatchNormArrays> read_batchnorm(GraphPasses& driver, const Record& batch_norm);

// The name of the `index`-th copy of the constant `base`: base + "_copy" + index, or where a
// node or a name asked for the file's inputs and outputs holds it, the next free name after it
// (model_graph::unique_node_name of the driver).
std::string copy_name(const GraphPasses& driver, const std::string& base, std::int64_t index);

// Adds a copy of the constant `source` under `copy_name`: a node with `op` "constant", a
// copy of its `output_shape`, its `datatype` where it has one, and `quant_scale`,
// `zero_point` and `quant_axis` where it carries both `quant_scale` and `zero_point`
// (`quant_scale` replaced by `quant_scale_override` when given); and a deep copy of its
// array in tensor_dict. Adds no edge.
void add_constant_copy(GraphPasses& driver, const std::string& source,
                       const std::string& copy_name,
                       const std::optional<NdArray>& quant_scale_override = std::nullopt);

// Moves consumer `consumer` from operand node `from` to `to`: its `role` key names `to`,
// the edge to -> consumer is added and the edge from -> consumer removed.
void move_operand(Graph& graph, const std::string& consumer, const std::string& role,
                  const std::string& from, const std::string& to);

}  // namespace kestrova_qnf::fusion
