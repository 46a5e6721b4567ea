#pragma once
// Representative TFLite models made with the model builder: the examples that `make demo`
// converts, the models of the integration tests and the benchmark series.

#include <cstdint>
#include <string>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf::testsupport {

// A MobileNet-v1-style classifier: a strided 3x3 conv, thirteen depthwise-separable blocks
// (depthwise 3x3 + relu6, pointwise 1x1 + relu6), average pooling, a 1x1 conv to the
// classes, reshape and softmax. `int8`: the same network quantised (int8 activations,
// per-channel int8 filters, int32 biases) between a QUANTIZE of the float input and a
// DEQUANTIZE of the output.
struct MobileNetConfig {
  float alpha = 0.25f;     // width multiplier
  int resolution = 128;    // input height and width
  int classes = 1001;
  bool int8 = false;
  std::uint32_t seed = 1;  // weights are seeded random numbers
};
ModelBytes mobilenet_v1(const MobileNetConfig& config);

// A small float model that uses every operator the TFLite reader imports and the writer
// can express: element-wise math and activations, quantize/dequantize, convolutions (plain,
// depthwise, dilated through space-to-batch, transpose), pooling, pads, resizes, fully
// connected, and the shape and layout operators. Its two outputs are "out_slices" and
// "out_parts".
ModelBytes all_operators_model();
// The builtin operator names that all_operators_model() uses.
std::vector<std::string> all_operators_model_ops();

// A float chain of `depth` 3x3 convs with `channels` in and out channels and relu, on a
// `spatial` x `spatial` map: weights grow with channels² and with depth, activations
// stay small. For the benchmark series.
struct ConvStackConfig {
  int channels = 32;
  int depth = 8;
  int spatial = 8;
  std::uint32_t seed = 1;
};
ModelBytes conv_stack(const ConvStackConfig& config);
// Bytes of filter and bias weights a conv_stack model holds.
std::uint64_t conv_stack_weight_bytes(const ConvStackConfig& config);

// A VGG-like float classifier on a `resolution` x `resolution` RGB input: five stages of
// 3x3 convs (2, 2, 3, 3, 3 of them; `channels`, 2x, 4x, 8x, 8x channels, relu), each closed
// by a 2x2 max pooling, then a reshape to one row, three fully connected layers (`fc_units`,
// `fc_units`, `classes`) and a softmax: 23 operators whose weights sit mostly in a few large
// filters and FC matrices.
struct VggConfig {
  int channels = 8;
  int fc_units = 64;
  int classes = 10;
  int resolution = 32;
  std::uint32_t seed = 1;
};
ModelBytes vgg_like(const VggConfig& config);

// A thin, deep float network of `width` channels on a `spatial` x `spatial` map: `blocks`
// residual blocks of 3x3 conv (relu6), 3x3 depthwise conv (relu6), 1x1 conv and an ADD of
// the block's input: four operators and about 40 KB of weights per block, so per-layer
// costs weigh as much as the bytes.
struct ThinBlocksConfig {
  int blocks = 4;
  int width = 32;
  int spatial = 8;
  std::uint32_t seed = 1;
};
ModelBytes thin_blocks(const ThinBlocksConfig& config);

// The same two networks as ONNX models (NCHW, weights [out, in, h, w], Gemm with transB),
// for measuring the ONNX reader on the same shapes.
ModelBytes vgg_like_onnx(const VggConfig& config);
ModelBytes thin_blocks_onnx(const ThinBlocksConfig& config);

// `branches` float inputs of 1 x 4 x 4 x 4, each through a RELU, joined by one
// CONCATENATION: a wide graph in which thousands of activations are alive together, for the
// benchmark of the memory planner.
ModelBytes parallel_branches(int branches);

// x [1, 8] -> RELU -> a -> GATHER -> g -> RFFT2D -> r -> COMPLEX_ABS -> m: three operators
// without importer (operators 1 to 3), each behind the one before, after one that has one.
// The model's output is m, or with `relu_behind` y = RELU(m): an operator with importer
// behind them.
ModelBytes spectrum_model(bool relu_behind = false);

}  // namespace kestrova_qnf::testsupport
