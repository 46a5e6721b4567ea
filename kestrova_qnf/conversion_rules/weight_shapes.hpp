#pragma once
// Shape checks that every reader makes on a weighted layer (conv, depthwise or grouped
// conv, transpose conv, fully connected / dense / linear) before it adds the layer's node.
//
// A model file states a layer's channel counts in several places: the weights' own shape,
// the bias' shape, the data operand's channels and, for some operators, an output shape
// that the file records separately (TRANSPOSE_CONV's output-shape operand, ConvTranspose's
// output_shape attribute). Later stages trust whichever they read: the zero-bias pass sizes
// a bias from the recorded output channels, the writer writes the recorded shape. A file
// whose places disagree describes no layer that a runtime could execute, and converting it
// gives either a wrong model or an allocation sized by a corrupted field. The readers call
// check_layer_channels with what they found; a disagreement is a ValueError naming the
// operator and the node, raised before anything is added to the graph.
//
// A count below 0 stands for an unknown (dynamic) dimension and is not compared.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf::weight_shapes {

struct LayerChannels {
  std::string_view op{};    // the source operator as the file names it ("CONV_2D", "Conv")
  std::string_view node{};  // the node the reader is about to add
  // Output channels (features) that the weights hold.
  std::int64_t weights_out = -1;
  // Input channels per group that the weights hold.
  std::int64_t weights_in = -1;
  // Groups of a grouped or depthwise convolution (1 otherwise); the data operand carries
  // weights_in * groups channels.
  std::int64_t groups = 1;
  // Channels (features) of the data operand.
  std::int64_t data_in = -1;
  // The bias operand's shape, when the layer has a bias: it holds one value per output
  // channel.
  std::optional<Shape> bias = std::nullopt;
  // Output channels that the file records apart from the weights.
  std::int64_t recorded_out = -1;
};

// ValueError naming layer.op and layer.node when two known counts disagree.
void check_layer_channels(const LayerChannels& layer);

// The entry of `shape` at `axis` (negative counts from the end), or -1 when the shape has
// no such entry; for filling LayerChannels from shapes whose rank is checked elsewhere.
std::int64_t dim_or_unknown(const Shape& shape, std::int64_t axis);

}  // namespace kestrova_qnf::weight_shapes
