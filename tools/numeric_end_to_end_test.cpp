// Converted models on their numbers, through qnf-convert's options and the reference
// evaluator: small TFLite models whose references are computed here from their own weights,
// one transposed convolution expressed in TFLite and in ONNX, and QNF files converted again.
//
// A case that the converter still gets wrong names the fault it shows; it must keep
// showing it (a difference) until the fault is mended, and then leaves that mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "convert_test_support.hpp"
#include "testsupport/example_models.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/seeded_values.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using namespace testsupport;
namespace ts = tflite_schema;

// Reports differences, or, for a case with a known fault, that the fault still shows.
void expect_numbers(const std::string& differences, const char* known_fault = nullptr) {
  if (known_fault == nullptr) {
    EXPECT_EQ(differences, "");
  } else {
    if (std::getenv("KQ_SHOW_KNOWN_FAULTS")) std::cout << known_fault << ":\n" << differences;
    EXPECT_NE(differences, "") << "computes the reference now: the fault \"" << known_fault
                               << "\" is mended, take the mark off";
  }
}

std::string write_model(const TempDir& dir, const std::string& name, const ModelBytes& bytes) {
  const std::string path = dir / name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                               static_cast<std::streamsize>(bytes->size()));
  return path;
}

// Seeded values in [-1, 1).
std::vector<float> seeded(std::size_t n, std::uint64_t seed) { return SeededValues(seed).uniform(n, -1, 1); }

// Evaluates a converted file on one input and returns its only output.
EvalValue evaluate(const ConvertedModel& converted, const NdArray& input) {
  QnfEvaluator e(converted.file);
  const auto out = e.run({{e.inputs().at(0).name, input}});
  return out.at(e.outputs().at(0).name);
}

// ---- references computed here --------------------------------------------------------

// NHWC convolution with filter [out, kh, kw, in] (TFLite's order), explicit padding.
std::vector<double> conv_nhwc(const std::vector<double>& x, int h, int w, int cin,
                              const std::vector<double>& f, int cout, int k, int stride, int pad_top,
                              int pad_left, int oh, int ow, const std::vector<double>& bias) {
  std::vector<double> y(static_cast<std::size_t>(oh * ow * cout));
  for (int oy = 0; oy < oh; ++oy)
    for (int ox = 0; ox < ow; ++ox)
      for (int co = 0; co < cout; ++co) {
        double acc = bias[static_cast<std::size_t>(co)];
        for (int a = 0; a < k; ++a)
          for (int b = 0; b < k; ++b) {
            const int iy = oy * stride + a - pad_top, ix = ox * stride + b - pad_left;
            if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
            for (int ci = 0; ci < cin; ++ci) {
              acc += x[static_cast<std::size_t>((iy * w + ix) * cin + ci)] *
                     f[static_cast<std::size_t>(((co * k + a) * k + b) * cin + ci)];
            }
          }
        y[static_cast<std::size_t>((oy * ow + ox) * cout + co)] = acc;
      }
  return y;
}

NdArray doubles(const std::vector<double>& v, Shape shape) { return NdArray::from_vector(v, shape); }
std::vector<double> widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// An int8 PAD of a tensor whose zero point is not 0, in front of a VALID convolution: the
// fill is real 0, the zero point in stored terms.
TEST(NumericTFLite, QuantisedPadFillsWithTheZeroPoint) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::INT8, {1, 3, 3, 1}, Quant::per_tensor(0.5f, -10));
  const int paddings = b.constant<std::int32_t>("paddings", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
  const int padded = b.tensor("padded", TensorType::INT8, {1, 5, 5, 1}, Quant::per_tensor(0.5f, -10));
  b.op(BuiltinOperator::PAD, {x, paddings}, {padded}, ts::PadOptionsT());
  const std::vector<std::int8_t> filter = {1, 2, 1, 0, 4, 0, -1, 2, -3};
  const int w = b.constant<std::int8_t>("w", {1, 3, 3, 1}, filter, Quant::per_channel({0.25f}, {0}, 0));
  const int bias = b.constant<std::int32_t>("b", {1}, {4}, Quant::per_channel({0.125f}, {0}, 0));
  const int y = b.tensor("y", TensorType::INT8, {1, 3, 3, 1}, Quant::per_tensor(1.0f, 5));
  ts::Conv2DOptionsT conv;
  conv.padding = ts::Padding::VALID;
  conv.stride_h = conv.stride_w = 1;
  b.op(BuiltinOperator::CONV_2D, {padded, w, bias}, {y}, conv);
  b.output(y);
  TempDir dir;
  const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "pad.tflite", b.finish()));
  ASSERT_TRUE(converted.converted) << converted.error;

  const std::vector<std::int8_t> stored = {-10, -6, 0, 4, 10, -20, -14, 2, 30};
  std::vector<double> real, wf;
  for (const auto q : stored) real.push_back(0.5 * (q + 10));
  for (const auto q : filter) wf.push_back(0.25 * q);
  std::vector<double> r = conv_nhwc(real, 3, 3, 1, wf, 1, 3, 1, 1, 1, 3, 3, {4 * 0.125});
  for (auto& v : r) v = std::clamp(std::round(v) + 5, -128.0, 127.0) - 5;  // onto the output grid
  const EvalValue got = evaluate(converted, NdArray::from_vector(stored, Shape{1, 3, 3, 1}));
  expect_numbers(compare_arrays("y", got.real, doubles(r, {1, 3, 3, 1}), {}, 1.0));
}

// conv (SAME, 3x3) -> RESHAPE to one row -> FULLY_CONNECTED: the dense layer reads the
// feature map in NHWC order.
TEST(NumericTFLite, DenseLayerAfterASpatialReshape) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
  const std::vector<float> wf = seeded(3 * 3 * 3 * 2, 1);
  const std::vector<float> bf = seeded(3, 2);
  const int w = b.constant<float>("w", {3, 3, 3, 2}, wf);
  const int bias = b.constant<float>("b", {3}, bf);
  const int c = b.tensor("c", TensorType::FLOAT32, {1, 4, 4, 3});
  ts::Conv2DOptionsT conv;
  conv.padding = ts::Padding::SAME;
  conv.stride_h = conv.stride_w = 1;
  conv.fused_activation_function = ts::ActivationFunctionType::RELU;
  b.op(BuiltinOperator::CONV_2D, {x, w, bias}, {c}, conv);
  const int shape = b.constant<std::int32_t>("shape", {2}, {1, 48});
  const int flat = b.tensor("flat", TensorType::FLOAT32, {1, 48});
  b.op(BuiltinOperator::RESHAPE, {c, shape}, {flat}, ts::ReshapeOptionsT());
  const std::vector<float> fc = seeded(5 * 48, 3);
  const std::vector<float> fcb = seeded(5, 4);
  const int fw = b.constant<float>("fw", {5, 48}, fc);
  const int fb = b.constant<float>("fb", {5}, fcb);
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 5});
  b.op(BuiltinOperator::FULLY_CONNECTED, {flat, fw, fb}, {y}, ts::FullyConnectedOptionsT());
  b.output(y);
  TempDir dir;
  const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "fc.tflite", b.finish()));
  ASSERT_TRUE(converted.converted) << converted.error;

  const std::vector<float> xin = seeded(32, 5);
  std::vector<double> feat = conv_nhwc(widen(xin), 4, 4, 2, widen(wf), 3, 3, 1, 1, 1, 4, 4, widen(bf));
  for (auto& v : feat) v = std::max(v, 0.0);
  std::vector<double> r(5);
  for (int o = 0; o < 5; ++o) {
    double acc = fcb[static_cast<std::size_t>(o)];
    for (int i = 0; i < 48; ++i) acc += feat[static_cast<std::size_t>(i)] * fc[static_cast<std::size_t>(o * 48 + i)];
    r[static_cast<std::size_t>(o)] = acc;
  }
  const EvalValue got = evaluate(converted, NdArray::from_vector(xin, Shape{1, 4, 4, 2}));
  expect_numbers(compare_arrays("y", got.real, doubles(r, {1, 5}), {}));
}

