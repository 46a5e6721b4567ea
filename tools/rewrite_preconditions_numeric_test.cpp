// Models built to sit just outside (and just inside) a graph rewrite's precondition,
// converted through qnf-convert's steps and evaluated with the reference evaluator: the
// written file computes the numbers computed here from the model's own weights, whether the
// rewrite fired or not.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>

#include "testsupport/nnef_model_builder.hpp"
#include "convert_test_support.hpp"
#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using namespace testsupport;
namespace ts = tflite_schema;

std::string write_model(const TempDir& dir, const std::string& name, const ModelBytes& bytes) {
  return convert_test::write_bytes(dir / name, bytes);
}

EvalValue evaluate(const ConvertedModel& converted, const NdArray& input) {
  QnfEvaluator e(converted.file);
  const auto out = e.run({{e.inputs().at(0).name, input}});
  return out.at(e.outputs().at(0).name);
}

std::vector<float> ramp(std::size_t n, float start, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>((i * 7) % 11);
  return v;
}

// ---- ONNX: transposes that are no reshapes -----------------------------------------------

TEST(RewritePreconditions, TransposeOfTwoLargeAxesStaysATranspose) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> shape, perm;
  };
  const Case cases[] = {
      {"x[2,3,1] perm [2,1,0]", {2, 3, 1}, {2, 1, 0}},
      {"x[1,5,3] perm [1,0,2] (a reshape)", {1, 5, 3}, {1, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder m;
    std::vector<Dim> dims(c.shape.begin(), c.shape.end());
    m.input("x", onnx::TensorProto::FLOAT, dims);
    m.node("Transpose", {"x"}, {"t"}, {attribute("perm", c.perm)});
    m.node("Relu", {"t"}, {"y"});
    m.output("y");
    TempDir dir;
    const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "t.onnx", m.finish()));
    ASSERT_TRUE(converted.converted) << converted.error;
    const Shape shape(c.shape.begin(), c.shape.end());
    const std::vector<float> xv = ramp(static_cast<std::size_t>(checked_numel(shape)), -1.0f, 0.5f);
    const NdArray x = NdArray::from_vector(xv, shape);
    const NdArray want = maximum(astype(transpose(x, c.perm), dtypes::float64), NdArray::scalar(dtypes::float64, 0));
    EXPECT_EQ(compare_arrays("y", evaluate(converted, x).real, want, {}), "");
  }
}

// The same after a convolution's NCHW output [1,2,3,1] and after a MatMul's [1,2,3,1]:
// perm [0,3,2,1] transposes the 2 x 3 matrix.
TEST(RewritePreconditions, TransposeAfterAConvOrAMatMulStaysATranspose) {
  const std::vector<float> wv = ramp(6, -1.0f, 0.5f), kv = ramp(4, -0.5f, 0.25f);
  const NdArray w = NdArray::from_vector(wv, Shape{2, 3, 1, 1});
  const NdArray k = NdArray::from_vector(kv, Shape{4, 1});
  for (const bool conv : {true, false}) {
    SCOPED_TRACE(conv ? "conv" : "matmul");
    ONNXModelBuilder m;
    const Shape xs = conv ? Shape{1, 3, 3, 1} : Shape{1, 2, 3, 4};
    m.input("x", onnx::TensorProto::FLOAT, std::vector<Dim>(xs.begin(), xs.end()));
    if (conv) {
      m.initializer(tensor<float>("w", {2, 3, 1, 1}, wv));
      m.node("Conv", {"x", "w"}, {"p"});
    } else {
      m.initializer(tensor<float>("k", {4, 1}, kv));
      m.node("MatMul", {"x", "k"}, {"p"});
    }
    m.node("Transpose", {"p"}, {"y"}, {attribute("perm", std::vector<std::int64_t>{0, 3, 2, 1})});
    m.output("y");
    TempDir dir;
    const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "t.onnx", m.finish()));
    ASSERT_TRUE(converted.converted) << converted.error;
    const NdArray x = NdArray::from_vector(ramp(static_cast<std::size_t>(checked_numel(xs)), -1.0f, 0.3f), xs);
    const auto f64 = [](const NdArray& a) { return astype(a, dtypes::float64); };
    NdArray p;
    if (conv) {  // 1x1 conv: p[0, o, h, 0] = sum_i w[o, i] x[0, i, h, 0]
      p = reshape(matmul(reshape(f64(w), {2, 3}), reshape(f64(x), {3, 3})), {1, 2, 3, 1});
    } else {
      p = matmul(f64(x), f64(k));
    }
    EXPECT_EQ(compare_with_reference(converted, {{{"x", x}}, {{"y", transpose(p, {0, 3, 2, 1})}}}), "");
  }
}

// ---- ONNX: a matmul's add is its bias only when it is one --------------------------------

TEST(RewritePreconditions, MatMulAddIsABiasOnlyWhenItAddsPerColumn) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> x, w, c;
  };
  const Case cases[] = {
      {"x[4,6] W[6,4] + c[4,1]", {4, 6}, {6, 4}, {4, 1}},
      {"x[1,6] W[6,4] + c[4,1] (sum [4,4])", {1, 6}, {6, 4}, {4, 1}},
      {"x[4,6] W[6,4] + c[4] (a bias)", {4, 6}, {6, 4}, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Shape xs(c.x.begin(), c.x.end()), ws(c.w.begin(), c.w.end()), cs(c.c.begin(), c.c.end());
    const std::vector<float> wv = ramp(static_cast<std::size_t>(checked_numel(ws)), -0.75f, 0.25f);
    const std::vector<float> cv = ramp(static_cast<std::size_t>(checked_numel(cs)), 1.0f, 1.5f);
    ONNXModelBuilder m;
    std::vector<Dim> dims(c.x.begin(), c.x.end());
    m.input("x", onnx::TensorProto::FLOAT, dims);
    m.initializer(tensor<float>("w", c.w, wv));
    m.initializer(tensor<float>("c", c.c, cv));
    m.node("MatMul", {"x", "w"}, {"mm"});
    m.node("Add", {"mm", "c"}, {"y"});
    m.output("y");
    TempDir dir;
    const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "mm.onnx", m.finish()));
    ASSERT_TRUE(converted.converted) << converted.error;
    const NdArray x = NdArray::from_vector(ramp(static_cast<std::size_t>(checked_numel(xs)), -1.0f, 0.3f), xs);
    const NdArray want = add(matmul(astype(x, dtypes::float64), astype(NdArray::from_vector(wv, ws), dtypes::float64)),
                             astype(NdArray::from_vector(cv, cs), dtypes::float64));
    EXPECT_EQ(compare_arrays("y", evaluate(converted, x).real, want, {}), "");
  }
}

// ---- ONNX: a crop then a pad ---------------------------------------------------------------

TEST(RewritePreconditions, CropThenPadKeepsTheFill) {
  ONNXModelBuilder m;
  m.input("x", onnx::TensorProto::FLOAT, {4, 3});
  m.initializer(tensor<std::int64_t>("p1", {4}, {-1, 0, 0, 0}));
  m.initializer(tensor<std::int64_t>("p2", {4}, {1, 0, 0, 0}));
  m.node("Pad", {"x", "p1"}, {"a"});
  m.node("Pad", {"a", "p2"}, {"b"});
  m.node("Relu", {"b"}, {"y"});
  m.output("y");
  TempDir dir;
  const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "pad.onnx", m.finish()));
  ASSERT_TRUE(converted.converted) << converted.error;
  const std::vector<float> xv = ramp(12, 0.25f, 0.5f);
  std::vector<double> want(xv.begin(), xv.end());
  std::fill(want.begin(), want.begin() + 3, 0.0);  // the first row dropped, then zeros in its place
  EXPECT_EQ(compare_arrays("y", evaluate(converted, NdArray::from_vector(xv, Shape{4, 3})).real,
                           NdArray::from_vector(want, Shape{4, 3}), {}),
            "");
}

