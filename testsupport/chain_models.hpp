#pragma once
// Long chains of layers that move data only (or RELUs, which every pass keeps), in the formats whose readers and passes
// collapse them: every clean-up that rewrites such a chain one layer at a time shows its
// cost growth on them. For the long-chain test and the benchmark series.

#include <string>

#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf::testsupport {

// A TFLite model: float input "x" [1, 4, 4, 4] -> RELU -> ... (`length` RELUs) -> output.
ModelBytes tflite_relu_chain(int length);

// An ONNX model: float input "x" [1, 4] -> Identity -> ... (`length` Identity nodes) ->
// output "y".
ModelBytes onnx_identity_chain(int length);

// The graph.nnef text of: external "input" [1, 4] -> reshape -> ... (`length` reshapes,
// alternating between [4, 1] and [1, 4], the last one to [1, 4]) -> "output".
std::string nnef_reshape_chain(int length);

}  // namespace kestrova_qnf::testsupport