// The same PAD in front of an average pooling, which takes no padding in: the pad stays a
// layer of its own and fills with the zero point, which the average counts as real 0.
TEST(NumericTFLite, QuantisedPadLayerFillsWithTheZeroPoint) {
  TFLiteModelBuilder b;
  const Quant grid = Quant::per_tensor(0.5f, -10);
  const int x = b.input("x", TensorType::INT8, {1, 3, 3, 1}, grid);
  const int paddings = b.constant<std::int32_t>("paddings", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
  const int padded = b.tensor("padded", TensorType::INT8, {1, 5, 5, 1}, grid);
  b.op(BuiltinOperator::PAD, {x, paddings}, {padded}, ts::PadOptionsT());
  const int y = b.tensor("y", TensorType::INT8, {1, 4, 4, 1}, grid);
  ts::Pool2DOptionsT pool;
  pool.padding = ts::Padding::VALID;
  pool.stride_h = pool.stride_w = 1;
  pool.filter_height = pool.filter_width = 2;
  b.op(BuiltinOperator::AVERAGE_POOL_2D, {padded}, {y}, pool);
  b.output(y);
  TempDir dir;
  const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "pad_pool.tflite", b.finish()));
  ASSERT_TRUE(converted.converted) << converted.error;

  const std::vector<std::int8_t> stored = {-10, -6, 0, 4, 10, -20, -14, 2, 30};
  std::vector<double> p(25, 0.0);  // the padded tensor, real values
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) p[static_cast<std::size_t>((r + 1) * 5 + c + 1)] = 0.5 * (stored[static_cast<std::size_t>(r * 3 + c)] + 10);
  std::vector<double> r(16);
  for (int oy = 0; oy < 4; ++oy)
    for (int ox = 0; ox < 4; ++ox) {
      double sum = 0;
      for (int a = 0; a < 2; ++a)
        for (int c = 0; c < 2; ++c) sum += p[static_cast<std::size_t>((oy + a) * 5 + ox + c)];
      // onto the output grid (steps of 0.5, zero point -10)
      r[static_cast<std::size_t>(oy * 4 + ox)] = 0.5 * (std::clamp(std::nearbyint(sum / 4 / 0.5) - 10, -128.0, 127.0) + 10);
    }
  const EvalValue got = evaluate(converted, NdArray::from_vector(stored, Shape{1, 3, 3, 1}));
  expect_numbers(compare_arrays("y", got.real, doubles(r, {1, 4, 4, 1}), {}, 0.5));
}

// SHAPE -> STRIDED_SLICE (shrinking to a scalar) -> PACK with a scalar constant -> RESHAPE:
// the usual dynamic reshape to [batch, -1], then a dense layer that reads the result.
TEST(NumericTFLite, PackOfScalarsGivesTheShapeOfADynamicReshape) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4, 6});
  const int shape = b.tensor("shape", TensorType::INT32, {3});
  b.op(BuiltinOperator::SHAPE, {x}, {shape}, ts::ShapeOptionsT());
  const int begin = b.constant<std::int32_t>("begin", {1}, {0});
  const int end = b.constant<std::int32_t>("end", {1}, {1});
  const int step = b.constant<std::int32_t>("step", {1}, {1});
  const int batch = b.tensor("batch", TensorType::INT32, {});
  ts::StridedSliceOptionsT cut;
  cut.shrink_axis_mask = 1;
  b.op(BuiltinOperator::STRIDED_SLICE, {shape, begin, end, step}, {batch}, cut);
  const int rest = b.constant<std::int32_t>("rest", {}, {-1});
  const int target = b.tensor("target", TensorType::INT32, {2});
  ts::PackOptionsT pack;
  pack.values_count = 2;
  b.op(BuiltinOperator::PACK, {batch, rest}, {target}, pack);
  const int flat = b.tensor("flat", TensorType::FLOAT32, {1, 24});
  b.op(BuiltinOperator::RESHAPE, {x, target}, {flat}, ts::ReshapeOptionsT());
  const std::vector<float> wf = seeded(3 * 24, 11);
  const int w = b.constant<float>("w", {3, 24}, wf);
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 3});
  b.op(BuiltinOperator::FULLY_CONNECTED, {flat, w, -1}, {y}, ts::FullyConnectedOptionsT());
  b.output(y);
  TempDir dir;
  const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "pack.tflite", b.finish()));
  ASSERT_TRUE(converted.converted) << converted.error;

  const std::vector<float> xin = seeded(24, 12);
  std::vector<double> r(3, 0.0);
  for (int o = 0; o < 3; ++o)
    for (int i = 0; i < 24; ++i) r[static_cast<std::size_t>(o)] += xin[static_cast<std::size_t>(i)] * wf[static_cast<std::size_t>(o * 24 + i)];
  const EvalValue got = evaluate(converted, NdArray::from_vector(xin, Shape{1, 4, 6}));
  expect_numbers(compare_arrays("y", got.real, doubles(r, {1, 3}), {}));
}

// PACK of scalars the model computes: two entries of the input, picked by shrinking slices,
// packed in the other order.
TEST(NumericTFLite, PackOfComputedScalars) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {3});
  const int step = b.constant<std::int32_t>("step", {1}, {1});
  ts::StridedSliceOptionsT cut;
  cut.shrink_axis_mask = 1;
  std::vector<std::int32_t> scalars;
  for (const int at : {2, 0}) {
    const std::string n = std::to_string(at);
    const int begin = b.constant<std::int32_t>("begin" + n, {1}, {at});
    const int end = b.constant<std::int32_t>("end" + n, {1}, {at + 1});
    scalars.push_back(b.tensor("x" + n, TensorType::FLOAT32, {}));
    b.op(BuiltinOperator::STRIDED_SLICE, {x, begin, end, step}, {scalars.back()}, cut);
  }
  const int y = b.tensor("y", TensorType::FLOAT32, {2});
  ts::PackOptionsT pack;
  pack.values_count = 2;
  b.op(BuiltinOperator::PACK, scalars, {y}, pack);
  b.output(y);
  TempDir dir;
  const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "pack2.tflite", b.finish()));
  ASSERT_TRUE(converted.converted) << converted.error;
  const EvalValue got = evaluate(converted, NdArray::from_vector<float>({1.5f, -2.0f, 4.25f}, Shape{3}));
  expect_numbers(compare_arrays("y", got.real, doubles({4.25, 1.5}, {2}), {}));
}

// ---- quantised activations behind a dense layer -------------------------------------------