// ---- TFLite: a mul or add behind a conv's fused activation -------------------------------

// NHWC 1x1 convolution (filter [out, 1, 1, in], or a depthwise [1, 1, 1, C]) with bias,
// then the activation, then per-channel mul and add.
TEST(RewritePreconditions, MulAndAddBehindAFusedActivationStayLayers) {
  struct Case {
    const char* what;
    bool depthwise;
    ts::ActivationFunctionType act;
    bool mul, add;
  };
  const Case cases[] = {
      {"DEPTHWISE + RELU -> MUL", true, ts::ActivationFunctionType::RELU, true, false},
      {"CONV + RELU -> ADD", false, ts::ActivationFunctionType::RELU, false, true},
      {"CONV + RELU6 -> MUL -> ADD", false, ts::ActivationFunctionType::RELU6, true, true},
      {"CONV -> MUL -> ADD (folds)", false, ts::ActivationFunctionType::NONE, true, true},
  };
  const std::vector<float> factors = {-1, 2, -0.5f, 1}, added = {1, -2, 0.5f, 3};
  const std::vector<float> bias = {0.5f, -0.25f, 1, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 2, 2, 4});
    const std::vector<float> wv = c.depthwise ? std::vector<float>{1.5f, -2, 0.5f, 3} : ramp(16, -2.0f, 0.5f);
    const int w = c.depthwise ? b.constant<float>("w", {1, 1, 1, 4}, wv) : b.constant<float>("w", {4, 1, 1, 4}, wv);
    const int bb = b.constant<float>("b", {4}, bias);
    int t = b.tensor("conv", TensorType::FLOAT32, {1, 2, 2, 4});
    if (c.depthwise) {
      ts::DepthwiseConv2DOptionsT o;
      o.padding = ts::Padding::VALID;
      o.stride_h = o.stride_w = 1;
      o.depth_multiplier = 1;
      o.fused_activation_function = c.act;
      b.op(BuiltinOperator::DEPTHWISE_CONV_2D, {x, w, bb}, {t}, o);
    } else {
      ts::Conv2DOptionsT o;
      o.padding = ts::Padding::VALID;
      o.stride_h = o.stride_w = 1;
      o.fused_activation_function = c.act;
      b.op(BuiltinOperator::CONV_2D, {x, w, bb}, {t}, o);
    }
    if (c.mul) {
      const int k = b.constant<float>("k", {4}, factors);
      const int m = b.tensor("m", TensorType::FLOAT32, {1, 2, 2, 4});
      b.op(BuiltinOperator::MUL, {t, k}, {m}, ts::MulOptionsT());
      t = m;
    }
    if (c.add) {
      const int k = b.constant<float>("a", {4}, added);
      const int s = b.tensor("s", TensorType::FLOAT32, {1, 2, 2, 4});
      b.op(BuiltinOperator::ADD, {t, k}, {s}, ts::AddOptionsT());
      t = s;
    }
    b.output(t);
    TempDir dir;
    const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "c.tflite", b.finish()));
    ASSERT_TRUE(converted.converted) << converted.error;

    const std::vector<float> xv = ramp(16, -1.5f, 0.4f);
    std::vector<double> want(16);
    for (int p = 0; p < 4; ++p)
      for (int o = 0; o < 4; ++o) {
        double v = bias[static_cast<std::size_t>(o)];
        if (c.depthwise) {
          v += xv[static_cast<std::size_t>(p * 4 + o)] * wv[static_cast<std::size_t>(o)];
        } else {
          for (int i = 0; i < 4; ++i) v += xv[static_cast<std::size_t>(p * 4 + i)] * wv[static_cast<std::size_t>(o * 4 + i)];
        }
        if (c.act == ts::ActivationFunctionType::RELU) v = std::max(v, 0.0);
        if (c.act == ts::ActivationFunctionType::RELU6) v = std::clamp(v, 0.0, 6.0);
        if (c.mul) v *= factors[static_cast<std::size_t>(o)];
        if (c.add) v += added[static_cast<std::size_t>(o)];
        want[static_cast<std::size_t>(p * 4 + o)] = v;
      }
    EXPECT_EQ(compare_arrays("y", evaluate(converted, NdArray::from_vector(xv, Shape{1, 2, 2, 4})).real,
                             NdArray::from_vector(want, Shape{1, 2, 2, 4}), {}),
              "");
  }
}

// ---- TFLite: channel padding to a multiple of 4 -------------------------------------------

// A conv of 6 output channels with the channel padding on (any skip list that leaves its key
// out turns it on): the slice back to 6 channels computes what the narrow conv computed.
TEST(RewritePreconditions, ChannelPaddingSliceKeepsTheChannels) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 3, 3, 2});
  const std::vector<float> wv = ramp(12, -1.0f, 0.25f), bias = {0.5f, -0.5f, 1, 0, 0.25f, -1};
  const int w = b.constant<float>("w", {6, 1, 1, 2}, wv);
  const int bb = b.constant<float>("b", {6}, bias);
  const int c6 = b.tensor("c6", TensorType::FLOAT32, {1, 3, 3, 6});
  ts::Conv2DOptionsT o;
  o.padding = ts::Padding::VALID;
  o.stride_h = o.stride_w = 1;
  b.op(BuiltinOperator::CONV_2D, {x, w, bb}, {c6}, o);
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 3, 3, 6});
  b.op(BuiltinOperator::ABS, {c6}, {y});  // a consumer: a model output is never widened
  b.output(y);
  TempDir dir;
  const ConvertedModel converted =
      convert_test::convert_each_pass_skipped(write_model(dir, "c6.tflite", b.finish()), {"--skip-optimizations", "fold_pad"});
  ASSERT_TRUE(converted.converted) << converted.error;
  const std::vector<float> xv = ramp(18, -1.5f, 0.4f);
  std::vector<double> want;
  for (int p = 0; p < 9; ++p)
    for (int c = 0; c < 6; ++c) {
      double v = bias[static_cast<std::size_t>(c)];
      for (int i = 0; i < 2; ++i) v += xv[static_cast<std::size_t>(p * 2 + i)] * wv[static_cast<std::size_t>(c * 2 + i)];
      want.push_back(std::abs(v));
    }
  EXPECT_EQ(compare_arrays("y", evaluate(converted, NdArray::from_vector(xv, Shape{1, 3, 3, 2})).real,
                           NdArray::from_vector(want, Shape{1, 3, 3, 6}), {}),
            "");
}

// ---- TFLite: quantised PRELU slopes --------------------------------------------------------

