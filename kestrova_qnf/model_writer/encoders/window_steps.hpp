#pragma once
// Steps shared by the weight and window layer encoders (conv, transpose_conv, pooling,
// dense and linear): the fused activation parameter, the two widening rules of window
// lists, the pad amounts and the optional bias operand.

#include <cstddef>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"

namespace kestrova_qnf::window_steps {

// The node's `output_shape` as integers (read first, so that a node without it is reported
// before any parameter key).
IntList output_shape(const Record& node);

// "activation": the node's `activation`, or "linear" when the node has none.
encoder_steps::Param activation_param(const Record& node);

// A conv or transpose_conv window list (`dilation`, `stride`): unchanged when it has one
// entry per output dimension, else [1, first, second, 1] (IndexError with fewer than two
// entries).
IntList conv_window(const Record& node, std::string_view key, std::size_t output_rank);

// An avg_pool window list (`size`, `stride`): unchanged when it has one entry per output
// dimension, else the list with a 1 before and after it.
IntList pool_window(const Record& node, std::string_view key, std::size_t output_rank);

// The pad amounts, stored "tail" then "head", appended only when the node has both `head`
// and `tail`; a node with one of them alone gets neither.
void append_pad_params(std::vector<encoder_steps::Param>& params, const Record& node);

// The operands of a conv or transpose_conv: input, filter and, when `bias` names a layer
// written before, bias. A missing `bias`, the number 0.0 or a name without a layer gives
// the two-operand form; a list or array under `bias` is a TypeError.
encoder_steps::Operands operands_with_optional_bias(const Record& node, const LayersMap& layers);

}  // namespace kestrova_qnf::window_steps