// float [1, 4] -> QUANTIZE -> FULLY_CONNECTED (its own output grid) -> activation (its own
// grid) -> DEQUANTIZE, checked against the quantised arithmetic of the source: every tensor
// rounded onto its grid (real = scale * (q - zero)), the activation computed from the dense
// layer's rounded result. LOGISTIC and TANH have fixed output grids of their own; a RELU may
// store on a grid finer than its producer's.
struct QuantisedActivationCase {
  const char* name;
  BuiltinOperator activation;
  TensorType type;
  float dense_scale;
  std::int64_t dense_zero;
  float act_scale;
  std::int64_t act_zero;
};

class NumericQuantisedActivation : public ::testing::TestWithParam<QuantisedActivationCase> {};

TEST_P(NumericQuantisedActivation, StoresTheActivationOnItsOwnGrid) {
  const QuantisedActivationCase& c = GetParam();
  const bool is_u8 = c.type == TensorType::UINT8;
  const double lo = is_u8 ? 0 : -128, hi = is_u8 ? 255 : 127;
  const std::int64_t shift = is_u8 ? 128 : 0;  // uint8 zero points sit 128 above int8 ones
  const float in_scale = 1.0f / 64;
  const std::int64_t in_zero = shift;
  const float w_scale = 1.0f / 32;
  const std::int64_t w_zero = shift;
  // The stored weights (as int8 values; uint8 ones are 128 higher) and the int32 bias.
  const std::vector<int> w_int8 = {20, -31, 7, 64, -50, 12, 33, -9, 100, -127, 45, 3};
  const std::vector<std::int32_t> bias = {200, -350, 64};

  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4});
  const int q = b.tensor("q", c.type, {1, 4}, Quant::per_tensor(in_scale, in_zero));
  b.op(BuiltinOperator::QUANTIZE, {x}, {q}, ts::QuantizeOptionsT());
  int w = -1;
  if (is_u8) {
    std::vector<std::uint8_t> v;
    for (const int s : w_int8) v.push_back(static_cast<std::uint8_t>(s + 128));
    w = b.constant<std::uint8_t>("w", {3, 4}, v, Quant::per_tensor(w_scale, w_zero));
  } else {
    std::vector<std::int8_t> v(w_int8.begin(), w_int8.end());
    w = b.constant<std::int8_t>("w", {3, 4}, v, Quant::per_tensor(w_scale, w_zero));
  }
  const int bias_t = b.constant<std::int32_t>("b", {3}, bias, Quant::per_tensor(in_scale * w_scale, 0));
  const int dense = b.tensor("dense", c.type, {1, 3}, Quant::per_tensor(c.dense_scale, c.dense_zero));
  b.op(BuiltinOperator::FULLY_CONNECTED, {q, w, bias_t}, {dense}, ts::FullyConnectedOptionsT());
  const int act = b.tensor("act", c.type, {1, 3}, Quant::per_tensor(c.act_scale, c.act_zero));
  b.op(c.activation, {dense}, {act});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 3});
  b.op(BuiltinOperator::DEQUANTIZE, {act}, {y}, ts::DequantizeOptionsT());
  b.output(y);
  TempDir dir;
  const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "act.tflite", b.finish()));
  ASSERT_TRUE(converted.converted) << converted.error;

  const auto onto_grid = [&](double real, double scale, std::int64_t zero) {
    const double z = static_cast<double>(zero);
    return scale * (std::clamp(std::nearbyint(real / scale) + z, lo, hi) - z);
  };
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    std::vector<float> xin = SeededValues(seed).uniform(4, -1.9f, 1.9f);
    std::vector<double> r(3);
    for (int o = 0; o < 3; ++o) {
      double acc = in_scale * w_scale * bias[static_cast<std::size_t>(o)];
      for (int i = 0; i < 4; ++i) {
        const double xi = onto_grid(xin[static_cast<std::size_t>(i)], in_scale, in_zero);
        acc += xi * w_scale * w_int8[static_cast<std::size_t>(o * 4 + i)];
      }
      const double d = onto_grid(acc, c.dense_scale, c.dense_zero);
      const double a = c.activation == BuiltinOperator::LOGISTIC ? 1 / (1 + std::exp(-d))
                       : c.activation == BuiltinOperator::TANH   ? std::tanh(d)
                                                                 : std::max(d, 0.0);
      r[static_cast<std::size_t>(o)] = onto_grid(a, c.act_scale, c.act_zero);
    }
    const EvalValue got = evaluate(converted, NdArray::from_vector(xin, Shape{1, 4}));
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_numbers(compare_arrays("y", got.real, doubles(r, {1, 3}), {}, c.act_scale));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NumericQuantisedActivation,
    ::testing::Values(
        QuantisedActivationCase{"logistic_int8", BuiltinOperator::LOGISTIC, TensorType::INT8, 0.05f, 3, 1.0f / 256, -128},
        QuantisedActivationCase{"logistic_uint8", BuiltinOperator::LOGISTIC, TensorType::UINT8, 0.05f, 131, 1.0f / 256, 0},
        QuantisedActivationCase{"tanh_int8", BuiltinOperator::TANH, TensorType::INT8, 0.05f, 3, 1.0f / 128, 0},
        QuantisedActivationCase{"tanh_uint8", BuiltinOperator::TANH, TensorType::UINT8, 0.05f, 131, 1.0f / 128, 128},
        // A finer grid than the dense layer's, which the RELU's range still holds.
        QuantisedActivationCase{"relu_finer_int8", BuiltinOperator::RELU, TensorType::INT8, 0.05f, 3, 0.025f, -128},
        // The same grid as the dense layer's: the activation may be the dense layer's own.
        QuantisedActivationCase{"relu_same_grid_uint8", BuiltinOperator::RELU, TensorType::UINT8, 0.05f, 131, 0.05f, 131},
        QuantisedActivationCase{"tanh_same_grid_int8", BuiltinOperator::TANH, TensorType::INT8, 1.0f / 128, 0, 1.0f / 128, 0}),
    [](const ::testing::TestParamInfo<QuantisedActivationCase>& info) { return std::string(info.param.name); });

// ---- model outputs keep their names -----------------------------------------------------

// A batch normalisation that is the model's output becomes a mul and an add; the add
// delivers the output under the output's own name.
TEST(NumericOutputs, ABatchNormalisationOutputKeepsItsName) {
  TempDir dir;
  write_nnef_folder(dir / "net", R"(version 1.0;
graph net( input ) -> ( output )
{
  input = external(shape = [1, 3, 2, 2]);
  mean = variable(shape = [1, 3], label = 'bn/mean');
  variance = variable(shape = [1, 3], label = 'bn/variance');
  offset = variable(shape = [1, 3], label = 'bn/offset');
  scale = variable(shape = [1, 3], label = 'bn/scale');
  output = batch_normalization(input, mean, variance, offset, scale, epsilon = 0.5);
}
)",
                    {{"bn/mean", NdArray::from_vector<float>({0.5f, -1.0f, 2.0f}, Shape{1, 3})},
                     {"bn/variance", NdArray::from_vector<float>({1.5f, 3.5f, 0.5f}, Shape{1, 3})},
                     {"bn/offset", NdArray::from_vector<float>({0.25f, 0.0f, -1.0f}, Shape{1, 3})},
                     {"bn/scale", NdArray::from_vector<float>({2.0f, -1.0f, 0.5f}, Shape{1, 3})}});
  const ConvertedModel converted = convert_test::convert_each_pass_skipped(dir / "net", {"--nnef-format", "nchw"});
  ASSERT_TRUE(converted.converted) << converted.error;
  QnfEvaluator e(converted.file);
  ASSERT_EQ(e.outputs().size(), 1u);
  EXPECT_EQ(e.outputs().at(0).name, "output");

  // NHWC: the channel is the last axis.
  const std::vector<float> xin = seeded(12, 21);
  const double mean[] = {0.5, -1.0, 2.0}, variance[] = {1.5, 3.5, 0.5}, offset[] = {0.25, 0.0, -1.0},
               scale[] = {2.0, -1.0, 0.5};
  std::vector<double> r(12);
  for (std::size_t i = 0; i < 12; ++i) {
    const std::size_t c = i % 3;
    r[i] = (xin[i] - mean[c]) / std::sqrt(variance[c] + 0.5) * scale[c] + offset[c];
  }
  const auto out = e.run({{e.inputs().at(0).name, NdArray::from_vector(xin, Shape{1, 2, 2, 3})}});
  expect_numbers(compare_arrays("output", out.at("output").real, doubles(r, {1, 2, 2, 3}), {}));
}