// Slopes stored as 0 on a grid whose zero point is not 0 are negative slopes, not a relu:
// int8 zero point 10 (scale 0.01: -0.1), uint8 zero point 128 (scale 0.004: -0.512).
TEST(RewritePreconditions, QuantisedPreluSlopesAreTheirRealValues) {
  struct Case {
    const char* what;
    TensorType type;
    std::int64_t zero;
    float scale;
    std::int64_t x_zero;
  };
  const Case cases[] = {
      {"int8 slopes 0, zero point 10", TensorType::INT8, 10, 0.01f, 0},
      {"uint8 slopes 0, zero point 128", TensorType::UINT8, 128, 0.004f, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TFLiteModelBuilder b;
    const Quant grid = Quant::per_tensor(0.05f, c.x_zero);
    const int x = b.input("x", c.type, {1, 2, 2, 2}, grid);
    const int alpha = c.type == TensorType::INT8
                          ? b.constant<std::int8_t>("alpha", {2}, {0, 0}, Quant::per_tensor(c.scale, c.zero))
                          : b.constant<std::uint8_t>("alpha", {2}, {0, 0}, Quant::per_tensor(c.scale, c.zero));
    const int y = b.tensor("y", c.type, {1, 2, 2, 2}, grid);
    b.op(BuiltinOperator::PRELU, {x, alpha}, {y});
    b.output(y);
    TempDir dir;
    const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "prelu.tflite", b.finish()));
    ASSERT_TRUE(converted.converted) << converted.error;

    const std::vector<std::int64_t> q = {-100, -40, -7, 0, 3, 50, -128, 100};
    const double slope = static_cast<double>(c.scale) * static_cast<double>(0 - c.zero);
    const double lo = c.type == TensorType::INT8 ? -128.0 : 0.0, hi = c.type == TensorType::INT8 ? 127.0 : 255.0;
    std::vector<double> want;
    std::vector<std::int64_t> stored;
    for (const auto v : q) {
      const std::int64_t s = std::clamp<std::int64_t>(v + c.x_zero, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi));
      stored.push_back(s);
      const double real = 0.05 * static_cast<double>(s - c.x_zero);
      const double r = real < 0 ? slope * real : real;
      want.push_back(0.05 * (std::clamp(std::nearbyint(r / 0.05) + static_cast<double>(c.x_zero), lo, hi) -
                             static_cast<double>(c.x_zero)));
    }
    const NdArray in = c.type == TensorType::INT8 ? NdArray::from_ints(dtypes::int8, stored, Shape{1, 2, 2, 2})
                                                  : NdArray::from_ints(dtypes::uint8, stored, Shape{1, 2, 2, 2});
    EXPECT_EQ(compare_arrays("y", evaluate(converted, in).real, NdArray::from_vector(want, Shape{1, 2, 2, 2}), {}, 0.05),
              "");
  }
}

// ---- TFLite: int8 upsampling by concatenations ---------------------------------------------

// x [1,2,2,2] (scale 0.5) -> CONCATENATION axis 3 -> CONCATENATION axis 2 -> RESHAPE [1,4,4,2]
// (scale 0.5): the nearest-neighbour upsampling the resize rewrite looks for. Concatenations on
// a finer grid (scale 0.25) clip x to [-32, 31.75]; on x's own grid they copy it.
TEST(RewritePreconditions, Int8UpsamplingByConcatenationsKeepsTheirClipping) {
  for (const float concat_scale : {0.25f, 0.5f}) {
    SCOPED_TRACE(concat_scale);
    TFLiteModelBuilder b;
    const Quant wide = Quant::per_tensor(0.5f, 0), inner = Quant::per_tensor(concat_scale, 0);
    const int x = b.input("x", TensorType::INT8, {1, 2, 2, 2}, wide);
    const int c1 = b.tensor("c1", TensorType::INT8, {1, 2, 2, 4}, inner);
    ts::ConcatenationOptionsT along3;
    along3.axis = 3;
    b.op(BuiltinOperator::CONCATENATION, {x, x}, {c1}, along3);
    const int c2 = b.tensor("c2", TensorType::INT8, {1, 2, 4, 4}, inner);
    ts::ConcatenationOptionsT along2;
    along2.axis = 2;
    b.op(BuiltinOperator::CONCATENATION, {c1, c1}, {c2}, along2);
    const int shape = b.constant<std::int32_t>("shape", {4}, {1, 4, 4, 2});
    const int y = b.tensor("y", TensorType::INT8, {1, 4, 4, 2}, wide);
    b.op(BuiltinOperator::RESHAPE, {c2, shape}, {y}, ts::ReshapeOptionsT());
    b.output(y);
    TempDir dir;
    const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "up.tflite", b.finish()));
    ASSERT_TRUE(converted.converted) << converted.error;

    const std::vector<std::int8_t> stored = {-128, -70, -64, -10, 0, 60, 63, 127};
    std::vector<double> inner_real;  // x on the concatenations' grid, then on y's
    for (const auto q : stored) {
      const double on_inner = concat_scale * std::clamp(std::nearbyint(0.5 * q / concat_scale), -128.0, 127.0);
      inner_real.push_back(0.5 * std::clamp(std::nearbyint(on_inner / 0.5), -128.0, 127.0));
    }
    const NdArray v = NdArray::from_vector(inner_real, Shape{1, 2, 2, 2});
    const NdArray c = concatenate({v, v}, 3);
    const NdArray want = reshape(concatenate({c, c}, 2), {1, 4, 4, 2});
    EXPECT_EQ(compare_arrays("y", evaluate(converted, NdArray::from_vector(stored, Shape{1, 2, 2, 2})).real, want,
                             {}, 0.5),
              "");
  }
}

// ---- NNEF: a matmul's normalisation between reshapes ----------------------------------------

// matmul [2,5]x[5,4] -> reshape [2,4] -> batch normalisation (per column) -> reshape -> softmax:
// the fold into the matmul holds only where the last reshape gives back [2,4].
TEST(RewritePreconditions, MatMulNormalisationFoldsOnlyBackToTheMatMulShape) {
  for (const std::vector<std::int64_t>& last : {std::vector<std::int64_t>{1, 8}, std::vector<std::int64_t>{2, 4}}) {
    const std::string last_text = "[" + std::to_string(last[0]) + ", " + std::to_string(last[1]) + "]";
    SCOPED_TRACE(last_text);
    const std::string graph = R"(version 1.0;
graph net( x ) -> ( y )
{
  x = external(shape = [2, 5]);
  w = variable(shape = [5, 4], label = 'w');
  mean = variable(shape = [1, 4], label = 'mean');
  variance = variable(shape = [1, 4], label = 'variance');
  offset = variable(shape = [1, 4], label = 'offset');
  scale = variable(shape = [1, 4], label = 'scale');
  mm = matmul(x, w);
  r1 = reshape(mm, shape = [2, 4]);
  bn = batch_normalization(r1, mean, variance, offset, scale, epsilon = 0.001);
  r2 = reshape(bn, shape = )" + last_text + R"();
  y = softmax(r2, axes = [1]);
}
)";
    const NdArray w = NdArray::from_vector(ramp(20, -1.0f, 0.25f), Shape{5, 4});
    const NdArray mean = NdArray::from_vector(std::vector<float>{0.5f, -1, 0, 2}, Shape{1, 4});
    const NdArray variance = NdArray::from_vector(std::vector<float>{1, 4, 0.25f, 2}, Shape{1, 4});
    const NdArray offset = NdArray::from_vector(std::vector<float>{0, 1, -1, 0.5f}, Shape{1, 4});
    const NdArray scale = NdArray::from_vector(std::vector<float>{-1, 0.5f, 2, 1}, Shape{1, 4});
    const NdArray x = NdArray::from_vector(ramp(10, -2.0f, 0.5f), Shape{2, 5});
    TempDir dir;
    write_nnef_folder(dir / "model", graph,
                      {{"w", w}, {"mean", mean}, {"variance", variance}, {"offset", offset}, {"scale", scale}});
    const ConvertedModel converted = convert_test::convert_each_pass_skipped(dir / "model", {"--nnef-format", "nchw"});
    ASSERT_TRUE(converted.converted) << converted.error;
    const auto f64 = [](const NdArray& a) { return astype(a, dtypes::float64); };
    const NdArray mm = matmul(f64(x), f64(w));
    const NdArray bn = add(multiply(divide(subtract(mm, f64(mean)),
                                           sqrt(add(f64(variance), NdArray::scalar(dtypes::float64, 0.001)))),
                                    f64(scale)),
                           f64(offset));
    const NdArray r2 = reshape(bn, Shape(last.begin(), last.end()));
    const NdArray e = exp(subtract(r2, amax(r2, std::vector<std::int64_t>{1}, true)));
    const NdArray want = divide(e, sum(e, std::vector<std::int64_t>{1}, true));
    EXPECT_EQ(compare_with_reference(converted, {{{"x", x}}, {{"y", want}}}), "");
  }
}

