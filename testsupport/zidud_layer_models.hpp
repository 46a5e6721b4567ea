#pragma once
// ZIdud IR models that use the reader's layer importers: for the end-to-end tests and the
// fuzz seeds.

#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf::testsupport {

// DataInput "image" [1, 8, 8, 3] -> Conv "conv" (bias) -> BatchNorm "bn" -> Relu -> Pool MAX
// -> FullyConnected "fc" (10 units) -> Softmax "probs"; with its weights when `weights`.
ZIdudModelBuilder zidud_classifier(bool weights);

// Element-wise operators, AddN, Leaky_relu, Log_softmax, MatMul with a transposed constant,
// reductions with and without kept dimensions and MaxPoolWithArgmax, without weights.
ZIdudModelBuilder zidud_layer_zoo();

// A GRU (CudnnRNN) over [5, 1, 3] with a 4-unit parameter blob and a constant state.
ZIdudModelBuilder zidud_gru_model();

// An SSD detection head: boxes, sigmoid scores, anchors and TFLite_Detection_PostProcess.
ZIdudModelBuilder zidud_detection_model();

}  // namespace kestrova_qnf::testsupport