// ---- one transposed convolution, in TFLite and in ONNX ----------------------------------

// Stride 2, kernel 3, 4 -> 8: an odd total padding of 1, which both operators crop at the
// end. The reference scatters each input over the output as the operators define it.
TEST(NumericTransposedConvolution, TFLiteAndONNXComputeTheSameNumbers) {
  constexpr int kIn = 3, kOut = 2, kK = 3;
  const std::vector<float> w = seeded(kOut * kK * kK * kIn, 7);  // TFLite [out, kh, kw, in]
  const std::vector<float> bias = seeded(kOut, 8);
  const std::vector<float> xin = seeded(4 * 4 * kIn, 9);          // NHWC
  std::vector<double> want(8 * 8 * kOut);
  for (int i = 0; i < 8 * 8; ++i)
    for (int co = 0; co < kOut; ++co) want[static_cast<std::size_t>(i * kOut + co)] = bias[static_cast<std::size_t>(co)];
  for (int iy = 0; iy < 4; ++iy)
    for (int ix = 0; ix < 4; ++ix)
      for (int a = 0; a < kK; ++a)
        for (int c = 0; c < kK; ++c) {
          const int oy = iy * 2 + a, ox = ix * 2 + c;  // nothing cropped at the start
          if (oy >= 8 || ox >= 8) continue;
          for (int ci = 0; ci < kIn; ++ci)
            for (int co = 0; co < kOut; ++co) {
              want[static_cast<std::size_t>((oy * 8 + ox) * kOut + co)] +=
                  xin[static_cast<std::size_t>((iy * 4 + ix) * kIn + ci)] *
                  w[static_cast<std::size_t>(((co * kK + a) * kK + c) * kIn + ci)];
            }
        }
  const NdArray reference = doubles(want, {1, 8, 8, kOut});
  TempDir dir;

  TFLiteModelBuilder t;
  const int x = t.input("x", TensorType::FLOAT32, {1, 4, 4, kIn});
  const int sizes = t.constant<std::int32_t>("sizes", {4}, {1, 8, 8, kOut});
  const int tw = t.constant<float>("w", {kOut, kK, kK, kIn}, w);
  const int tb = t.constant<float>("b", {kOut}, bias);
  const int y = t.tensor("y", TensorType::FLOAT32, {1, 8, 8, kOut});
  ts::TransposeConvOptionsT o;
  o.padding = ts::Padding::SAME;
  o.stride_h = o.stride_w = 2;
  t.op(BuiltinOperator::TRANSPOSE_CONV, {sizes, tw, x, tb}, {y}, o);
  t.output(y);
  const ConvertedModel from_tflite = convert_test::convert_each_pass_skipped(write_model(dir, "t.tflite", t.finish()));
  ASSERT_TRUE(from_tflite.converted) << from_tflite.error;
  expect_numbers(compare_arrays("TFLite", evaluate(from_tflite, NdArray::from_vector(xin, Shape{1, 4, 4, kIn})).real,
                                reference, {}));

  // ONNX: weight [in, out, kh, kw], NCHW data, pads (top, left, bottom, right) = (0, 0, 1, 1).
  std::vector<float> ow(w.size());
  for (int ci = 0; ci < kIn; ++ci)
    for (int co = 0; co < kOut; ++co)
      for (int a = 0; a < kK; ++a)
        for (int c = 0; c < kK; ++c)
          ow[static_cast<std::size_t>(((ci * kOut + co) * kK + a) * kK + c)] =
              w[static_cast<std::size_t>(((co * kK + a) * kK + c) * kIn + ci)];
  ONNXModelBuilder m;
  m.input("x", onnx::TensorProto::FLOAT, {1, kIn, 4, 4});
  m.initializer(tensor<float>("w", {kIn, kOut, kK, kK}, ow));
  m.initializer(tensor<float>("b", {kOut}, bias));
  m.node("ConvTranspose", {"x", "w", "b"}, {"y"},
         {attribute("strides", std::vector<std::int64_t>{2, 2}),
          attribute("pads", std::vector<std::int64_t>{0, 0, 1, 1})});
  m.output("y");
  const ConvertedModel from_onnx = convert_test::convert_each_pass_skipped(write_model(dir, "t.onnx", m.finish()));
  ASSERT_TRUE(from_onnx.converted) << from_onnx.error;
  ASSERT_EQ(from_onnx.input_layouts.at("x"), Layout::nhwc_of_nchw);
  expect_numbers(compare_arrays("ONNX", evaluate(from_onnx, NdArray::from_vector(xin, Shape{1, 4, 4, kIn})).real,
                                reference, {}));
}

// ---- ONNX inputs with open height and width ---------------------------------------------

// x [N, 3, H, W] -> Conv (3x3, pads 1, two output channels): an export with dynamic height and
// width. The default shape, and a given one, are taken in NHWC order and laid out as the
// NCHW input; the file takes NHWC data of that shape and computes the convolution.
TEST(NumericOpenInputShape, AConvModelWithOpenHeightAndWidthConverts) {
  constexpr int kIn = 3, kOut = 2, kK = 3;
  const std::vector<float> w = seeded(kOut * kIn * kK * kK, 21);  // [out, in, kh, kw]
  const std::vector<float> bias = seeded(kOut, 22);
  ONNXModelBuilder m;
  m.input("x", onnx::TensorProto::FLOAT, {"N", kIn, "H", "W"});
  m.initializer(tensor<float>("w", {kOut, kIn, kK, kK}, w));
  m.initializer(tensor<float>("b", {kOut}, bias));
  m.node("Conv", {"x", "w", "b"}, {"y"}, {attribute("pads", std::vector<std::int64_t>{1, 1, 1, 1})});
  m.output("y");
  TempDir dir;
  const std::string model = write_model(dir, "open.onnx", m.finish());
  for (const auto& [args, size] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{}, 224}, {{"--default-shape", "1,32,32,3"}, 32}}) {
    SCOPED_TRACE(size);
    const ConvertedModel converted = convert_test::convert_each_pass_skipped(model, args);
    ASSERT_TRUE(converted.converted) << converted.error;
    ASSERT_EQ(converted.input_layouts.at("x"), Layout::nhwc_of_nchw);
    QnfEvaluator e(converted.file);
    EXPECT_EQ(e.inputs().at(0).shape, (std::vector<std::int64_t>{1, size, size, kIn}));
    const std::vector<float> xin = seeded(static_cast<std::size_t>(size * size * kIn), 23);  // NHWC
    std::vector<double> want(static_cast<std::size_t>(size * size * kOut));
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        for (int co = 0; co < kOut; ++co) {
          double sum = bias[static_cast<std::size_t>(co)];
          for (int a = 0; a < kK; ++a)
            for (int c = 0; c < kK; ++c) {
              const int iy = y + a - 1, ix = x + c - 1;
              if (iy < 0 || ix < 0 || iy >= size || ix >= size) continue;
              for (int ci = 0; ci < kIn; ++ci) {
                sum += xin[static_cast<std::size_t>((iy * size + ix) * kIn + ci)] *
                       w[static_cast<std::size_t>(((co * kIn + ci) * kK + a) * kK + c)];
              }
            }
          want[static_cast<std::size_t>((y * size + x) * kOut + co)] = sum;
        }
    const auto out = e.run({{"x", NdArray::from_vector(xin, Shape{1, size, size, kIn})}});
    expect_numbers(compare_arrays("y", out.at(e.outputs().at(0).name).real, doubles(want, {1, size, size, kOut}), {}));
  }
  // A given shape that disagrees with the model's known channels is refused naming the input.
  const ConvertedModel wrong = convert_test::convert_each_pass_skipped(model, {"--default-shape", "1,32,32,4"});
  EXPECT_FALSE(wrong.converted);
  EXPECT_NE(wrong.error.find("Model input 'x'"), std::string::npos) << wrong.error;
}