// ---- operands the model computes where a rewrite reads a constant ---------------------------

// Two Convs of one DequantizeLinear weight (a float filter the model computes from int8
// integers): the split that gives each conv a filter of its own copies constants only, and
// leaves the dequantised filter shared (it ended in a bare KeyError on its name).
TEST(RewritePreconditions, ConvsOfOneDequantisedFilterShareIt) {
  const std::vector<std::int8_t> wq{3, -5, 7, 1, -2, 4};  // [2, 3, 1, 1]
  ONNXModelBuilder m;
  m.input("x", onnx::TensorProto::FLOAT, {1, 3, 2, 2});
  m.initializer(tensor<std::int8_t>("wq", {2, 3, 1, 1}, wq));
  m.initializer(tensor<float>("ws", {}, {0.25f}));
  m.initializer(tensor<std::int8_t>("wz", {}, {1}));
  m.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"});
  m.node("Conv", {"x", "w"}, {"a"});
  m.node("Relu", {"x"}, {"r"});
  m.node("Conv", {"r", "w"}, {"b"});
  m.output("a");
  m.output("b");
  TempDir dir;
  const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "shared.onnx", m.finish()));
  ASSERT_TRUE(converted.converted) << converted.error;
  const NdArray x = NdArray::from_vector(ramp(12, -1.0f, 0.25f), Shape{1, 3, 2, 2});
  // A 1 x 1 conv: out[o] = sum over c of w[o, c] x[c], w = 0.25 (q - 1).
  const auto conv = [&](const NdArray& in) {
    std::vector<double> out(8, 0.0);
    for (std::size_t o = 0; o < 2; ++o) {
      for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t p = 0; p < 4; ++p) out[o * 4 + p] += 0.25 * (wq[o * 3 + c] - 1) * in.get_double(static_cast<std::int64_t>(c * 4 + p));
      }
    }
    return NdArray::from_vector(out, Shape{1, 2, 2, 2});
  };
  const NdArray relu = maximum(astype(x, dtypes::float64), NdArray::scalar(dtypes::float64, 0));
  EXPECT_EQ(compare_with_reference(converted, {{{"x", x}}, {{"a", conv(astype(x, dtypes::float64))}, {"b", conv(relu)}}}), "");
}

// NNEF conv -> batch_normalization whose mean is a model input: no fold takes in a
// normalisation of an operand the model computes (each ended in a bare KeyError on the mean);
// it stays a batch-normalisation layer of its operands.
TEST(RewritePreconditions, NormalisationOfAComputedMeanStaysALayer) {
  const std::string graph = R"(version 1.0;
graph net( x, mean ) -> ( y )
{
  x = external(shape = [1, 2, 3, 3]);
  mean = external(shape = [1, 2]);
  w = variable(shape = [2, 2, 1, 1], label = 'w');
  variance = variable(shape = [1, 2], label = 'variance');
  offset = variable(shape = [1, 2], label = 'offset');
  scale = variable(shape = [1, 2], label = 'scale');
  c = conv(x, w);
  y = batch_normalization(c, mean, variance, offset, scale, epsilon = 0.001);
}
)";
  const NdArray w = NdArray::from_vector(std::vector<float>{0.5f, -1, 2, 0.25f}, Shape{2, 2, 1, 1});
  const NdArray variance = NdArray::from_vector(std::vector<float>{1, 4}, Shape{1, 2});
  const NdArray offset = NdArray::from_vector(std::vector<float>{0.5f, -1}, Shape{1, 2});
  const NdArray scale = NdArray::from_vector(std::vector<float>{2, -0.5f}, Shape{1, 2});
  TempDir dir;
  write_nnef_folder(dir / "model", graph, {{"w", w}, {"variance", variance}, {"offset", offset}, {"scale", scale}});
  const ConvertedModel converted = convert_test::convert_each_pass_skipped(dir / "model", {"--nnef-format", "nchw"});
  ASSERT_TRUE(converted.converted) << converted.error;
  const NdArray x = NdArray::from_vector(ramp(18, -1.0f, 0.25f), Shape{1, 2, 3, 3});
  const NdArray mean = NdArray::from_vector(std::vector<float>{0.25f, -0.5f}, Shape{1, 2});
  std::vector<double> want(18);
  for (std::size_t o = 0; o < 2; ++o) {
    const double d = scale.get_double(static_cast<std::int64_t>(o)) /
                     std::sqrt(variance.get_double(static_cast<std::int64_t>(o)) + 0.001);
    for (std::size_t p = 0; p < 9; ++p) {
      double c = 0;
      for (std::size_t i = 0; i < 2; ++i) {
        c += w.get_double(static_cast<std::int64_t>(o * 2 + i)) * x.get_double(static_cast<std::int64_t>(i * 9 + p));
      }
      want[o * 9 + p] = (c - mean.get_double(static_cast<std::int64_t>(o))) * d + offset.get_double(static_cast<std::int64_t>(o));
    }
  }
  EXPECT_EQ(compare_with_reference(converted, {{{"x", x}, {"mean", mean}}, {{"y", NdArray::from_vector(want, Shape{1, 2, 3, 3})}}}),
            "");
}

// ---- ONNX: a grid of one scale per channel moved by a Transpose or Reshape ---------------------

