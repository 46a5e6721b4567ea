#pragma once
// ZIdud IR models that use the reader's layer importers: for the end-to-end tests and the
// fuzz seeds.

#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf::testsupport {

// DataInput "image" [1, 8, 8, 3] -> Conv "conv" (bias) -> BatchNorm "bn" -> Relu -> Pool MAX
// -> FullyConnected "fc" (10 units) -> Softmax "probs"; with its weights when `weights`.
ZIdudModelBuilder zidud_classifier(bool weights);

// DataInput "image" [1, 8, 8, 4] -> Pad "pad" (1 each side of height and width) -> Conv "conv"
// (3x3, 4 -> 6 channels, bias, no padding of its own) -> Split "split" (2 along the
// channels) -> Concat "concat" (split:1, then split) -> Transpose "transpose" (0, 3, 1, 2)
// -> Reshape "flat" [1, 384]; with its weights when `weights` (zidud_pad_conv_filter and
// zidud_pad_conv_bias).
ZIdudModelBuilder zidud_pad_conv_chain(bool weights);
NdArray zidud_pad_conv_filter();  // [3, 3, 4, 6]
NdArray zidud_pad_conv_bias();    // [6]

// Element-wise operators, AddN, Leaky_relu, Log_softmax, MatMul with a transposed constant,
// reductions with and without kept dimensions and MaxPoolWithArgmax, without weights.
ZIdudModelBuilder zidud_layer_zoo();

// A GRU (CudnnRNN) over [5, 1, 3] with a 4-unit parameter blob and a constant state.
ZIdudModelBuilder zidud_gru_model();

// An SSD detection head: boxes, sigmoid scores, anchors and TFLite_Detection_PostProcess.
ZIdudModelBuilder zidud_detection_model();

}  // namespace kestrova_qnf::testsupport