// The NCHW convolution of an [h, w, cin] NHWC image by a filter [out, in, k, k], pads k / 2, as
// an [h, w, cout] NHWC result (ONNX's Conv, 'same' size for odd k).
std::vector<double> conv_same_of_nhwc(const std::vector<double>& x, int h, int w, int cin,
                                      const std::vector<float>& f, int cout, int k) {
  std::vector<double> y(static_cast<std::size_t>(h * w * cout));
  for (int oy = 0; oy < h; ++oy)
    for (int ox = 0; ox < w; ++ox)
      for (int co = 0; co < cout; ++co) {
        double sum = 0;
        for (int a = 0; a < k; ++a)
          for (int c = 0; c < k; ++c) {
            const int iy = oy + a - k / 2, ix = ox + c - k / 2;
            if (iy < 0 || ix < 0 || iy >= h || ix >= w) continue;
            for (int ci = 0; ci < cin; ++ci) {
              sum += x[static_cast<std::size_t>((iy * w + ix) * cin + ci)] *
                     f[static_cast<std::size_t>(((co * cin + ci) * k + a) * k + c)];
            }
          }
        y[static_cast<std::size_t>((oy * w + ox) * cout + co)] = sum;
      }
  return y;
}

// x [N, 3, H, W] -> Softmax(axis 1, over the channels) -> Conv: the open input reaches the
// convolution through the softmax, so it is NCHW and takes the default shape as [N, C, H, W];
// the file takes NHWC data and computes the softmax over the channels, then the convolution.
TEST(NumericOpenInputShape, AnOpenInputReachingAConvThroughASoftmaxOverChannelsConverts) {
  constexpr int kIn = 3, kOut = 2, kK = 3, kH = 6, kW = 5;
  const std::vector<float> w = seeded(kOut * kIn * kK * kK, 31);
  ONNXModelBuilder m;
  m.input("x", onnx::TensorProto::FLOAT, {"N", kIn, "H", "W"});
  m.initializer(tensor<float>("w", {kOut, kIn, kK, kK}, w));
  m.node("Softmax", {"x"}, {"s"}, {attribute("axis", std::int64_t{1})});
  m.node("Conv", {"s", "w"}, {"y"}, {attribute("pads", std::vector<std::int64_t>{1, 1, 1, 1})});
  m.output("y");
  TempDir dir;
  const ConvertedModel converted =
      convert_test::convert_each_pass_skipped(write_model(dir, "softmax.onnx", m.finish()), {"--default-shape", "1,6,5,3"});
  ASSERT_TRUE(converted.converted) << converted.error;
  ASSERT_EQ(converted.input_layouts.at("x"), Layout::nhwc_of_nchw);
  const std::vector<float> xin = seeded(kH * kW * kIn, 32);  // NHWC
  std::vector<double> soft(xin.size());
  for (int p = 0; p < kH * kW; ++p) {
    double total = 0;
    for (int c = 0; c < kIn; ++c) total += std::exp(static_cast<double>(xin[static_cast<std::size_t>(p * kIn + c)]));
    for (int c = 0; c < kIn; ++c) {
      soft[static_cast<std::size_t>(p * kIn + c)] =
          std::exp(static_cast<double>(xin[static_cast<std::size_t>(p * kIn + c)])) / total;
    }
  }
  const std::vector<double> want = conv_same_of_nhwc(soft, kH, kW, kIn, w, kOut, kK);
  expect_numbers(compare_arrays("y", evaluate(converted, NdArray::from_vector(xin, Shape{1, kH, kW, kIn})).real,
                                doubles(want, {1, kH, kW, kOut}), {}));
}

// A cut at an inner tensor the model records no shape for: --default-shape, in NHWC order,
// is laid out as the NCHW tensor the Conv reads; the file computes the convolution of it.
TEST(NumericOpenInputShape, ACutInputWithoutRecordedShapeTakesTheDefaultShapeInNhwcOrder) {
  constexpr int kIn = 3, kOut = 2, kK = 3, kH = 6, kW = 5;
  const std::vector<float> w = seeded(kOut * kIn * kK * kK, 41);
  ONNXModelBuilder m;
  m.input("x", onnx::TensorProto::FLOAT, {1, kIn, 8, 8});
  m.initializer(tensor<float>("w", {kOut, kIn, kK, kK}, w));
  m.node("Sigmoid", {"x"}, {"a"});
  m.node("Relu", {"a"}, {"r"});
  m.node("Conv", {"r", "w"}, {"y"}, {attribute("pads", std::vector<std::int64_t>{1, 1, 1, 1})});
  m.output("y");
  TempDir dir;
  const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "cut.onnx", m.finish()),
                                                 {"--subgraph-inputs", "a", "--default-shape", "1,6,5,3"});
  ASSERT_TRUE(converted.converted) << converted.error;
  ASSERT_EQ(converted.input_layouts.at("a"), Layout::nhwc_of_nchw);
  QnfEvaluator e(converted.file);
  EXPECT_EQ(e.inputs().at(0).shape, (std::vector<std::int64_t>{1, kH, kW, kIn}));
  const std::vector<float> ain = seeded(kH * kW * kIn, 42);  // NHWC
  std::vector<double> relu(ain.size());
  for (std::size_t i = 0; i < ain.size(); ++i) relu[i] = std::max(0.0, static_cast<double>(ain[i]));
  const std::vector<double> want = conv_same_of_nhwc(relu, kH, kW, kIn, w, kOut, kK);
  expect_numbers(compare_arrays("y", evaluate(converted, NdArray::from_vector(ain, Shape{1, kH, kW, kIn})).real,
                                doubles(want, {1, kH, kW, kOut}), {}));
}