// QuantizeLinear along axis 1 of [1, 3, 4, 4], a Transpose, Reshape, Squeeze or Unsqueeze that
// moves that axis, then a DequantizeLinear along the axis where it went: the grid goes with
// its axis, and the file computes what ONNX Runtime does (each value stored on its channel's
// grid and read back, in the moved order). It was refused as a read on "another grid".
TEST(RewritePreconditions, PerChannelGridGoesWithItsAxis) {
  const std::vector<float> scales{0.05f, 0.03f, 0.02f};
  const std::vector<std::int8_t> zeros{0, 3, -3};
  std::vector<float> xv(48);
  for (std::size_t i = 0; i < xv.size(); ++i) {
    xv[i] = -1.2f + 0.05f * static_cast<float>(i) + 0.013f * static_cast<float>((i * 7) % 5);
  }
  const NdArray x = NdArray::from_vector(xv, Shape{1, 3, 4, 4});
  // Each value stored on its channel's grid (ties to even, saturated) and read back.
  std::vector<float> stored(48);
  for (std::size_t i = 0; i < xv.size(); ++i) {
    const std::size_t c = i / 16;
    const float q = std::clamp(std::nearbyint(xv[i] / scales[c]) + static_cast<float>(zeros[c]), -128.0f, 127.0f);
    stored[i] = (q - static_cast<float>(zeros[c])) * scales[c];
  }
  const NdArray read_back = NdArray::from_vector(stored, Shape{1, 3, 4, 4});
  struct Case {
    const char* what;
    std::function<void(ONNXModelBuilder&)> move;  // "q" -> "moved"
    std::int64_t dq_axis;
    NdArray want;
  };
  const std::vector<Case> cases = {
      {"Transpose [0, 2, 3, 1]",
       [](ONNXModelBuilder& m) { m.node("Transpose", {"q"}, {"moved"}, {attribute("perm", std::vector<std::int64_t>{0, 2, 3, 1})}); },
       3, transpose(read_back, {0, 2, 3, 1})},
      {"Reshape to [3, 16]",
       [](ONNXModelBuilder& m) {
         m.initializer(tensor<std::int64_t>("shape", {2}, {3, 16}));
         m.node("Reshape", {"q", "shape"}, {"moved"});
       },
       0, reshape(read_back, {3, 16})},
      {"Squeeze of axis 0",
       [](ONNXModelBuilder& m) {
         m.initializer(tensor<std::int64_t>("axes", {1}, {0}));
         m.node("Squeeze", {"q", "axes"}, {"moved"});
       },
       0, reshape(read_back, {3, 4, 4})},
      {"Reshape to [1, 1, 3, 16]",
       [](ONNXModelBuilder& m) {
         m.initializer(tensor<std::int64_t>("shape", {4}, {1, 1, 3, 16}));
         m.node("Reshape", {"q", "shape"}, {"moved"});
       },
       2, reshape(read_back, {1, 1, 3, 16})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder m;
    m.input("x", onnx::TensorProto::FLOAT, {1, 3, 4, 4});
    m.initializer(tensor<float>("s", {3}, scales));
    m.initializer(tensor<std::int8_t>("z", {3}, zeros));
    m.node("QuantizeLinear", {"x", "s", "z"}, {"q"}, {attribute("axis", std::int64_t{1})});
    c.move(m);
    m.node("DequantizeLinear", {"moved", "s", "z"}, {"y"}, {attribute("axis", c.dq_axis)});
    m.output("y");
    TempDir dir;
    const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "moved.onnx", m.finish()));
    ASSERT_TRUE(converted.converted) << converted.error;
    EXPECT_EQ(compare_with_reference(converted, {{{"x", x}}, {{"y", astype(c.want, dtypes::float64)}}}), "");
  }
}

// Where the node merges or splits the grid's axis, no axis of the result holds one scale per
// index: refused naming the node, its input, the axis and both shapes.
TEST(RewritePreconditions, PerChannelGridWhoseAxisIsMergedIsRefused) {
  ONNXModelBuilder m;
  m.input("x", onnx::TensorProto::FLOAT, {1, 3, 4, 4});
  m.initializer(tensor<float>("s", {3}, {0.05f, 0.03f, 0.02f}));
  m.initializer(tensor<std::int8_t>("z", {3}, {0, 3, -3}));
  m.initializer(tensor<float>("s1", {}, {0.05f}));
  m.initializer(tensor<std::int8_t>("z1", {}, {0}));
  m.node("QuantizeLinear", {"x", "s", "z"}, {"q"}, {attribute("axis", std::int64_t{1})});
  m.node("Flatten", {"q"}, {"flat"}, {attribute("axis", std::int64_t{1})});
  m.node("DequantizeLinear", {"flat", "s1", "z1"}, {"y"});
  m.output("y");
  TempDir dir;
  const ConvertedModel converted = testsupport::convert_model(write_model(dir, "merged.onnx", m.finish()));
  ASSERT_FALSE(converted.converted);
  EXPECT_THAT(converted.error,
              ::testing::HasSubstr("its input 'q' is stored on a grid of 3 scales along axis 1 of [1, 3, 4, 4], which "
                                   "the result [1, 48] does not keep (the node splits or merges it)"));
}

// ---- ONNX: a matmul whose B the model computes, then a batch normalisation ------------------

// MatMul(a, B) with B a model input, or a Pad of one, then Flatten, Reshape or Squeeze, then
// BatchNormalization: the normalisation folds into B only where B is a constant, asked before
// B is read (it ended in a bare KeyError on B's name); the file computes the model's numbers.
TEST(RewritePreconditions, MatMulOfAComputedBKeepsItsNormalisation) {
  const std::vector<float> gamma = ramp(14, 0.5f, 0.125f), beta = ramp(14, -1.0f, 0.25f);
  const std::vector<float> mean = ramp(14, -0.5f, 0.1f), variance = ramp(14, 0.5f, 0.2f);
  const NdArray a = NdArray::from_vector(ramp(6, -1.0f, 0.25f), Shape{2, 3});
  const NdArray b = NdArray::from_vector(ramp(42, -0.75f, 0.125f), Shape{3, 14});
  for (const char* form : {"Flatten", "Reshape", "Squeeze"}) {
    for (const bool padded : {false, true}) {
      SCOPED_TRACE(std::string(form) + (padded ? ", B a Pad of a model input" : ", B a model input"));
      ONNXModelBuilder m;
      // Squeeze drops the middle 1 of a [2, 1, 3] x [3, 14] product.
      const bool squeeze = std::string(form) == "Squeeze";
      m.input("a", onnx::TensorProto::FLOAT, squeeze ? std::vector<Dim>{2, 1, 3} : std::vector<Dim>{2, 3});
      std::string b_name = "b";
      if (padded) {
        m.input("b0", onnx::TensorProto::FLOAT, {3, 12});
        m.initializer(tensor<std::int64_t>("pads", {4}, {0, 0, 0, 2}));
        m.node("Pad", {"b0", "pads"}, {"b"});
      } else {
        m.input("b", onnx::TensorProto::FLOAT, {3, 14});
      }
      m.initializer(tensor<float>("gamma", {14}, gamma));
      m.initializer(tensor<float>("beta", {14}, beta));
      m.initializer(tensor<float>("mean", {14}, mean));
      m.initializer(tensor<float>("variance", {14}, variance));
      m.node("MatMul", {"a", b_name}, {"mm"});
      if (squeeze) {
        m.initializer(tensor<std::int64_t>("axes", {1}, {1}));
        m.node("Squeeze", {"mm", "axes"}, {"flat"});
      } else if (std::string(form) == "Reshape") {
        m.initializer(tensor<std::int64_t>("shape", {2}, {2, 14}));
        m.node("Reshape", {"mm", "shape"}, {"flat"});
      } else {
        m.node("Flatten", {"mm"}, {"flat"}, {attribute("axis", std::int64_t{1})});
      }
      m.node("BatchNormalization", {"flat", "gamma", "beta", "mean", "variance"}, {"y"},
             {attribute("epsilon", 0.001f)});
      m.output("y");
      TempDir dir;
      const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, "mm_bn.onnx", m.finish()));
      ASSERT_TRUE(converted.converted) << converted.error;
      const auto f64 = [](const std::vector<float>& v) { return astype(NdArray::from_vector(v, Shape{14}), dtypes::float64); };
      // B as the model computes it: the Pad adds two columns of zeros.
      NdArray b_used = b;
      NdArray b0 = b;
      if (padded) {
        b0 = slice(b, {SliceSpec{0, 3, 1}, SliceSpec{0, 12, 1}}).copy();
        b_used = concatenate({b0, NdArray::zeros(dtypes::float32, {3, 2})}, 1);
      }
      const NdArray mm = matmul(astype(a, dtypes::float64), astype(b_used, dtypes::float64));
      const NdArray want = add(multiply(divide(subtract(mm, f64(mean)),
                                               sqrt(add(f64(variance), NdArray::scalar(dtypes::float64, 0.001)))),
                                        f64(gamma)),
                               f64(beta));
      const NdArray a_fed = squeeze ? reshape(a, {2, 1, 3}) : a;
      EXPECT_EQ(compare_with_reference(converted, {{{"a", a_fed}, {padded ? "b0" : "b", padded ? b0 : b}}, {{"y", want}}}),
                "");
    }
  }
}

