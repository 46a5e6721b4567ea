/*
 * Builds models whose layers form one straight line, each layer reading the tensor the one before
 * it wrote, so that cost can be measured against `length`. Each builder keeps the latest tensor in
 * `previous` and moves it on after adding a layer.
 */
#include "testsupport/chain_models.hpp"

#include <fmt/format.h>

#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf::testsupport {

ModelBytes tflite_relu_chain(int length) {
  TFLiteModelBuilder b;
  const std::vector<std::int32_t> shape{1, 4, 4, 4};
  int previous = b.input("x", TensorType::FLOAT32, shape);
  for (int i = 0; i < length; ++i) {
    const int next = b.tensor(fmt::format("relu{}", i), TensorType::FLOAT32, shape);
    b.op(BuiltinOperator::RELU, {previous}, {next});
    previous = next;
  }
  b.output(previous);
  return b.finish();
}

ModelBytes onnx_identity_chain(int length) {
  ONNXModelBuilder b;
  b.input("x", onnx::TensorProto::FLOAT, {1, 4});
  std::string previous = "x";
  for (int i = 0; i < length; ++i) {
    // The last node must write "y", the declared output, so `length` has to be at least 1: with 3
    // the nodes write t0, t1 and y.
    const std::string next = i + 1 == length ? "y" : fmt::format("t{}", i);
    b.node("Identity", {previous}, {next}).set_name(fmt::format("id{}", i));
    previous = next;
  }
  b.output("y", onnx::TensorProto::FLOAT, {1, 4});
  return b.finish();
}

std::string nnef_reshape_chain(int length) {
  std::string text = "version 1.0;\ngraph chain( input ) -> ( output )\n{\n";
  text += "  input = external<scalar>(shape = [1, 4]);\n";
  std::string previous = "input";
  for (int i = 0; i < length; ++i) {
    const bool last = i + 1 == length;
    const std::string next = last ? "output" : fmt::format("r{}", i);
    // With an odd length the last reshape keeps its shape: 3 gives [4, 1], [1, 4], [1, 4].
    const char* shape = last || i % 2 == 1 ? "[1, 4]" : "[4, 1]";
    text += "  " + next + " = reshape(" + previous + ", shape = " + shape + ");\n";
    previous = next;
  }
  text += "}\n";
  return text;
}

}  // namespace kestrova_qnf::testsupport