// An input whose type records no shape (its rank unknown: no scalar) takes the default shape,
// as a cut input without a recorded shape does: given in NHWC order, kept so where the input
// reaches no layout source, laid out as NCHW where it reaches a Conv. The file's shapes are
// those ONNX Runtime runs the model on, and it computes the model's numbers. Before, such an
// input was read as rank 0: the file took and gave [] (exit 0), and a Conv behind one was
// refused for "0 dimensions".
TEST(NumericOpenInputShape, AnInputWithoutRecordedShapeTakesTheDefaultShape) {
  TempDir dir;
  const auto no_shape = [](onnx::ValueInfoProto& v) { v.mutable_type()->mutable_tensor_type()->clear_shape(); };
  // y = v * sigmoid(v), v a model input without shape, or a cut tensor whose value_info
  // records its element type and no shape (findings: noshape_elementwise, cut_vi_noshape).
  ONNXModelBuilder model_input;
  no_shape(model_input.input("x", onnx::TensorProto::FLOAT, {}));
  model_input.node("Sigmoid", {"x"}, {"s"});
  model_input.node("Mul", {"s", "x"}, {"y"});
  model_input.output("y");
  ONNXModelBuilder cut;
  cut.input("x", onnx::TensorProto::FLOAT, {1, 3, 6, 5});
  cut.initializer(tensor<float>("w", {4, 3, 3, 3}, seeded(4 * 3 * 3 * 3, 51)));
  cut.node("Conv", {"x", "w"}, {"c"}, {attribute("pads", std::vector<std::int64_t>{1, 1, 1, 1})});
  cut.node("Relu", {"c"}, {"h"});
  cut.node("Sigmoid", {"h"}, {"s"});
  cut.node("Mul", {"s", "h"}, {"y"});
  cut.output("y");
  auto& h_info = *cut.graph().add_value_info();
  h_info.set_name("h");
  h_info.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  struct Case {
    const char* what;
    std::string model;
    std::vector<std::string> args;
    std::vector<std::int64_t> shape;
  };
  const std::vector<Case> cases = {
      {"a model input", write_model(dir, "noshape_elementwise.onnx", model_input.finish()),
       {"--default-shape", "1,4,5,3"}, {1, 4, 5, 3}},
      {"a cut tensor", write_model(dir, "cut_vi_noshape.onnx", cut.finish()),
       {"--subgraph-inputs", "h", "--default-shape", "1,6,5,3"}, {1, 6, 5, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ConvertedModel converted = convert_test::convert_each_pass_skipped(c.model, c.args);
    ASSERT_TRUE(converted.converted) << converted.error;
    QnfEvaluator e(converted.file);
    ASSERT_EQ(e.inputs().size(), 1u);
    EXPECT_EQ(e.inputs().at(0).shape, c.shape);
    EXPECT_EQ(e.outputs().at(0).shape, c.shape);
    std::size_t n = 1;
    for (const auto d : c.shape) n *= static_cast<std::size_t>(d);
    const std::vector<float> v = seeded(n, 52);
    std::vector<double> want(n);
    for (std::size_t i = 0; i < n; ++i) want[i] = v[i] / (1.0 + std::exp(-static_cast<double>(v[i])));
    const Shape shape(c.shape.begin(), c.shape.end());
    expect_numbers(compare_arrays("y", evaluate(converted, NdArray::from_vector(v, shape)).real, doubles(want, shape), {}));
  }

  // x (no shape) -> Conv (3 x 3, pads 1, to 2 channels) -> Relu (finding: noshape_conv): the
  // default 1,6,5,3 is the NCHW [1, 3, 6, 5] ONNX Runtime runs on, taken by the file in NHWC.
  constexpr int kIn = 3, kOut = 2, kK = 3, kH = 6, kW = 5;
  const std::vector<float> w = seeded(kOut * kIn * kK * kK, 53);
  ONNXModelBuilder conv;
  no_shape(conv.input("x", onnx::TensorProto::FLOAT, {}));
  conv.initializer(tensor<float>("w", {kOut, kIn, kK, kK}, w));
  conv.node("Conv", {"x", "w"}, {"c"}, {attribute("pads", std::vector<std::int64_t>{1, 1, 1, 1})});
  conv.node("Relu", {"c"}, {"y"});
  conv.output("y");
  const ConvertedModel converted = convert_test::convert_each_pass_skipped(
      write_model(dir, "noshape_conv.onnx", conv.finish()), {"--default-shape", "1,6,5,3"});
  ASSERT_TRUE(converted.converted) << converted.error;
  EXPECT_NE(converted.warnings.find("records no shape for input 'x'; it takes the default shape provided of "
                                    "[1,6,5,3] as [1, 3, 6, 5]"),
            std::string::npos)
      << converted.warnings;
  ASSERT_EQ(converted.input_layouts.at("x"), Layout::nhwc_of_nchw);
  QnfEvaluator e(converted.file);
  EXPECT_EQ(e.inputs().at(0).shape, (std::vector<std::int64_t>{1, kH, kW, kIn}));
  EXPECT_EQ(e.outputs().at(0).shape, (std::vector<std::int64_t>{1, kH, kW, kOut}));
  const std::vector<float> xin = seeded(kH * kW * kIn, 54);  // NHWC
  std::vector<double> want = conv_same_of_nhwc(widen(xin), kH, kW, kIn, w, kOut, kK);
  for (double& v : want) v = std::max(0.0, v);
  expect_numbers(compare_arrays("y", evaluate(converted, NdArray::from_vector(xin, Shape{1, kH, kW, kIn})).real,
                                doubles(want, {1, kH, kW, kOut}), {}));
}

// MaxPool and AveragePool with "ceil_mode" over [1, 2, 5, 5], window 2 x 2, stride 2, pads 1:
// rounding up gives 4 windows a side, but the last would start in the end padding, which
// ONNX leaves out: 3 a side, as rounding down gives (ONNX Runtime: [1, 2, 3, 3]; its max and
// average, the padding left out of the average, are computed here). Refused before.
TEST(NumericONNXPooling, CeilModePoolingWhoseExtraWindowStartsInThePaddingConverts) {
  constexpr int kC = 2, kIn = 5, kOut = 3;
  TempDir dir;
  for (const std::string op : {"MaxPool", "AveragePool"}) {
    SCOPED_TRACE(op);
    ONNXModelBuilder m;
    m.input("x", onnx::TensorProto::FLOAT, {1, kC, kIn, kIn});
    m.node(op, {"x"}, {"y"},
           {attribute("kernel_shape", std::vector<std::int64_t>{2, 2}), attribute("strides", std::vector<std::int64_t>{2, 2}),
            attribute("pads", std::vector<std::int64_t>{1, 1, 1, 1}), attribute("ceil_mode", std::int64_t{1})});
    m.output("y");
    const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, op + ".onnx", m.finish()));
    ASSERT_TRUE(converted.converted) << converted.error;
    const std::vector<float> xin = seeded(kIn * kIn * kC, 61);  // NHWC
    std::vector<double> want;
    for (int oy = 0; oy < kOut; ++oy)
      for (int ox = 0; ox < kOut; ++ox)
        for (int c = 0; c < kC; ++c) {
          double best = -1e9, sum = 0;
          int count = 0;
          for (int iy = oy * 2 - 1; iy <= oy * 2; ++iy)
            for (int ix = ox * 2 - 1; ix <= ox * 2; ++ix) {
              if (iy < 0 || ix < 0 || iy >= kIn || ix >= kIn) continue;
              const double v = xin[static_cast<std::size_t>((iy * kIn + ix) * kC + c)];
              best = std::max(best, v);
              sum += v;
              ++count;
            }
          want.push_back(op == "MaxPool" ? best : sum / count);
        }
    ASSERT_EQ(converted.input_layouts.at("x"), Layout::nhwc_of_nchw);
    expect_numbers(compare_arrays("y", evaluate(converted, NdArray::from_vector(xin, Shape{1, kIn, kIn, kC})).real,
                                  doubles(want, {1, kOut, kOut, kC}), {}));
  }
}