// ---- a conv's bias that another node reads, under --quant-channel and --quant-tensor ---------

// The option requantises the int32 bias of the convs of the filter it changes; every other
// reader of that bias (a model output, a node inside the model, a conv of another filter)
// reads the model's values. The 1 x 1 convs below read x [1, 2, 2, 2] on the grid 0.02 and
// give y on the grid 0.05 (int8, zero point 0).
struct BiasReadElsewhere {
  const char* what;
  // Under --quant-channel the filters have one scale, which it stretches per channel; under
  // --quant-tensor one per output channel, which it brings onto one.
  const char* option;
  // How the model reads the bias besides the first conv: "output" (the bias itself),
  // "Identity", "Mul", "Reshape", "DEQUANTIZE" (a node whose result is an output), "conv of
  // another filter" (of the same grid, which the option changes too), "conv of a filter left
  // alone" (of one scale per channel, all equal: --quant-channel leaves it as it is), "conv of
  // the filter" (a second conv, each with the bias an output as well).
  std::string reader;
};

// The cases of one form: its own readers, then the second convs, under both options.
std::vector<BiasReadElsewhere> bias_read_elsewhere_cases(const std::vector<const char*>& readers) {
  std::vector<BiasReadElsewhere> out;
  for (const char* option : {"--quant-channel", "--quant-tensor"}) {
    std::vector<const char*> all = readers;
    all.insert(all.end(), {"conv of another filter", "conv of the filter"});
    if (std::string(option) == "--quant-channel") all.push_back("conv of a filter left alone");
    for (const char* reader : all) out.push_back({reader, option, reader});
  }
  return out;
}

// The filters' integers [out, in] and the bias.
const std::vector<std::int8_t> kBiasFilter{40, -25, 12, 30}, kOtherFilter{-7, 16, 35, -20};
const std::vector<std::int32_t> kSharedBias{1500, -900};
// The filter scales: one (--quant-channel) or one per output channel (--quant-tensor); the
// filter left alone has one per channel, equal to the one scale of the first.
std::vector<float> filter_scales(const std::string& option, bool left_alone = false) {
  if (option == "--quant-channel") return left_alone ? std::vector<float>{0.01f, 0.01f} : std::vector<float>{0.01f};
  return {0.01f, 0.02f};
}
// The bias scales: the input's 0.02 times the filter's.
std::vector<float> bias_scales(const std::vector<float>& filter) {
  std::vector<float> s;
  for (const float f : filter) s.push_back(0.02f * f);
  return s;
}
std::vector<double> bias_values(const std::vector<float>& scales) {
  std::vector<double> b;
  for (std::size_t o = 0; o < 2; ++o) b.push_back(kSharedBias[o] * static_cast<double>(scales[scales.size() == 1 ? 0 : o]));
  return b;
}

// A conv of x (on the grid 0.02) with the filter q · s plus the bias b, quantised onto the grid
// 0.05 of int8: y [1, 2, 2, 2] in NCHW.
NdArray quantised_conv(const NdArray& x, const std::vector<std::int8_t>& q, const std::vector<float>& s,
                       const std::vector<double>& b) {
  std::vector<double> y(8, 0.0);
  for (std::size_t o = 0; o < 2; ++o) {
    const double scale = static_cast<double>(s.size() == 1 ? s[0] : s[o]);
    for (std::size_t p = 0; p < 4; ++p) {
      double c = b[o];
      for (std::size_t i = 0; i < 2; ++i) c += scale * q[o * 2 + i] * x.get_double(static_cast<std::int64_t>(i * 4 + p));
      y[o * 4 + p] = std::clamp(std::nearbyint(c / 0.05), -128.0, 127.0) * 0.05;
    }
  }
  return NdArray::from_vector(y, Shape{1, 2, 2, 2});
}

// x [1, 2, 2, 2] on its grid: 0.02 times whole numbers.
NdArray bias_test_input() {
  std::vector<float> xs;
  for (int i = 0; i < 8; ++i) xs.push_back(0.02f * static_cast<float>((i * 37) % 23 - 11));
  return NdArray::from_vector(xs, Shape{1, 2, 2, 2});
}

// The ONNX form's input: x [1, 2, 2, 2] through a QuantizeLinear and a DequantizeLinear on the
// grid 0.02 (xd), with the grid of the results, 0.05 (ys), and the zero point 0 (z).
void quantised_bias_test_input(ONNXModelBuilder& m) {
  m.input("x", onnx::TensorProto::FLOAT, {1, 2, 2, 2});
  m.initializer(tensor<float>("xs", {}, {0.02f}));
  m.initializer(tensor<std::int8_t>("z", {}, {0}));
  m.initializer(tensor<float>("ys", {}, {0.05f}));
  m.node("QuantizeLinear", {"x", "xs", "z"}, {"xq"});
  m.node("DequantizeLinear", {"xq", "xs", "z"}, {"xd"});
}

