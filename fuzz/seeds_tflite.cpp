// TFLite seeds: the example models in small sizes, and the models of past findings
// (testsupport/fuzz_findings.hpp).
#include "fuzz/seeds.hpp"
#include "testsupport/example_models.hpp"
#include "testsupport/fuzz_findings.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf::fuzz {
namespace {

// An int8 ADD, AVERAGE_POOL_2D and FULLY_CONNECTED, each fusing a TANH: the float computation
// between dequantisation and quantisation, and a layer that applies the activation itself.
ModelBytes int8_fused_tanh() {
  using namespace testsupport;
  namespace tfs = tflite_schema;
  TFLiteModelBuilder b;
  const auto grid = [](float scale, std::int64_t zero) { return Quant::per_tensor(scale, zero); };
  const int x = b.input("x", TensorType::INT8, {1, 2, 2, 2}, grid(0.05f, 3));
  // A stored value q stands for scale * (q - zero): 0.1 * (40 + 2) = 4.2 and 0.1 * (-25 + 2) =
  // -2.3. The two entries broadcast over the last axis of x.
  const int k = b.constant<std::int8_t>("k", {2}, {40, -25}, grid(0.1f, -2));
  // Scale 1/128 with zero point 0 lets int8 span -1 to 127/128, which fits the range of TANH; the
  // pooled and final tensors use it too.
  const int sum = b.tensor("sum", TensorType::INT8, {1, 2, 2, 2}, grid(1.0f / 128, 0));
  tfs::AddOptionsT add;
  add.fused_activation_function = tfs::ActivationFunctionType::TANH;
  b.op(BuiltinOperator::ADD, {x, k}, {sum}, add);
  const int pooled = b.tensor("pooled", TensorType::INT8, {1, 1, 1, 2}, grid(1.0f / 128, 0));
  tfs::Pool2DOptionsT pool;
  pool.padding = tfs::Padding::VALID;
  // The 2x2 window covers the whole 2x2 plane, leaving one position with 2 channels, the column
  // count of "w".
  pool.stride_h = pool.stride_w = pool.filter_height = pool.filter_width = 2;
  pool.fused_activation_function = tfs::ActivationFunctionType::TANH;
  b.op(BuiltinOperator::AVERAGE_POOL_2D, {sum}, {pooled}, pool);
  const int w = b.constant<std::int8_t>("w", {3, 2}, {31, -47, 12, 60, -22, 5}, grid(0.02f, 0));
  const int y = b.tensor("y", TensorType::INT8, {1, 3}, grid(1.0f / 128, 0));
  tfs::FullyConnectedOptionsT fc;
  fc.fused_activation_function = tfs::ActivationFunctionType::TANH;
  // In a TFLite input list, -1 marks an optional tensor that is left out, here the bias.
  b.op(BuiltinOperator::FULLY_CONNECTED, {pooled, w, -1}, {y}, fc);
  b.output(y);
  return b.finish();
}

void write_tflite_seeds(const std::filesystem::path& root) {
  namespace ts = testsupport;
  const auto dir = root / "tflite";
  write_seed(dir, "seed_all_operators.tflite", ts::all_operators_model());
  write_seed(dir, "seed_mobilenet_int8.tflite",
             ts::mobilenet_v1({.alpha = 0.25f, .resolution = 32, .classes = 10, .int8 = true}));
  write_seed(dir, "seed_conv_stack.tflite",
             ts::conv_stack({.channels = 4, .depth = 3, .spatial = 8}));
  write_seed(dir, "seed_int8_fused_tanh.tflite", int8_fused_tanh());
  // Each finding brings its own file name, which must differ from the names above, since
  // write_seed overwrites.
  for (const auto& finding : ts::tflite_fuzz_findings()) {
    write_seed(dir, finding.file, finding.bytes);
  }
}

KQ_FUZZ_SEEDS("tflite", write_tflite_seeds);

}  // namespace
}  // namespace kestrova_qnf::fuzz