// Messages on open shapes say what is true. An input of another rank than 4 with an open
// dimension besides the batch is refused naming it (nothing closes that dimension: the
// default shape gives four sizes); a default shape that no input takes changes nothing and
// is said once, in the line that says the batch size closes an open batch.
TEST(NumericOpenInputShape, MessagesOnOpenShapesSayWhatIsTrue) {
  TempDir dir;
  ONNXModelBuilder rank3;
  rank3.input("x", onnx::TensorProto::FLOAT, {"N", "T", 5});
  rank3.node("Sigmoid", {"x"}, {"s"});
  rank3.node("Mul", {"s", "x"}, {"y"});
  rank3.output("y");
  const ConvertedModel refused =
      convert_test::convert_each_pass_skipped(write_model(dir, "rank3_open.onnx", rank3.finish()),
                                              {"--default-shape", "1,6,5,3"});
  EXPECT_FALSE(refused.converted);
  EXPECT_EQ(refused.error.rfind("ValueError: Model input 'x' has the shape [?, ?, 5], which leaves open dimensions "
                                "besides the batch; --default-shape gives four sizes",
                                0),
            0u)
      << refused.error;
  EXPECT_EQ(refused.error.find("correct default shape"), std::string::npos) << refused.error;

  ONNXModelBuilder batch;
  batch.input("x", onnx::TensorProto::FLOAT, {"N", 3, 6, 5});
  batch.initializer(tensor<float>("w", {2, 3, 3, 3}, seeded(2 * 3 * 3 * 3, 55)));
  batch.node("Conv", {"x", "w"}, {"c"}, {attribute("pads", std::vector<std::int64_t>{1, 1, 1, 1})});
  batch.node("Relu", {"c"}, {"y"});
  batch.output("y");
  const std::string batch_open = write_model(dir, "batch_open.onnx", batch.finish());
  const ConvertedModel plain = convert_test::convert_each_pass_skipped(batch_open);
  const ConvertedModel given = convert_test::convert_each_pass_skipped(batch_open, {"--default-shape", "2,6,5,3"});
  ASSERT_TRUE(given.converted) << given.error;
  EXPECT_EQ(given.file, plain.file);
  EXPECT_EQ(given.warnings,
            "WARNING: default_shape (--default-shape 2,6,5,3) changes nothing: every input of the model has a shape "
            "of its own but the batch, which the batch size closes (the model leaves the batch dimension of input "
            "'x' open; the converted model takes a batch of 1)\n");
  EXPECT_EQ(plain.warnings,
            "WARNING: The model leaves the batch dimension of input 'x' open; the converted model takes a batch of "
            "1\n");
}

// An open batch is closed by the batch size (1) where the input is read, so every shape computed
// from it is the closed one (end-to-end check seeds 479, 3501, 1870 and 2973 in their float
// form): a Transpose that moves the batch off axis 0 and a Concat along the axis it moved to,
// a Concat along the batch, a Flatten over it, a Gather along it, and a Conv with automatic
// padding over a window the batch was moved into. Before, the batch stayed open (-1) through
// the importers and only the first open entry of each shape was closed at the end: the joins
// counted it once, the Conv and the Gather were refused, and the files did not convert.
TEST(NumericOpenInputShape, AnOpenBatchIsClosedBeforeAnyNodeReadsIt) {
  using Ints = std::vector<std::int64_t>;
  struct Case {
    const char* what;
    Ints in;  // x, the batch open
    std::function<void(ONNXModelBuilder&)> body;  // x -> y
    std::function<NdArray(const NdArray&)> reference;  // of x at batch 1
    Ints out;
  };
  constexpr int kC = 6, kOut = 2;
  const std::vector<float> w = seeded(kOut * kC * 3 * 3, 61);  // [out, in, 3, 3]
  const std::vector<Case> cases = {
      {"a Transpose moves the batch, a Concat joins along it", {-1, 5, 5},
       [](ONNXModelBuilder& b) {
         b.node("Transpose", {"x"}, {"t"}, {attribute("perm", Ints{1, 0, 2})});
         b.node("Concat", {"t", "t"}, {"y"}, {attribute("axis", std::int64_t{1})});
       },
       [](const NdArray& x) {
         const NdArray t = transpose(x, {1, 0, 2});
         return concatenate({t, t}, 1);
       },
       {5, 2, 5}},
      {"a Concat joins along the batch", {-1, 1, 5},
       [](ONNXModelBuilder& b) { b.node("Concat", {"x", "x", "x"}, {"y"}, {attribute("axis", std::int64_t{0})}); },
       [](const NdArray& x) { return concatenate({x, x, x}, 0); }, {3, 1, 5}},
      {"a Flatten merges the batch with the next axis", {-1, 3, 4},
       [](ONNXModelBuilder& b) { b.node("Flatten", {"x"}, {"y"}, {attribute("axis", std::int64_t{2})}); },
       [](const NdArray& x) { return reshape(x, Shape{3, 4}); }, {3, 4}},
      {"a Gather picks the last entry of the batch", {-1, 2},
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<std::int64_t>("last", {}, {-1}));
         b.node("Gather", {"x", "last"}, {"y"}, {attribute("axis", std::int64_t{0})});
       },
       [](const NdArray& x) { return reshape(take(x, {0}, 0), Shape{2}); }, {2}},
      {"a Conv with automatic padding over a window the batch was moved into", {-1, 3, kC, 1},
       [&w](ONNXModelBuilder& b) {
         b.initializer(tensor<float>("w", {kOut, kC, 3, 3}, w));
         b.node("Transpose", {"x"}, {"t"}, {attribute("perm", Ints{1, 2, 3, 0})});
         b.node("Conv", {"t", "w"}, {"y"}, {attribute("auto_pad", "SAME_UPPER")});
       },
       [&w](const NdArray& x) {
         // t = [3, 6, 1, 1]: a 1 x 1 image, so the 3 x 3 window, padded, meets its centre only.
         const std::vector<double> v = x.to_doubles();  // [1, 3, 6, 1]
         std::vector<double> y;
         for (int n = 0; n < 3; ++n)
           for (int co = 0; co < kOut; ++co) {
             double sum = 0;
             for (int ci = 0; ci < kC; ++ci) {
               sum += v[static_cast<std::size_t>(n * kC + ci)] * w[static_cast<std::size_t>((co * kC + ci) * 9 + 4)];
             }
             y.push_back(sum);
           }
         return NdArray::from_vector(y, Shape{3, kOut, 1, 1});
       },
       {3, kOut, 1, 1}},
  };
  TempDir dir;
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    std::vector<Dim> dims{"N"};
    for (std::size_t i = 1; i < c.in.size(); ++i) dims.emplace_back(c.in[i]);
    b.input("x", onnx::TensorProto::FLOAT, dims);
    c.body(b);
    b.output("y");
    const ConvertedModel converted =
        convert_test::convert_each_pass_skipped(write_model(dir, "open_batch" + std::to_string(k++) + ".onnx", b.finish()));
    if (!converted.converted) {
      ADD_FAILURE() << converted.error;
      continue;
    }
    EXPECT_EQ(converted.warnings,
              "WARNING: The model leaves the batch dimension of input 'x' open; the converted model takes a batch of "
              "1\n");
    Ints in_shape = c.in;
    in_shape.front() = 1;
    const Shape x_shape(in_shape.begin(), in_shape.end());
    std::size_t n = 1;
    for (const auto d : in_shape) n *= static_cast<std::size_t>(d);
    const NdArray x = NdArray::from_vector(seeded(n, 62), x_shape);
    NdArray want = c.reference(x);
    ASSERT_EQ(want.shape(), Shape(c.out.begin(), c.out.end()));
    QnfEvaluator e(converted.file);
    ASSERT_EQ(converted.input_layouts.at("x"), Layout::as_is);
    EXPECT_EQ(e.inputs().at(0).shape, in_shape);
    if (converted.output_layouts.at("y") == Layout::nhwc_of_nchw) want = transpose(want, {0, 2, 3, 1});
    EXPECT_EQ(e.outputs().at(0).shape, Ints(want.shape().begin(), want.shape().end()));
    expect_numbers(compare_arrays("y", evaluate(converted, x).real, want, {}));
  }
}