TEST(RewritePreconditions, ABiasReadElsewhereKeepsItsValuesUnderTheFilterOptionsONNX) {
  const NdArray x = bias_test_input();
  for (const auto& c : bias_read_elsewhere_cases({"output", "Identity", "Mul", "Reshape"})) {
    SCOPED_TRACE(fmt::format("{}, the bias read by {}", c.option, c.what));
    const bool left_alone = c.reader == "conv of a filter left alone";
    const std::vector<float> ws = filter_scales(c.option), w2s = filter_scales(c.option, left_alone);
    ONNXModelBuilder m;
    quantised_bias_test_input(m);
    // A filter of one scale, or of one per output channel (axis 0).
    const auto filter = [&](const std::string& name, const std::vector<std::int8_t>& q, const std::vector<float>& s) {
      m.initializer(tensor<std::int8_t>(name + "q", {2, 2, 1, 1}, q));
      if (s.size() > 1) {
        m.initializer(tensor<float>(name + "s", {2}, s));
        m.initializer(tensor<std::int8_t>(name + "z", {2}, {0, 0}));
        m.node("DequantizeLinear", {name + "q", name + "s", name + "z"}, {name + "d"}, {attribute("axis", std::int64_t{0})});
      } else {
        m.initializer(tensor<float>(name + "s", {}, s));
        m.node("DequantizeLinear", {name + "q", name + "s", "z"}, {name + "d"});
      }
    };
    filter("w", kBiasFilter, ws);
    // The bias on the grid of the input and the first filter.
    m.initializer(tensor<std::int32_t>("bq", {2}, kSharedBias));
    const std::vector<float> bs = bias_scales(ws);
    if (bs.size() > 1) {
      m.initializer(tensor<float>("bs", {2}, bs));
      m.initializer(tensor<std::int32_t>("bz", {2}, {0, 0}));
      m.node("DequantizeLinear", {"bq", "bs", "bz"}, {"bd"}, {attribute("axis", std::int64_t{0})});
    } else {
      m.initializer(tensor<float>("bs", {}, bs));
      m.initializer(tensor<std::int32_t>("bz", {}, {0}));
      m.node("DequantizeLinear", {"bq", "bs", "bz"}, {"bd"});
    }
    const auto conv = [&](const std::string& filter_name, const std::string& y) {
      m.node("Conv", {"xd", filter_name, "bd"}, {y + "c"});
      m.node("QuantizeLinear", {y + "c", "ys", "z"}, {y + "q"});
      m.node("DequantizeLinear", {y + "q", "ys", "z"}, {y});
      m.output(y);
    };
    conv("wd", "y");
    const std::vector<double> bias = bias_values(bs);
    const NdArray b = NdArray::from_vector(bias, Shape{2});
    std::vector<NamedArray> want{{"y", quantised_conv(x, kBiasFilter, ws, bias)}};
    if (c.reader == "output" || c.reader.rfind("conv", 0) == 0) {
      m.output("bd");
      want.push_back({"bd", b});
    }
    if (c.reader == "conv of another filter" || left_alone) {
      filter("v", kOtherFilter, w2s);
      conv("vd", "y2");
      want.push_back({"y2", quantised_conv(x, kOtherFilter, w2s, bias)});
    } else if (c.reader == "conv of the filter") {
      conv("wd", "y2");
      want.push_back({"y2", want.front().array});
    } else if (c.reader == "Identity") {
      m.node("Identity", {"bd"}, {"r"});
    } else if (c.reader == "Mul") {
      m.initializer(tensor<float>("k", {2}, {2.0f, -1.0f}));
      m.node("Mul", {"bd", "k"}, {"r"});
      want.push_back({"r", multiply(b, NdArray::from_vector(std::vector<double>{2.0, -1.0}, Shape{2}))});
    } else if (c.reader == "Reshape") {
      m.initializer(tensor<std::int64_t>("shape", {2}, {1, 2}));
      m.node("Reshape", {"bd", "shape"}, {"r"});
      want.push_back({"r", reshape(b, {1, 2})});
    }
    if (c.reader == "Identity") want.push_back({"r", b});
    if (c.reader == "Identity" || c.reader == "Mul" || c.reader == "Reshape") m.output("r");
    TempDir dir;
    const std::string model = write_model(dir, "bias.onnx", m.finish());
    const ConvertedModel converted = convert_test::convert_each_pass_skipped(model, {c.option});
    ASSERT_TRUE(converted.converted) << converted.error;
    EXPECT_THAT(converted.warnings, ::testing::Not(::testing::HasSubstr("changes nothing")));
    EXPECT_EQ(compare_with_reference(converted, {{{"x", x}}, want}), "");
    // The DequantizeLinear of the bias reads the model's integers on the model's grid (the
    // grid its layer records as its own too).
    const auto* file = convert_test::verified_model(converted.file);
    ASSERT_NE(file, nullptr);
    QnfEvaluator e(converted.file);
    e.run({{"x", transpose(x, {0, 2, 3, 1})}});
    int dequants = 0;
    for (const auto* layer : *file->Layers()) {
      if (std::string(convert_test::qnfx::EnumNameOp(layer->Type())) != "dequant") continue;
      const std::string source = convert_test::input_names(*file, *layer).at(0);
      const EvalValue& stored = e.value(source);
      if (!stored.grid || stored.grid->type != "int32") continue;
      SCOPED_TRACE("the dequant " + layer->Name()->str() + " of " + source);
      ++dequants;
      EXPECT_EQ(stored.stored().to_ints(), std::vector<std::int64_t>(kSharedBias.begin(), kSharedBias.end()));
      EXPECT_EQ(stored.grid->scale, std::vector<double>(bs.begin(), bs.end()));
      ASSERT_NE(layer->Scale(), nullptr);
      EXPECT_EQ(std::vector<double>(layer->Scale()->begin(), layer->Scale()->end()), stored.grid->scale);
    }
    EXPECT_EQ(dequants, 1);
  }
}

// --quant-channel stretches each output channel of the filter on its own; a channel of zeros
// (pruned) of a conv without a bias gets the scale 0, and the file still computes the model's
// numbers: that channel gives 0.
TEST(RewritePreconditions, APrunedChannelUnderQuantChannelGivesZero) {
  const NdArray x = bias_test_input();
  const std::vector<std::int8_t> q{0, 0, 40, -25};
  ONNXModelBuilder m;
  quantised_bias_test_input(m);
  m.initializer(tensor<std::int8_t>("wq", {2, 2, 1, 1}, q));
  m.initializer(tensor<float>("ws", {}, {0.01f}));
  m.node("DequantizeLinear", {"wq", "ws", "z"}, {"wd"});
  m.node("Conv", {"xd", "wd"}, {"yc"});
  m.node("QuantizeLinear", {"yc", "ys", "z"}, {"yq"});
  m.node("DequantizeLinear", {"yq", "ys", "z"}, {"y"});
  m.output("y");
  TempDir dir;
  const std::string model = write_model(dir, "pruned.onnx", m.finish());
  const ConvertedModel converted = convert_test::convert_each_pass_skipped(model, {"--quant-channel"});
  ASSERT_TRUE(converted.converted) << converted.error;
  EXPECT_THAT(converted.warnings, ::testing::Not(::testing::HasSubstr("changes nothing")));
  EXPECT_EQ(compare_with_reference(converted, {{{"x", x}}, {{"y", quantised_conv(x, q, {0.01f}, {0.0, 0.0})}}}), "");
}

// The copy of the bias that the filter options make ("b_of_w") takes a name that none of the
// names asked for the file's inputs and outputs holds: --output-names or --input-names may
// give a model output or input that name. The conv of the ONNX form above with the bias an
// output too (y, bd), and the TFLite form below (y, b), under both options.
TEST(RewritePreconditions, TheBiasCopyLeavesTheNamesAskedForTheBoundaryFree) {
  const NdArray x = bias_test_input();
  for (const char* option : {"--quant-channel", "--quant-tensor"}) {
    const std::vector<float> ws = filter_scales(option), bs = bias_scales(ws);
    const auto quant_of = [](const std::vector<float>& s) {
      return s.size() == 1 ? Quant::per_tensor(s[0], 0) : Quant::per_channel(s, {0, 0}, 0);
    };
    // ONNX: x -> QDQ -> Conv(w, b) -> QDQ = y; the dequantised bias bd an output too.
    ONNXModelBuilder o;
    quantised_bias_test_input(o);
    o.initializer(tensor<std::int8_t>("w", {2, 2, 1, 1}, kBiasFilter));
    o.initializer(tensor<std::int32_t>("b", {2}, kSharedBias));
    const std::vector<onnx::AttributeProto> axis0{attribute("axis", std::int64_t{0})};
    const bool per_channel = ws.size() > 1;
    o.initializer(tensor<float>("wsc", per_channel ? std::vector<std::int64_t>{2} : std::vector<std::int64_t>{}, ws));
    o.initializer(tensor<float>("bsc", per_channel ? std::vector<std::int64_t>{2} : std::vector<std::int64_t>{}, bs));
    o.initializer(tensor<std::int8_t>("wz", per_channel ? std::vector<std::int64_t>{2} : std::vector<std::int64_t>{},
                                      std::vector<std::int8_t>(ws.size(), 0)));
    o.initializer(tensor<std::int32_t>("bz", per_channel ? std::vector<std::int64_t>{2} : std::vector<std::int64_t>{},
                                       std::vector<std::int32_t>(ws.size(), 0)));
    o.node("DequantizeLinear", {"w", "wsc", "wz"}, {"wd"}, per_channel ? axis0 : std::vector<onnx::AttributeProto>{});
    o.node("DequantizeLinear", {"b", "bsc", "bz"}, {"bd"}, per_channel ? axis0 : std::vector<onnx::AttributeProto>{});
    o.node("Conv", {"xd", "wd", "bd"}, {"c"});
    o.node("QuantizeLinear", {"c", "ys", "z"}, {"cq"});
    o.node("DequantizeLinear", {"cq", "ys", "z"}, {"y"});
    o.output("y");
    o.output("bd");
    // TFLite: an int8 CONV_2D whose int32 bias b is an output too.
    TFLiteModelBuilder t;
    const int xi = t.input("x", TensorType::INT8, {1, 2, 2, 2}, Quant::per_tensor(0.02f, 0));
    const int wi = t.constant<std::int8_t>("w", {2, 1, 1, 2}, kBiasFilter, quant_of(ws));
    const int bi = t.constant<std::int32_t>("b", {2}, kSharedBias, quant_of(bs));
    const int yi = t.tensor("y", TensorType::INT8, {1, 2, 2, 2}, Quant::per_tensor(0.05f, 0));
    ts::Conv2DOptionsT conv;
    conv.stride_h = conv.stride_w = 1;
    conv.padding = ts::Padding::VALID;
    t.op(BuiltinOperator::CONV_2D, {xi, wi, bi}, {yi}, conv);
    t.output(yi);
    t.output(bi);
    const std::vector<double> bias = bias_values(bs);
    const NdArray y = quantised_conv(x, kBiasFilter, ws, bias);
    struct Case {
      const char* what;
      const char* file;
      ModelBytes model;
      std::vector<std::string> args;
      std::string input, y, b;  // the names in the file
      bool nhwc;                // the TFLite model's NHWC tensors
    };
    const std::vector<Case> cases = {
        {"ONNX, the bias output named b_of_w", "m.onnx", o.finish(), {"--output-names", "y,b_of_w"}, "x", "y", "b_of_w", false},
        {"ONNX, the input named b_of_w", "m.onnx", o.finish(), {"--input-names", "b_of_w"}, "b_of_w", "y", "bd", false},
        {"TFLite, the bias output named b_of_w", "m.tflite", t.finish(), {"--output-names", "y,b_of_w"}, "x", "y", "b_of_w", true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", option, c.what));
      std::vector<std::string> args{option};
      args.insert(args.end(), c.args.begin(), c.args.end());
      TempDir dir;
      const ConvertedModel converted = convert_test::convert_each_pass_skipped(write_model(dir, c.file, c.model), args);
      ASSERT_TRUE(converted.converted) << converted.error;
      EXPECT_THAT(converted.warnings, ::testing::Not(::testing::HasSubstr("changes nothing")));
      QnfEvaluator e(converted.file);
      // The input layer of the model's layout (the ONNX input is laid out NHWC).
      const auto out = e.run({{c.input, transpose(x, {0, 2, 3, 1})}});
      EXPECT_EQ(compare_arrays(c.y, out.at(c.y).real, transpose(y, {0, 2, 3, 1}), {}, 0.05), "");
      EXPECT_EQ(compare_arrays(c.b, out.at(c.b).real, NdArray::from_vector(bias, Shape{2}), {}), "");
    }
  }
}

// The TFLite form: an int8 CONV_2D whose int32 bias b is also a model output (or is read by a
// DEQUANTIZE whose result is one, or by a second CONV_2D): b keeps its integers and grid, and
// every conv computes with the bias the model gives it.
TEST(RewritePreconditions, ABiasReadElsewhereKeepsItsValuesUnderTheFilterOptionsTFLite) {
  const NdArray x = bias_test_input();  // NCHW; the TFLite model reads it NHWC
  const NdArray x_nhwc = transpose(x, {0, 2, 3, 1});
  const auto quant_of = [](const std::vector<float>& s) {
    return s.size() == 1 ? Quant::per_tensor(s[0], 0) : Quant::per_channel(s, {0, 0}, 0);
  };
  for (const auto& c : bias_read_elsewhere_cases({"output", "DEQUANTIZE"})) {
    SCOPED_TRACE(fmt::format("{}, the bias read by {}", c.option, c.what));
    const bool left_alone = c.reader == "conv of a filter left alone";
    const std::vector<float> ws = filter_scales(c.option), w2s = filter_scales(c.option, left_alone);
    const std::vector<float> bs = bias_scales(ws);
    TFLiteModelBuilder m;
    const int xi = m.input("x", TensorType::INT8, {1, 2, 2, 2}, Quant::per_tensor(0.02f, 0));
    const int w = m.constant<std::int8_t>("w", {2, 1, 1, 2}, kBiasFilter, quant_of(ws));
    const int bi = m.constant<std::int32_t>("b", {2}, kSharedBias, quant_of(bs));
    ts::Conv2DOptionsT o;
    o.stride_h = o.stride_w = 1;
    o.padding = ts::Padding::VALID;
    const auto conv = [&](int filter, const std::string& y) {
      const int yi = m.tensor(y, TensorType::INT8, {1, 2, 2, 2}, Quant::per_tensor(0.05f, 0));
      m.op(BuiltinOperator::CONV_2D, {xi, filter, bi}, {yi}, o);
      m.output(yi);
    };
    conv(w, "y");
    const std::vector<double> bias = bias_values(bs);
    std::map<std::string, NdArray> want{{"y", quantised_conv(x, kBiasFilter, ws, bias)}};
    if (c.reader == "DEQUANTIZE") {
      const int bd = m.tensor("bd", TensorType::FLOAT32, {2});
      m.op(BuiltinOperator::DEQUANTIZE, {bi}, {bd});
      m.output(bd);
    } else {
      m.output(bi);
    }
    if (c.reader == "conv of another filter" || left_alone) {
      conv(m.constant<std::int8_t>("v", {2, 1, 1, 2}, kOtherFilter, quant_of(w2s)), "y2");
      want.emplace("y2", quantised_conv(x, kOtherFilter, w2s, bias));
    } else if (c.reader == "conv of the filter") {
      conv(w, "y2");
      want.emplace("y2", want.at("y"));
    }
    TempDir dir;
    const ConvertedModel converted =
        convert_test::convert_each_pass_skipped(write_model(dir, "bias.tflite", m.finish()), {c.option});
    ASSERT_TRUE(converted.converted) << converted.error;
    EXPECT_THAT(converted.warnings, ::testing::Not(::testing::HasSubstr("changes nothing")));
    QnfEvaluator e(converted.file);
    const auto out = e.run({{"x", x_nhwc}});
    for (const auto& [name, values] : want) {
      EXPECT_EQ(compare_arrays(name, out.at(name).real, transpose(values, {0, 2, 3, 1}), {}, 0.05), "");
    }
    if (c.reader == "DEQUANTIZE") {
      EXPECT_EQ(compare_arrays("bd", out.at("bd").real, NdArray::from_vector(bias, Shape{2}), {}), "");
      continue;
    }
    // The bias output: the model's integers on the model's grid.
    const EvalValue& b = out.at("b");
    ASSERT_TRUE(b.grid.has_value());
    EXPECT_EQ(b.grid->type, "int32");
    EXPECT_EQ(b.grid->scale, std::vector<double>(bs.begin(), bs.end()));
    EXPECT_EQ(b.stored().to_ints(), std::vector<std::int64_t>(kSharedBias.begin(), kSharedBias.end()));
  }
}

}  // namespace
}  // namespace kestrova_qnf