// ---- files that the converter wrote, converted again ------------------------------------

// Every example model's file evaluates (no layer the contract leaves undefined), and a file
// read back and written again computes the same numbers.
TEST(NumericQNFRoundTrip, ConvertedAgainTheFileComputesTheSameNumbers) {
  struct Case {
    const char* name;
    ModelBytes model;
    std::vector<std::string> args;
    const char* known_fault;
    std::vector<std::string> again_args = {};  // of the second conversion
  };
  MobileNetConfig small;
  small.resolution = 32;
  small.classes = 10;
  MobileNetConfig int8 = small;
  int8.int8 = true;
  const std::vector<Case> cases = {
      {"float MobileNet", mobilenet_v1(small), {}, nullptr},
      {"float MobileNet, filters in panels", mobilenet_v1(small), {"--panel-shuffle", "avx2"}, nullptr},
      {"float MobileNet, filters in panels both times", mobilenet_v1(small), {"--panel-shuffle", "avx2"}, nullptr,
       {"--panel-shuffle", "avx2"}},
      {"int8 MobileNet", mobilenet_v1(int8), {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const ConvertedModel first = convert_test::convert_each_pass_skipped(write_model(dir, "m.tflite", c.model), c.args);
    ASSERT_TRUE(first.converted) << first.error;
    QnfEvaluator once(first.file);
    const auto feed = seeded_inputs(once, 11);
    const auto want = once.run(feed);
    std::ofstream(dir / "m.qnf", std::ios::binary)
        .write(reinterpret_cast<const char*>(first.file.data()), static_cast<std::streamsize>(first.file.size()));
    const ConvertedModel again = convert_test::convert_each_pass_skipped(dir / "m.qnf", c.again_args);
    if (!again.converted) {
      // Files with layers or quantised constants the QNF reader does not read back are
      // refused with an error of the converter's own kinds.
      EXPECT_TRUE(again.error.rfind("KeyError: ", 0) == 0 || again.error.rfind("ValueError: ", 0) == 0)
          << again.error;
      continue;
    }
    QnfEvaluator twice(again.file);
    std::string differences;
    try {
      const auto got = twice.run(feed);
      for (const auto& [name, value] : want) {
        const auto it = got.find(name);
        if (it == got.end()) {
          differences += "no output " + name + "\n";
          continue;
        }
        differences += compare_arrays(name, it->second.real, value.real, {1e-6, 1e-6});
      }
    } catch (const EvaluationError& e) {
      differences = e.what();
    }
    expect_numbers(differences, c.known_fault);
  }
}

// An int32 divide and mean compute whole numbers (ONNX's Div truncates toward zero); the file
// read back and written again keeps their datatype, so it computes the same numbers.
TEST(NumericQNFRoundTrip, IntegerLayersKeepTheirDatatype) {
  using TP = onnx::TensorProto;
  ONNXModelBuilder m;
  m.input("x", TP::INT32, {1, 8});
  m.initializer(tensor<std::int32_t>("k", {1}, {3}));
  m.node("Div", {"x", "k"}, {"y"});
  m.node("ReduceMean", {"x"}, {"mean"}, {attribute("axes", std::vector<std::int64_t>{1}), attribute("keepdims", 1)});
  m.output("y", TP::INT32);
  m.output("mean", TP::INT32);
  TempDir dir;
  const ConvertedModel first = convert_test::convert_each_pass_skipped(write_model(dir, "m.onnx", m.finish()));
  ASSERT_TRUE(first.converted) << first.error;
  std::ofstream(dir / "m.qnf", std::ios::binary)
      .write(reinterpret_cast<const char*>(first.file.data()), static_cast<std::streamsize>(first.file.size()));
  const ConvertedModel again = convert_test::convert_each_pass_skipped(dir / "m.qnf");
  ASSERT_TRUE(again.converted) << again.error;
  const NdArray x = NdArray::from_vector(std::vector<std::int32_t>{-7, -5, -1, 0, 1, 5, 7, 100}, Shape{1, 8});
  const NdArray y = NdArray::from_vector(std::vector<double>{-2, -1, 0, 0, 0, 1, 2, 33}, Shape{1, 8});
  // 100 / 8 in whole numbers.
  const NdArray mean = NdArray::from_vector(std::vector<double>{12}, Shape{1, 1});
  for (const ConvertedModel* file : {&first, &again}) {
    SCOPED_TRACE(file == &first ? "converted once" : "converted again");
    QnfEvaluator e(file->file);
    const auto out = e.run({{"x", x}});
    EXPECT_EQ(compare_arrays("y", out.at("y").real, y, {}), "");
    EXPECT_EQ(compare_arrays("mean", out.at("mean").real, mean, {}), "");
  }
}

// The all-operators model holds NEG, which QNF names no layer type for: its file is refused
// at that layer, and only there.
TEST(NumericExamples, EveryExampleModelEvaluates) {
  MobileNetConfig small;
  small.resolution = 32;
  small.classes = 10;
  MobileNetConfig int8 = small;
  int8.int8 = true;
  const std::vector<std::pair<const char*, ModelBytes>> models = {
      {"float MobileNet", mobilenet_v1(small)}, {"int8 MobileNet", mobilenet_v1(int8)},
      {"all operators", all_operators_model()}, {"VGG-like", vgg_like({})},
      {"thin blocks", thin_blocks({})}};
  for (const auto& [name, model] : models) {
    SCOPED_TRACE(name);
    TempDir dir;
    const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "m.tflite", model));
    ASSERT_TRUE(converted.converted) << converted.error;
    QnfEvaluator e(converted.file);
    try {
      e.run(seeded_inputs(e, 3));
      EXPECT_EQ(e.first_non_finite(), std::nullopt);
    } catch (const EvaluationError& err) {
      if (std::string(name) != "all operators" ||
          std::string(err.what()).find("'neg' (none): the layer type none") == std::string::npos) {
        ADD_FAILURE() << err.what();
      }
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf
