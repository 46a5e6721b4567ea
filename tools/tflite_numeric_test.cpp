// TFLite models at the edges of the reader, converted through qnf-convert's options and
// evaluated with the reference evaluator against TFLite's semantics computed here: tensors
// that share a name, a transposed convolution with output padding, PACK of computed [1]
// tensors, SQUEEZE without options, operators without their options table, an element-wise
// operator over a constant, SPACE_TO_BATCH_ND, convolution, BATCH_TO_SPACE_ND (a dilated
// convolution) closed and open, a LOGISTIC of stored integers of every rank, scalars through
// operators that read an empty list (a shape, a permutation, paddings), and PRELU slopes that
// widen the result.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <tuple>
#include <type_traits>

#include "convert_test_support.hpp"
#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/seeded_values.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using namespace testsupport;
namespace ts = tflite_schema;

std::string write_model(const TempDir& dir, const std::string& name, const ModelBytes& bytes) {
  return convert_test::write_bytes(dir / name, bytes);
}

ConvertedModel converted(const TFLiteModelBuilder& b, const std::string& name = "m.tflite") {
  TempDir dir;
  return convert_test::convert_each_pass_skipped(write_model(dir, name, b.finish()));
}

// The file's outputs, in the file's output order, on one input.
std::vector<NdArray> run(const ConvertedModel& model, const NdArray& input) {
  QnfEvaluator e(model.file);
  const auto out = e.run({{e.inputs().at(0).name, input}});
  std::vector<NdArray> values;
  for (const auto& port : e.outputs()) values.push_back(out.at(port.name).real);
  return values;
}

NdArray doubles(const std::vector<double>& v, Shape shape) { return NdArray::from_vector(v, shape); }

std::vector<float> seeded(std::size_t n, std::uint64_t seed) { return SeededValues(seed).uniform(n, -1, 1); }

// ---- tensors that share a name -----------------------------------------------------------

// t = MUL(x, x), another t = ADD(x, x), y = SUB(first t, second t): x² − 2x, not 0.
TEST(TFLiteNumeric, TensorsSharingANameKeepTheirOwnValues) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {4});
  const int t1 = b.tensor("t", TensorType::FLOAT32, {4});
  const int t2 = b.tensor("t", TensorType::FLOAT32, {4});
  const int y = b.tensor("y", TensorType::FLOAT32, {4});
  b.op(BuiltinOperator::MUL, {x, x}, {t1}, ts::MulOptionsT());
  b.op(BuiltinOperator::ADD, {x, x}, {t2}, ts::AddOptionsT());
  b.op(BuiltinOperator::SUB, {t1, t2}, {y}, ts::SubOptionsT());
  b.output(y);
  const ConvertedModel m = converted(b);
  ASSERT_TRUE(m.converted) << m.error;
  const std::vector<double> in = {1.5, -2, 3.25, 0.5};
  std::vector<double> want;
  for (const double v : in) want.push_back(v * v - 2 * v);
  EXPECT_EQ(compare_arrays("y", run(m, doubles(in, {4})).at(0), doubles(want, {4}), {}), "");
}

// Two CONV_2D (1x1) whose different weights are both named "w": each computes with its own.
TEST(TFLiteNumeric, TwoConvolutionsWithWeightsOfOneName) {
  const std::vector<float> w1 = seeded(3 * 2, 21), w2 = seeded(2 * 3, 22);
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 2, 2, 2});
  const int k1 = b.constant<float>("w", {3, 1, 1, 2}, w1);
  const int a = b.tensor("a", TensorType::FLOAT32, {1, 2, 2, 3});
  const int k2 = b.constant<float>("w", {2, 1, 1, 3}, w2);
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 2, 2, 2});
  ts::Conv2DOptionsT o;
  o.stride_h = o.stride_w = 1;
  b.op(BuiltinOperator::CONV_2D, {x, k1, -1}, {a}, o);
  b.op(BuiltinOperator::CONV_2D, {a, k2, -1}, {y}, o);
  b.output(y);
  const ConvertedModel m = converted(b);
  ASSERT_TRUE(m.converted) << m.error;
  const std::vector<float> in = seeded(8, 23);
  std::vector<double> want(8, 0.0);
  for (int p = 0; p < 4; ++p) {
    double mid[3] = {0, 0, 0};
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 2; ++i) mid[c] += in[static_cast<std::size_t>(p * 2 + i)] * w1[static_cast<std::size_t>(c * 2 + i)];
    for (int o2 = 0; o2 < 2; ++o2)
      for (int c = 0; c < 3; ++c)
        want[static_cast<std::size_t>(p * 2 + o2)] += mid[c] * w2[static_cast<std::size_t>(o2 * 3 + c)];
  }
  EXPECT_EQ(compare_arrays("y", run(m, NdArray::from_vector(in, Shape{1, 2, 2, 2})).at(0),
                           doubles(want, {1, 2, 2, 2}), {}),
            "");
}

// A weight tensor read by a CONV_2D and by an ADD: the conv computes with it as its filter,
// the ADD with the tensor as the model holds it. The filter [2, 2, 2, 2] laid out for the conv
// keeps its shape, so only the values tell whether the ADD reads the model's order.
TEST(TFLiteNumeric, AFilterAlsoReadByAnAdd) {
  const std::vector<float> wv = seeded(16, 31), zv = seeded(16, 32), xv = seeded(8, 33);
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 2, 2, 2});
  const int z = b.input("z", TensorType::FLOAT32, {2, 2, 2, 2});
  const int w = b.constant<float>("w", {2, 2, 2, 2}, wv);
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 1, 1, 2});
  const int s = b.tensor("s", TensorType::FLOAT32, {2, 2, 2, 2});
  ts::Conv2DOptionsT o;
  o.stride_h = o.stride_w = 1;
  o.padding = ts::Padding::VALID;
  b.op(BuiltinOperator::CONV_2D, {x, w, -1}, {y}, o);
  b.op(BuiltinOperator::ADD, {z, w}, {s}, ts::AddOptionsT());
  b.output(y);
  b.output(s);
  const ConvertedModel m = converted(b);
  ASSERT_TRUE(m.converted) << m.error;
  std::vector<double> conv(2, 0.0), sum(16);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 8; ++i) conv[c] += xv[i] * wv[c * 8 + i];  // x [h, w, in], w [out, h, w, in]
  for (std::size_t i = 0; i < 16; ++i) sum[i] = zv[i] + wv[i];
  QnfEvaluator e(m.file);
  const auto out = e.run({{"x", NdArray::from_vector(xv, Shape{1, 2, 2, 2})}, {"z", NdArray::from_vector(zv, Shape{2, 2, 2, 2})}});
  EXPECT_EQ(compare_arrays("y", out.at("y").real, doubles(conv, {1, 1, 1, 2}), {}), "");
  EXPECT_EQ(compare_arrays("s", out.at("s").real, doubles(sum, {2, 2, 2, 2}), {}), "");
}

// One [12, 2, 2, 12] weight tensor read by a CONV_2D, a TRANSPOSE_CONV and an ADD, in each
// order, with and without --panel-shuffle avx2: each computes with the weights as the model
// holds them, and the conv, whose 12 output channels a panel of 4 divides, reads them in
// panels where the option asks for it (the others never do).
TEST(TFLiteNumeric, AFilterSharedWithATransposedConvolutionAndAnAdd) {
  constexpr int kC = 12, kK = 2, kH = 2, kO = kH + kK - 1;
  const std::vector<float> wv = seeded(kC * kK * kK * kC, 41), xv = seeded(kH * kH * kC, 42),
                           zv = seeded(kC * kK * kK * kC, 43);
  // TFLite holds both filters as [out, kh, kw, in].
  const auto w = [&](int out, int a, int c, int in) {
    return static_cast<double>(wv[static_cast<std::size_t>(((out * kK + a) * kK + c) * kC + in)]);
  };
  const auto x = [&](int h, int wd, int in) { return static_cast<double>(xv[static_cast<std::size_t>((h * kH + wd) * kC + in)]); };
  std::vector<double> conv(kC, 0.0), tconv(kO * kO * kC, 0.0), sum(wv.size());
  for (int co = 0; co < kC; ++co)
    for (int a = 0; a < kK; ++a)
      for (int c = 0; c < kK; ++c)
        for (int ci = 0; ci < kC; ++ci) {
          conv[static_cast<std::size_t>(co)] += x(a, c, ci) * w(co, a, c, ci);
          for (int iy = 0; iy < kH; ++iy)
            for (int ix = 0; ix < kH; ++ix)
              tconv[static_cast<std::size_t>(((iy + a) * kO + ix + c) * kC + co)] += x(iy, ix, ci) * w(co, a, c, ci);
        }
  for (std::size_t i = 0; i < wv.size(); ++i) sum[i] = zv[i] + wv[i];

  enum Reader { kConv, kTconv, kAdd };
  const std::vector<std::pair<const char*, std::vector<Reader>>> orders = {
      {"conv, transposed conv, add", {kConv, kTconv, kAdd}},
      {"transposed conv, add, conv", {kTconv, kAdd, kConv}},
      {"add, conv, transposed conv", {kAdd, kConv, kTconv}}};
  for (const auto& [what, order] : orders) {
    for (const bool panels : {false, true}) {
      SCOPED_TRACE(std::string(what) + (panels ? ", --panel-shuffle avx2" : ""));
      TFLiteModelBuilder b;
      const int xi = b.input("x", TensorType::FLOAT32, {1, kH, kH, kC});
      const int zi = b.input("z", TensorType::FLOAT32, {kC, kK, kK, kC});
      const int wi = b.constant<float>("w", {kC, kK, kK, kC}, wv);
      const int sizes = b.constant<std::int32_t>("sizes", {4}, {1, kO, kO, kC});
      const int y = b.tensor("y", TensorType::FLOAT32, {1, 1, 1, kC});
      const int t = b.tensor("t", TensorType::FLOAT32, {1, kO, kO, kC});
      const int s = b.tensor("s", TensorType::FLOAT32, {kC, kK, kK, kC});
      for (const Reader r : order) {
        if (r == kConv) {
          ts::Conv2DOptionsT o;
          o.stride_h = o.stride_w = 1;
          o.padding = ts::Padding::VALID;
          b.op(BuiltinOperator::CONV_2D, {xi, wi, -1}, {y}, o);
        } else if (r == kTconv) {
          ts::TransposeConvOptionsT o;
          o.stride_h = o.stride_w = 1;
          o.padding = ts::Padding::VALID;
          b.op(BuiltinOperator::TRANSPOSE_CONV, {sizes, wi, xi, -1}, {t}, o);
        } else {
          b.op(BuiltinOperator::ADD, {zi, wi}, {s}, ts::AddOptionsT());
        }
      }
      b.output(y);
      b.output(t);
      b.output(s);
      TempDir dir;
      const std::vector<std::string> args = panels ? std::vector<std::string>{"--panel-shuffle", "avx2"}
                                                   : std::vector<std::string>{};
      const ConvertedModel m = convert_test::convert_each_pass_skipped(write_model(dir, "m.tflite", b.finish()), args);
      ASSERT_TRUE(m.converted) << m.error;
      QnfEvaluator e(m.file);
      const auto out = e.run({{"x", NdArray::from_vector(xv, Shape{1, kH, kH, kC})},
                              {"z", NdArray::from_vector(zv, Shape{kC, kK, kK, kC})}});
      EXPECT_EQ(compare_arrays("y", out.at("y").real, doubles(conv, {1, 1, 1, kC}), {}), "");
      EXPECT_EQ(compare_arrays("t", out.at("t").real, doubles(tconv, {1, kO, kO, kC}), {}), "");
      EXPECT_EQ(compare_arrays("s", out.at("s").real, doubles(sum, {kC, kK, kK, kC}), {}), "");
      const auto* file = convert_test::verified_model(m.file);
      ASSERT_NE(file, nullptr);
      std::vector<int> panel_sizes;
      for (const auto* layer : *file->Layers()) {
        if (layer->PanelSize()) panel_sizes.push_back(*layer->PanelSize());
      }
      EXPECT_EQ(panel_sizes, panels ? std::vector<int>{4} : std::vector<int>{});
    }
  }
}

// One constant tensor read by a convolution as its input and as its filter (CONV_2D,
// DEPTHWISE_CONV_2D, TRANSPOSE_CONV), the result added to a model input: the input role
// reads the model's values as they are, the filter role a copy laid out for the layer.
TEST(TFLiteNumeric, AConvolutionWhoseInputIsItsFilter) {
  enum Op { kConv, kDepthwise, kTransposed };
  struct Case {
    const char* name;
    Op op;
    std::vector<int> w, y;  // the tensor's shape (input and filter), the result's
  };
  const std::vector<Case> cases = {{"CONV_2D", kConv, {2, 2, 2, 2}, {2, 1, 1, 2}},
                                   {"DEPTHWISE_CONV_2D, SAME", kDepthwise, {1, 3, 3, 2}, {1, 3, 3, 2}},
                                   {"TRANSPOSE_CONV", kTransposed, {2, 2, 2, 2}, {2, 3, 3, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape ws(c.w.begin(), c.w.end()), ys(c.y.begin(), c.y.end());
    const std::vector<float> wv = seeded(static_cast<std::size_t>(checked_numel(ws)), 51);
    const std::vector<float> zv = seeded(static_cast<std::size_t>(checked_numel(ys)), 52);
    // Element [a, b, c, d] of the tensor, and the result's values in NHWC order.
    const auto w = [&](std::int64_t a, std::int64_t b, std::int64_t cc, std::int64_t d) -> double {
      if (b < 0 || b >= ws[1] || cc < 0 || cc >= ws[2]) return 0.0;  // outside: SAME's zero padding
      return wv[static_cast<std::size_t>(((a * ws[1] + b) * ws[2] + cc) * ws[3] + d)];
    };
    std::vector<double> want(zv.begin(), zv.end());
    const auto at = [&](std::int64_t n, std::int64_t h, std::int64_t x, std::int64_t ch) -> double& {
      return want[static_cast<std::size_t>(((n * ys[1] + h) * ys[2] + x) * ys[3] + ch)];
    };
    TFLiteModelBuilder b;
    const int z = b.input("z", TensorType::FLOAT32, c.y);
    const int wi = b.constant<float>("w", c.w, wv);
    const int t = b.tensor("t", TensorType::FLOAT32, c.y);
    const int y = b.tensor("y", TensorType::FLOAT32, c.y);
    if (c.op == kConv) {
      // input [n, h, w, i], filter [o, h, w, i], VALID: one output position.
      ts::Conv2DOptionsT o;
      o.stride_h = o.stride_w = 1;
      o.padding = ts::Padding::VALID;
      b.op(BuiltinOperator::CONV_2D, {wi, wi, -1}, {t}, o);
      for (std::int64_t n = 0; n < 2; ++n)
        for (std::int64_t out = 0; out < 2; ++out)
          for (std::int64_t kh = 0; kh < 2; ++kh)
            for (std::int64_t kw = 0; kw < 2; ++kw)
              for (std::int64_t i = 0; i < 2; ++i) at(n, 0, 0, out) += w(n, kh, kw, i) * w(out, kh, kw, i);
    } else if (c.op == kDepthwise) {
      // input [1, 3, 3, C], filter [1, 3, 3, C]: each channel by its own 3x3 window, SAME.
      ts::DepthwiseConv2DOptionsT o;
      o.stride_h = o.stride_w = 1;
      o.padding = ts::Padding::SAME;
      o.depth_multiplier = 1;
      b.op(BuiltinOperator::DEPTHWISE_CONV_2D, {wi, wi, -1}, {t}, o);
      for (std::int64_t h = 0; h < 3; ++h)
        for (std::int64_t x = 0; x < 3; ++x)
          for (std::int64_t ch = 0; ch < 2; ++ch)
            for (std::int64_t kh = 0; kh < 3; ++kh)
              for (std::int64_t kw = 0; kw < 3; ++kw) at(0, h, x, ch) += w(0, h + kh - 1, x + kw - 1, ch) * w(0, kh, kw, ch);
    } else {
      // input [n, 2, 2, i], filter [o, 2, 2, i], VALID, stride 1: out[n, y + a, x + b, o].
      const int sizes = b.constant<std::int32_t>("sizes", {4}, {2, 3, 3, 2});
      ts::TransposeConvOptionsT o;
      o.stride_h = o.stride_w = 1;
      o.padding = ts::Padding::VALID;
      b.op(BuiltinOperator::TRANSPOSE_CONV, {sizes, wi, wi, -1}, {t}, o);
      for (std::int64_t n = 0; n < 2; ++n)
        for (std::int64_t iy = 0; iy < 2; ++iy)
          for (std::int64_t ix = 0; ix < 2; ++ix)
            for (std::int64_t i = 0; i < 2; ++i)
              for (std::int64_t out = 0; out < 2; ++out)
                for (std::int64_t kh = 0; kh < 2; ++kh)
                  for (std::int64_t kw = 0; kw < 2; ++kw) at(n, iy + kh, ix + kw, out) += w(n, iy, ix, i) * w(out, kh, kw, i);
    }
    b.op(BuiltinOperator::ADD, {t, z}, {y}, ts::AddOptionsT());
    b.output(y);
    const ConvertedModel m = converted(b);
    ASSERT_TRUE(m.converted) << m.error;
    EXPECT_EQ(compare_arrays("y", run(m, NdArray::from_vector(zv, ys)).at(0), doubles(want, ys), {}), "");
  }
}

// Two outputs both named "y" (x + 1 and x · 2) deliver their own values, in model order.
TEST(TFLiteNumeric, TwoOutputsOfOneName) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {3});
  const int one = b.constant<float>("one", {1}, {1.0f});
  const int two = b.constant<float>("two", {1}, {2.0f});
  const int y1 = b.tensor("y", TensorType::FLOAT32, {3});
  const int y2 = b.tensor("y", TensorType::FLOAT32, {3});
  b.op(BuiltinOperator::ADD, {x, one}, {y1}, ts::AddOptionsT());
  b.op(BuiltinOperator::MUL, {x, two}, {y2}, ts::MulOptionsT());
  b.output(y1);
  b.output(y2);
  const ConvertedModel m = converted(b);
  ASSERT_TRUE(m.converted) << m.error;
  const std::vector<NdArray> out = run(m, doubles({0.5, -1.25, 3}, {3}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(compare_arrays("first y", out[0], doubles({1.5, -0.25, 4}, {3}), {}), "");
  EXPECT_EQ(compare_arrays("second y", out[1], doubles({1, -2.5, 6}, {3}), {}), "");
}

// ---- float results that are model outputs and read by a QUANTIZE too ----------------------

// x -> QUANTIZE (steps of 1/64, zero point 3) -> DEQUANTIZE -> op -> y, a float model output
// that a QUANTIZE onto a coarser int8 grid (steps of 0.05, zero point 100: -11.4 to 1.35)
// reads as well, whose DEQUANTIZE gives the model output z. y keeps the op's float values and
// its shape (a MEAN's [1, 2], not a pool's [1, 1, 1, 2]); z holds them rounded and clamped onto
// that grid.
TEST(TFLiteNumeric, AFloatOutputReadByAQuantizeKeepsItsValues) {
  struct Case {
    const char* what;
    BuiltinOperator op;
    std::vector<std::int32_t> y_shape;
  };
  const Case cases[] = {{"EXP", BuiltinOperator::EXP, {1, 4, 4, 2}},
                        {"MEAN", BuiltinOperator::MEAN, {1, 2}},
                        {"AVERAGE_POOL_2D", BuiltinOperator::AVERAGE_POOL_2D, {1, 2, 2, 2}},
                        {"MAX_POOL_2D", BuiltinOperator::MAX_POOL_2D, {1, 2, 2, 2}}};
  const auto onto_grid = [](double real, double scale, double zero) {
    return scale * (std::clamp(std::nearbyint(real / scale) + zero, -128.0, 127.0) - zero);
  };
  const std::vector<float> xv = seeded(32, 41);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
    const int q = b.tensor("q", TensorType::INT8, {1, 4, 4, 2}, Quant::per_tensor(1.0f / 64, 3));
    b.op(BuiltinOperator::QUANTIZE, {x}, {q}, ts::QuantizeOptionsT());
    const int d = b.tensor("d", TensorType::FLOAT32, {1, 4, 4, 2});
    b.op(BuiltinOperator::DEQUANTIZE, {q}, {d}, ts::DequantizeOptionsT());
    const int y = b.tensor("y", TensorType::FLOAT32, c.y_shape);
    if (c.op == BuiltinOperator::EXP) {
      b.op(c.op, {d}, {y}, ts::ExpOptionsT());
    } else if (c.op == BuiltinOperator::MEAN) {
      ts::ReducerOptionsT o;
      o.keep_dims = false;
      b.op(c.op, {d, b.constant<std::int32_t>("axes", {2}, {1, 2})}, {y}, o);
    } else {
      ts::Pool2DOptionsT o;
      o.padding = ts::Padding::VALID;
      o.stride_h = o.stride_w = 2;
      o.filter_height = o.filter_width = 2;
      b.op(c.op, {d}, {y}, o);
    }
    const int yq = b.tensor("yq", TensorType::INT8, c.y_shape, Quant::per_tensor(0.05f, 100));
    b.op(BuiltinOperator::QUANTIZE, {y}, {yq}, ts::QuantizeOptionsT());
    const int z = b.tensor("z", TensorType::FLOAT32, c.y_shape);
    b.op(BuiltinOperator::DEQUANTIZE, {yq}, {z}, ts::DequantizeOptionsT());
    b.output(y);
    b.output(z);
    const ConvertedModel m = converted(b);
    ASSERT_TRUE(m.converted) << m.error;

    // d [h, w, c] on its grid, then the op.
    std::vector<double> dv(32);
    for (std::size_t i = 0; i < 32; ++i) dv[i] = onto_grid(xv[i], 1.0 / 64, 3);
    std::vector<double> want;
    if (c.op == BuiltinOperator::EXP) {
      for (const double v : dv) want.push_back(std::exp(v));
    } else if (c.op == BuiltinOperator::MEAN) {
      want.assign(2, 0.0);
      for (std::size_t i = 0; i < 32; ++i) want[i % 2] += dv[i] / 16;
    } else {
      for (std::size_t oy = 0; oy < 2; ++oy)
        for (std::size_t ox = 0; ox < 2; ++ox)
          for (std::size_t ch = 0; ch < 2; ++ch) {
            double sum = 0, top = -1e9;
            for (std::size_t a = 0; a < 2; ++a)
              for (std::size_t e = 0; e < 2; ++e) {
                const double v = dv[((oy * 2 + a) * 4 + ox * 2 + e) * 2 + ch];
                sum += v;
                top = std::max(top, v);
              }
            want.push_back(c.op == BuiltinOperator::MAX_POOL_2D ? top : sum / 4);
          }
    }
    std::vector<double> stored;
    for (const double v : want) stored.push_back(onto_grid(v, 0.05, 100));
    const Shape shape(c.y_shape.begin(), c.y_shape.end());
    QnfEvaluator e(m.file);
    const auto out = e.run({{"x", NdArray::from_vector(xv, Shape{1, 4, 4, 2})}});
    ASSERT_EQ(out.count("y"), 1u);
    EXPECT_FALSE(out.at("y").grid) << "y is delivered on a grid";
    EXPECT_EQ(out.at("y").real.shape(), shape);
    EXPECT_EQ(compare_arrays("y", out.at("y").real, doubles(want, shape), {}), "");
    EXPECT_EQ(compare_arrays("z", out.at("z").real, doubles(stored, shape), {}, 0.05), "");
  }
}

// x -> QUANTIZE -> LOGISTIC of the stored integers -> DEQUANTIZE: the converter computes the
// sigmoid in float between a dequant and a quant, for a tensor of rank 0 as for any other
// (its constants of rank 0 too: [1] made every layer of the expansion [1]).
TEST(TFLiteNumeric, ALogisticOfStoredIntegersOfEveryRank) {
  const std::vector<std::vector<std::int32_t>> shapes = {{}, {2, 3}, {1, 2, 2, 3}};
  const auto on_grid = [](double real, double scale, double zero) {
    return std::clamp(std::nearbyint(real / scale) + zero, -128.0, 127.0);
  };
  for (const auto& dims : shapes) {
    SCOPED_TRACE(::testing::PrintToString(dims));
    const Shape shape(dims.begin(), dims.end());
    std::size_t count = 1;
    for (const auto d : dims) count *= static_cast<std::size_t>(d);
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, dims);
    const int q = b.tensor("q", TensorType::INT8, dims, Quant::per_tensor(1.0f / 32, -5));
    b.op(BuiltinOperator::QUANTIZE, {x}, {q}, ts::QuantizeOptionsT());
    const int s = b.tensor("s", TensorType::INT8, dims, Quant::per_tensor(1.0f / 256, -128));
    b.op(BuiltinOperator::LOGISTIC, {q}, {s});
    const int y = b.tensor("y", TensorType::FLOAT32, dims);
    b.op(BuiltinOperator::DEQUANTIZE, {s}, {y}, ts::DequantizeOptionsT());
    b.output(y);
    const ConvertedModel m = converted(b);
    ASSERT_TRUE(m.converted) << m.error;
    std::vector<double> in, want;
    for (std::size_t i = 0; i < count; ++i) {
      in.push_back(3.0 * (static_cast<double>(i) + 1) / static_cast<double>(count + 1) - 1.5);
      const double real = (on_grid(in.back(), 1.0 / 32, -5) + 5) / 32;
      want.push_back((on_grid(1 / (1 + std::exp(-real)), 1.0 / 256, -128) + 128) / 256);
    }
    const std::vector<NdArray> got = run(m, doubles(in, shape));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].shape(), shape);
    EXPECT_EQ(compare_arrays("y", got[0], doubles(want, shape), {}, 1.0 / 256), "");
  }
}

// x -> QUANTIZE -> q -> DEQUANTIZE -> d, both q and d model outputs. Under --input-type int8
// the input takes q's grid; under --output-type int8 d is delivered on q's grid. Either way
// each output keeps its own name (not the input's, not the other output's) and its values.
TEST(TFLiteNumeric, BoundaryTypesKeepEachOutputsName) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {4});
  const int q = b.tensor("q", TensorType::INT8, {4}, Quant::per_tensor(0.1f, 3));
  b.op(BuiltinOperator::QUANTIZE, {x}, {q}, ts::QuantizeOptionsT());
  const int d = b.tensor("d", TensorType::FLOAT32, {4});
  b.op(BuiltinOperator::DEQUANTIZE, {q}, {d}, ts::DequantizeOptionsT());
  b.output(q);
  b.output(d);
  TempDir dir;
  const std::string model = write_model(dir, "boundary.tflite", b.finish());
  const std::vector<double> in = {0.42, -1.27, 3.5, 0.05};
  std::vector<double> want;
  for (const double v : in) want.push_back(0.1 * (std::clamp(std::nearbyint(v / 0.1) + 3, -128.0, 127.0) - 3));
  for (const char* option : {"--input-type", "--output-type"}) {
    SCOPED_TRACE(option);
    const ConvertedModel m = convert_test::convert_each_pass_skipped(model, {option, "int8"});
    ASSERT_TRUE(m.converted) << m.error;
    QnfEvaluator e(m.file);
    std::vector<std::string> names;
    for (const auto& port : e.outputs()) names.push_back(port.name);
    EXPECT_EQ(names, (std::vector<std::string>{"q", "d"}));
    const auto out = e.run({{e.inputs().at(0).name, doubles(in, {4})}});
    for (const char* name : {"q", "d"}) {
      if (out.count(name) != 1) {
        ADD_FAILURE() << "no output " << name;
        continue;
      }
      EXPECT_EQ(compare_arrays(name, out.at(name).real, doubles(want, {4}), {}, 0.1), "");
    }
  }
}

// w (int8 on the grid 0.5, zero point 2) -> DEQUANTIZE = wd, a model output, which an ADD of the
// input x reads too (y = x + wd). wd is the model's integers read on their grid: as a float
// output it holds their real values; under --output-type int8 it is those integers on that grid,
// under uint8 the same values on the grid moved by 128, under its own name; the ADD reads the
// real values either way. An int32 source has no int8 grid to give: refused naming the cause.
TEST(TFLiteNumeric, ADequantizeOfStoredIntegersDeliveredAsAnOutputKeepsTheirGrid) {
  const std::vector<std::int8_t> stored = {1, -6, 7, -126};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool y_output;     // y is an output too (float: only without --output-type)
    std::string type;  // wd's element type; empty: refused
    std::int64_t zero;
  };
  const std::vector<Case> cases = {
      {"float outputs", {}, true, "float32", 0},
      {"int8 output", {"--output-type", "int8"}, false, "int8", 2},
      {"uint8 output", {"--output-type", "uint8"}, false, "uint8", 130},
      {"float32 output asked", {"--output-type", "float32"}, true, "float32", 0},
  };
  const std::vector<double> in = {0.25, -1.5, 2.0, 0.75};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {4});
    const int w = b.constant<std::int8_t>("w", {4}, stored, Quant::per_tensor(0.5f, 2));
    const int wd = b.tensor("wd", TensorType::FLOAT32, {4});
    b.op(BuiltinOperator::DEQUANTIZE, {w}, {wd}, ts::DequantizeOptionsT());
    const int y = b.tensor("y", TensorType::FLOAT32, {4});
    b.op(BuiltinOperator::ADD, {x, wd}, {y}, ts::AddOptionsT());
    if (c.y_output) b.output(y);
    b.output(wd);
    TempDir dir;
    const ConvertedModel m = convert_test::convert_each_pass_skipped(write_model(dir, "dequantize.tflite", b.finish()), c.args);
    ASSERT_TRUE(m.converted) << m.error;
    QnfEvaluator e(m.file);
    const auto out = e.run({{"x", doubles(in, {4})}});
    ASSERT_EQ(out.count("wd"), 1u);
    const EvalValue& v = out.at("wd");
    std::vector<double> real, sum;
    for (std::size_t i = 0; i < 4; ++i) {
      real.push_back(0.5 * (stored[i] - 2));
      sum.push_back(in[i] + real.back());
    }
    EXPECT_EQ(compare_arrays("wd", v.real, doubles(real, {4}), {}), "");
    if (c.y_output) {
      EXPECT_EQ(compare_arrays("y", out.at("y").real, doubles(sum, {4}), {}), "");
    }
    EXPECT_EQ(v.grid.has_value(), c.type != "float32");
    if (!v.grid) continue;
    EXPECT_EQ(v.grid->type, c.type);
    EXPECT_EQ(v.grid->scale, std::vector<double>{0.5});
    EXPECT_EQ(v.grid->zero, std::vector<std::int64_t>{c.zero});
    std::vector<std::int64_t> want_stored;
    for (const auto q : stored) want_stored.push_back(q + c.zero - 2);
    EXPECT_EQ(v.stored().to_ints(), want_stored);
  }
  // The same DEQUANTIZE read by a CONV_2D as its filter [2, 1, 1, 2]: the conv computes with
  // the real values laid out for it, and the output wd keeps the model's order.
  {
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 1, 1, 2});
    const int w = b.constant<std::int8_t>("w", {2, 1, 1, 2}, {1, -6, 7, 4}, Quant::per_tensor(0.5f, 2));
    const int wd = b.tensor("wd", TensorType::FLOAT32, {2, 1, 1, 2});
    b.op(BuiltinOperator::DEQUANTIZE, {w}, {wd}, ts::DequantizeOptionsT());
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 1, 1, 2});
    ts::Conv2DOptionsT o;
    o.stride_h = o.stride_w = 1;
    b.op(BuiltinOperator::CONV_2D, {x, wd, -1}, {y}, o);
    b.output(y);
    b.output(wd);
    TempDir dir;
    const ConvertedModel m = convert_test::convert_each_pass_skipped(write_model(dir, "filter.tflite", b.finish()));
    ASSERT_TRUE(m.converted) << m.error;
    QnfEvaluator e(m.file);
    const auto out = e.run({{"x", doubles({1.5, -2.0}, {1, 1, 1, 2})}});
    // Real filter values: 0.5 (q - 2) = [[-0.5, -4], [2.5, 1]].
    EXPECT_EQ(compare_arrays("wd", out.at("wd").real, doubles({-0.5, -4, 2.5, 1}, {2, 1, 1, 2}), {}), "");
    EXPECT_EQ(compare_arrays("y", out.at("y").real, doubles({1.5 * -0.5 + -2.0 * -4, 1.5 * 2.5 + -2.0 * 1}, {1, 1, 1, 2}), {}),
              "");
  }
  // The integers of an int32 constant (a bias) do not fit int8: the refusal says so.
  TFLiteModelBuilder b;
  b.input("x", TensorType::FLOAT32, {4});
  const int bias = b.constant<std::int32_t>("b", {4}, {100, -2000, 3, 40000}, Quant::per_tensor(0.001f, 0));
  const int bd = b.tensor("bd", TensorType::FLOAT32, {4});
  b.op(BuiltinOperator::DEQUANTIZE, {bias}, {bd}, ts::DequantizeOptionsT());
  b.output(bd);
  TempDir dir;
  const ConvertedModel m = convert_model(write_model(dir, "bias.tflite", b.finish()), {"--output-type", "int8"});
  EXPECT_FALSE(m.converted);
  EXPECT_THAT(m.error, ::testing::HasSubstr("cannot be applied to the model output bd: it is dequantised from int32 values (b)"));
}

// w (int8 on the grid 0.05, zero point 3, or a scale and zero point per index of its axis 0)
// -> DEQUANTIZE -> one or two of RESHAPE, SQUEEZE, EXPAND_DIMS and TRANSPOSE -> the model output
// m; or the moves first, on the stored integers, and the DEQUANTIZE last. Either way m is the
// model's integers moved, read on their grid: as a float output their real values (which an
// ADD of the input x reads too: y = x + m); under --output-type int8 those integers on that
// grid, its axis where the moves put it; under uint8 the same values on the grid moved by 128.
TEST(TFLiteNumeric, ADequantizeOfStoredIntegersMovedIntoAnOutputKeepsTheirGrid) {
  using Dims = std::vector<std::int32_t>;
  const auto shape_of = [](const Dims& d) { return Shape(d.begin(), d.end()); };
  struct Step {
    BuiltinOperator op;
    Dims to;
    std::vector<std::int32_t> operand;  // RESHAPE: the shape; TRANSPOSE: the permutation; EXPAND_DIMS: the axis
    std::int32_t axis = 0;              // where w's axis 0 lies after the step (a grid per index)
  };
  struct Move {
    const char* what;
    Dims from;
    bool per_index;
    std::vector<Step> steps;
  };
  using Op = BuiltinOperator;
  const std::vector<Move> moves = {
      {"RESHAPE", {2, 3}, false, {{Op::RESHAPE, {3, 2}, {3, 2}}}},
      {"SQUEEZE", {1, 2, 3}, false, {{Op::SQUEEZE, {2, 3}, {}}}},
      {"EXPAND_DIMS", {2, 3}, false, {{Op::EXPAND_DIMS, {1, 2, 3}, {0}}}},
      {"TRANSPOSE", {2, 3}, false, {{Op::TRANSPOSE, {3, 2}, {1, 0}}}},
      {"RESHAPE, a grid per index", {2, 3}, true, {{Op::RESHAPE, {1, 2, 3}, {1, 2, 3}, 1}}},
      {"SQUEEZE, a grid per index", {2, 1, 3}, true, {{Op::SQUEEZE, {2, 3}, {}, 0}}},
      {"TRANSPOSE, a grid per index", {2, 3}, true, {{Op::TRANSPOSE, {3, 2}, {1, 0}, 1}}},
      {"EXPAND_DIMS and TRANSPOSE, a grid per index",
       {2, 3},
       true,
       {{Op::EXPAND_DIMS, {2, 3, 1}, {2}, 0}, {Op::TRANSPOSE, {1, 2, 3}, {2, 0, 1}, 1}}},
  };
  const std::vector<std::int8_t> w_values = {-7, 0, 5, 23, -128, 127};
  const std::vector<double> stored(w_values.begin(), w_values.end());
  const std::vector<float> scales = {0.05f, 0.25f};
  const std::vector<std::int64_t> zeros = {3, -1};
  struct Option {
    std::vector<std::string> args;
    std::string type;  // m's element type: "float32", or the integers' on their grid
  };
  const std::vector<Option> options = {{{}, "float32"},
                                       {{"--output-type", "float32"}, "float32"},
                                       {{"--output-type", "int8"}, "int8"},
                                       {{"--output-type", "uint8"}, "uint8"}};
  for (const Move& move : moves) {
    const Quant w_grid = move.per_index ? Quant::per_channel(scales, zeros, 0) : Quant::per_tensor(scales[0], zeros[0]);
    // The model's numbers: the integers moved, and their real values.
    NdArray want_stored = doubles(stored, shape_of(move.from));
    NdArray want_real = doubles(stored, shape_of(move.from));
    for (std::int64_t i = 0; i < want_real.size(); ++i) {
      const std::size_t row = move.per_index ? static_cast<std::size_t>(i / (want_real.size() / move.from[0])) : 0;
      want_real.set_double(i, static_cast<double>(scales[row]) * (stored[static_cast<std::size_t>(i)] -
                                                                   static_cast<double>(zeros[row])));
    }
    for (const Step& step : move.steps) {
      if (step.op == Op::TRANSPOSE) {
        const IntList perm(step.operand.begin(), step.operand.end());
        want_stored = transpose(want_stored, perm);
        want_real = transpose(want_real, perm);
      } else {
        want_stored = reshape(want_stored, shape_of(step.to));
        want_real = reshape(want_real, shape_of(step.to));
      }
    }
    const Dims out_shape = move.steps.back().to;
    for (const bool dequantize_first : {true, false}) {
      for (const Option& option : options) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", move.what, dequantize_first ? "DEQUANTIZE first" : "DEQUANTIZE last",
                                 option.args.empty() ? "no option" : option.args.back()));
        TFLiteModelBuilder b;
        const int x = b.input("x", TensorType::FLOAT32, out_shape);
        int at = b.constant<std::int8_t>("w", move.from, w_values, w_grid);
        const auto dequantize = [&](const Dims& shape) {
          const int d = b.tensor("wd", TensorType::FLOAT32, shape);
          b.op(Op::DEQUANTIZE, {at}, {d}, ts::DequantizeOptionsT());
          at = d;
        };
        if (dequantize_first) dequantize(move.from);
        for (std::size_t i = 0; i < move.steps.size(); ++i) {
          const Step& step = move.steps[i];
          const std::string name = dequantize_first && i + 1 == move.steps.size() ? "m" : fmt::format("s{}", i);
          Quant grid = w_grid;
          grid.quantized_dimension = step.axis;
          const int moved = dequantize_first ? b.tensor(name, TensorType::FLOAT32, step.to)
                                             : b.tensor(name, TensorType::INT8, step.to, grid);
          const auto operand = [&](const Dims& shape) {
            return b.constant<std::int32_t>(name + "_operand", shape, step.operand);
          };
          switch (step.op) {
            case Op::RESHAPE:
              b.op(step.op, {at, operand({static_cast<std::int32_t>(step.operand.size())})}, {moved},
                   ts::ReshapeOptionsT());
              break;
            case Op::TRANSPOSE:
              b.op(step.op, {at, operand({static_cast<std::int32_t>(step.operand.size())})}, {moved},
                   ts::TransposeOptionsT());
              break;
            case Op::EXPAND_DIMS: b.op(step.op, {at, operand({})}, {moved}); break;
            default: b.op(step.op, {at}, {moved}); break;
          }
          at = moved;
        }
        if (!dequantize_first) {
          const int m = b.tensor("m", TensorType::FLOAT32, out_shape);
          b.op(Op::DEQUANTIZE, {at}, {m}, ts::DequantizeOptionsT());
          at = m;
        }
        const bool float_outputs = option.type == "float32";
        if (float_outputs) {
          const int y = b.tensor("y", TensorType::FLOAT32, out_shape);
          b.op(Op::ADD, {x, at}, {y}, ts::AddOptionsT());
          b.output(y);
        }
        b.output(at);
        TempDir dir;
        const ConvertedModel converted =
            convert_test::convert_each_pass_skipped(write_model(dir, "moved.tflite", b.finish()), option.args);
        ASSERT_TRUE(converted.converted) << converted.error;
        QnfEvaluator e(converted.file);
        const NdArray in = doubles({0.5, -1.25, 2.0, 0.75, -3.0, 1.0}, shape_of(out_shape));
        const auto out = e.run({{"x", in}});
        ASSERT_EQ(out.count("m"), 1u);
        const EvalValue& m = out.at("m");
        EXPECT_EQ(compare_arrays("m", m.real, want_real, {}), "");
        if (float_outputs) {
          ASSERT_EQ(out.count("y"), 1u);
          EXPECT_EQ(compare_arrays("y", out.at("y").real, add(in, want_real), {}), "");
        }
        ASSERT_EQ(m.grid.has_value(), !float_outputs);
        if (!m.grid) continue;
        const std::int64_t shift = option.type == "uint8" ? 128 : 0;
        EXPECT_EQ(m.grid->type, option.type);
        const std::size_t count = move.per_index ? 2 : 1;
        EXPECT_EQ(m.grid->scale, std::vector<double>(scales.begin(), scales.begin() + static_cast<std::ptrdiff_t>(count)));
        std::vector<std::int64_t> want_zero;
        for (std::size_t i = 0; i < count; ++i) want_zero.push_back(zeros[i] + shift);
        EXPECT_EQ(m.grid->zero, want_zero);
        EXPECT_EQ(m.grid->axis, move.per_index ? std::optional<std::int64_t>(move.steps.back().axis) : std::nullopt);
        std::vector<std::int64_t> want_ints;
        for (const double v : want_stored.to_doubles()) want_ints.push_back(static_cast<std::int64_t>(v) + shift);
        EXPECT_EQ(m.stored().to_ints(), want_ints);
      }
    }
  }
}

// ---- TRANSPOSE_CONV with VALID padding and output padding ----------------------------------

// Input 2, kernel 2, stride 3: the full result has 5 entries per axis; an output of 6 holds
// one more, the bias alone (TensorFlow's output padding).
TEST(TFLiteNumeric, ValidTransposedConvolutionWithOutputPadding) {
  constexpr int kIn = 2, kOut = 2, kK = 2, kS = 3, kH = 2, kO = 6;
  const std::vector<float> w = seeded(kOut * kK * kK * kIn, 31);  // [out, kh, kw, in]
  const std::vector<float> bias = seeded(kOut, 32);
  const std::vector<float> xin = seeded(kH * kH * kIn, 33);
  std::vector<double> want(kO * kO * kOut);
  for (int i = 0; i < kO * kO; ++i)
    for (int co = 0; co < kOut; ++co) want[static_cast<std::size_t>(i * kOut + co)] = bias[static_cast<std::size_t>(co)];
  for (int iy = 0; iy < kH; ++iy)
    for (int ix = 0; ix < kH; ++ix)
      for (int a = 0; a < kK; ++a)
        for (int c = 0; c < kK; ++c)
          for (int ci = 0; ci < kIn; ++ci)
            for (int co = 0; co < kOut; ++co) {
              const int oy = iy * kS + a, ox = ix * kS + c;
              want[static_cast<std::size_t>((oy * kO + ox) * kOut + co)] +=
                  xin[static_cast<std::size_t>((iy * kH + ix) * kIn + ci)] *
                  w[static_cast<std::size_t>(((co * kK + a) * kK + c) * kIn + ci)];
            }
  TFLiteModelBuilder t;
  const int x = t.input("x", TensorType::FLOAT32, {1, kH, kH, kIn});
  const int sizes = t.constant<std::int32_t>("sizes", {4}, {1, kO, kO, kOut});
  const int tw = t.constant<float>("w", {kOut, kK, kK, kIn}, w);
  const int tb = t.constant<float>("b", {kOut}, bias);
  const int y = t.tensor("y", TensorType::FLOAT32, {1, kO, kO, kOut});
  ts::TransposeConvOptionsT o;
  o.padding = ts::Padding::VALID;
  o.stride_h = o.stride_w = kS;
  t.op(BuiltinOperator::TRANSPOSE_CONV, {sizes, tw, x, tb}, {y}, o);
  t.output(y);
  const ConvertedModel m = converted(t);
  ASSERT_TRUE(m.converted) << m.error;
  EXPECT_EQ(compare_arrays("y", run(m, NdArray::from_vector(xin, Shape{1, kH, kH, kIn})).at(0),
                           doubles(want, {1, kO, kO, kOut}), {}),
            "");
}

// ---- PACK of computed [1] tensors ----------------------------------------------------------

// x [3] -> SLICE [1] of entries 2 and 0 -> PACK along `axis` ([2, 1] or [1, 2]) -> MUL by a
// constant that broadcasts only against the stacked shape.
TEST(TFLiteNumeric, PackOfComputedTensorsOfShapeOne) {
  for (const int axis : {0, 1}) {
    SCOPED_TRACE(axis);
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {3});
    const int size = b.constant<std::int32_t>("size", {1}, {1});
    std::vector<std::int32_t> parts;
    for (const int at : {2, 0}) {
      const int begin = b.constant<std::int32_t>("begin" + std::to_string(at), {1}, {at});
      parts.push_back(b.tensor("x" + std::to_string(at), TensorType::FLOAT32, {1}));
      b.op(BuiltinOperator::SLICE, {x, begin, size}, {parts.back()}, ts::SliceOptionsT());
    }
    const std::vector<std::int32_t> packed_shape = axis == 0 ? std::vector<std::int32_t>{2, 1}
                                                             : std::vector<std::int32_t>{1, 2};
    const int p = b.tensor("p", TensorType::FLOAT32, packed_shape);
    ts::PackOptionsT pack;
    pack.values_count = 2;
    pack.axis = axis;
    b.op(BuiltinOperator::PACK, parts, {p}, pack);
    // [2, 3] against [2, 1]; [1, 2] against [3, 1]... broadcast to [3, 2].
    const std::vector<std::int32_t> k_shape = axis == 0 ? std::vector<std::int32_t>{2, 3}
                                                        : std::vector<std::int32_t>{3, 1};
    const std::vector<float> kv = axis == 0 ? std::vector<float>{1, 2, 3, 4, 5, 6}
                                            : std::vector<float>{1, 2, 3};
    const int k = b.constant<float>("k", k_shape, kv);
    const std::vector<std::int32_t> y_shape = axis == 0 ? std::vector<std::int32_t>{2, 3}
                                                        : std::vector<std::int32_t>{3, 2};
    const int y = b.tensor("y", TensorType::FLOAT32, y_shape);
    b.op(BuiltinOperator::MUL, {p, k}, {y}, ts::MulOptionsT());
    b.output(y);
    const ConvertedModel m = converted(b);
    ASSERT_TRUE(m.converted) << m.error;
    const std::vector<double> in = {1.5, -2, 4.25};
    // Stacked: [x2, x0] as a column (axis 0) or a row (axis 1).
    const std::vector<double> want =
        axis == 0 ? std::vector<double>{4.25 * 1, 4.25 * 2, 4.25 * 3, 1.5 * 4, 1.5 * 5, 1.5 * 6}
                  : std::vector<double>{4.25 * 1, 1.5 * 1, 4.25 * 2, 1.5 * 2, 4.25 * 3, 1.5 * 3};
    EXPECT_EQ(compare_arrays("y", run(m, doubles(in, {3})).at(0),
                             doubles(want, Shape(y_shape.begin(), y_shape.end())), {}),
              "");
  }
}

// ---- SQUEEZE without options; RELU of a constant -------------------------------------------

// SQUEEZE without an options table takes the defaults (every axis of extent 1 goes); a RELU
// of a constant is not evaluated by the reader ("Calculation not implemented") and stays a
// layer of its own that computes it: y = squeeze(x) + relu(c).
TEST(TFLiteNumeric, SqueezeWithoutOptionsAndARectifiedConstant) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 3, 1});
  const int s = b.tensor("s", TensorType::FLOAT32, {3});
  b.op(BuiltinOperator::SQUEEZE, {x}, {s});
  const int c = b.constant<float>("c", {3}, {-1.5f, 2.0f, -0.25f});
  const int r = b.tensor("r", TensorType::FLOAT32, {3});
  b.op(BuiltinOperator::RELU, {c}, {r});
  const int y = b.tensor("y", TensorType::FLOAT32, {3});
  b.op(BuiltinOperator::ADD, {s, r}, {y}, ts::AddOptionsT());
  b.output(y);
  const ConvertedModel m = converted(b);
  ASSERT_TRUE(m.converted) << m.error;
  EXPECT_EQ(compare_arrays("y", run(m, doubles({0.5, 1, -3}, {1, 3, 1})).at(0),
                           doubles({0.5, 3, -3}, {3}), {}),
            "");
}

// ---- operators without their options table ------------------------------------------------

// The values 0.5·i − 1.75, i = 0, 1, ...: negative and positive, none of them 0.
std::vector<double> ramp(std::size_t n) {
  std::vector<double> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(0.5 * static_cast<double>(i) - 1.75);
  return v;
}

// A model of one float32 input x of shape `input` whose one output is the tensor `build`
// makes, converted; and x's shape and a ramp that fills it.
struct OneInputModel {
  ConvertedModel m;
  Shape in_shape;
  std::vector<double> in;
};
OneInputModel one_input_model(const std::vector<std::int32_t>& input,
                              const std::function<int(TFLiteModelBuilder&, int)>& build) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, input);
  b.output(build(b, x));
  const Shape in_shape(input.begin(), input.end());
  std::size_t count = 1;
  for (const std::int64_t d : in_shape) count *= static_cast<std::size_t>(d);
  return {converted(b), in_shape, ramp(count)};
}

// An operator written without its options table reads the table's defaults, as TFLite reads
// it: no fused activation, SOFTMAX of beta 0 (every entry the same), LEAKY_RELU of alpha 0,
// concatenation, stacking and unstacking along axis 0, no slice masks, no kept dimensions,
// resizing without aligned corners or half-pixel centres. Each converts to those numbers.
TEST(TFLiteNumeric, OperatorsWithoutTheirOptionsTableReadItsDefaults) {
  using Values = std::vector<double>;
  struct Case {
    const char* what;
    std::vector<std::int32_t> input;
    std::function<int(TFLiteModelBuilder&, int)> build;  // the output tensor
    std::function<Values(const Values&)> want;
    Shape want_shape;
  };
  const auto elementwise = [](BuiltinOperator code) {
    return [code](TFLiteModelBuilder& b, int x) {
      const int k = b.constant<float>("k", {3}, {2.0f, -4.0f, 0.5f});
      const int y = b.tensor("y", TensorType::FLOAT32, {1, 2, 3});
      b.op(code, {x, k}, {y});
      return y;
    };
  };
  const auto with_k = [](double (*f)(double, double)) {
    return [f](const Values& x) {
      const double k[3] = {2.0, -4.0, 0.5};
      Values y;
      for (std::size_t i = 0; i < x.size(); ++i) y.push_back(f(x[i], k[i % 3]));
      return y;
    };
  };
  const auto one_operand = [](BuiltinOperator code, std::vector<std::int32_t> shape) {
    return [code, shape](TFLiteModelBuilder& b, int x) {
      const int y = b.tensor("y", TensorType::FLOAT32, shape);
      b.op(code, {x}, {y});
      return y;
    };
  };
  const auto twice = [](BuiltinOperator code, std::vector<std::int32_t> shape) {
    return [code, shape](TFLiteModelBuilder& b, int x) {
      const int y = b.tensor("y", TensorType::FLOAT32, shape);
      b.op(code, {x, x}, {y});
      return y;
    };
  };
  const auto doubled = [](const Values& x) {
    Values y = x;
    y.insert(y.end(), x.begin(), x.end());
    return y;
  };
  const auto resize = [](BuiltinOperator code) {
    return [code](TFLiteModelBuilder& b, int x) {
      const int size = b.constant<std::int32_t>("size", {2}, {4, 4});
      const int y = b.tensor("y", TensorType::FLOAT32, {1, 4, 4, 1});
      b.op(code, {x, size}, {y});
      return y;
    };
  };
  // Source position o / 2 of the 2 x 2 input: nearest takes its floor; bilinear weighs the
  // two neighbours (the upper one clamped to the input).
  const auto resized = [](bool bilinear) {
    return [bilinear](const Values& x) {
      Values y;
      for (int h = 0; h < 4; ++h)
        for (int w = 0; w < 4; ++w) {
          const double sh = h * 0.5, sw = w * 0.5;
          const int h0 = static_cast<int>(sh), w0 = static_cast<int>(sw);
          if (!bilinear) {
            y.push_back(x[static_cast<std::size_t>(h0 * 2 + w0)]);
            continue;
          }
          const int h1 = std::min(h0 + 1, 1), w1 = std::min(w0 + 1, 1);
          const double fh = sh - h0, fw = sw - w0;
          const auto at = [&](int i, int j) { return x[static_cast<std::size_t>(i * 2 + j)]; };
          y.push_back((at(h0, w0) * (1 - fw) + at(h0, w1) * fw) * (1 - fh) +
                      (at(h1, w0) * (1 - fw) + at(h1, w1) * fw) * fh);
        }
      return y;
    };
  };
  const std::vector<Case> cases = {
      {"ADD", {1, 2, 3}, elementwise(BuiltinOperator::ADD), with_k([](double a, double k) { return a + k; }),
       {1, 2, 3}},
      {"SUB", {1, 2, 3}, elementwise(BuiltinOperator::SUB), with_k([](double a, double k) { return a - k; }),
       {1, 2, 3}},
      {"MUL", {1, 2, 3}, elementwise(BuiltinOperator::MUL), with_k([](double a, double k) { return a * k; }),
       {1, 2, 3}},
      {"DIV", {1, 2, 3}, elementwise(BuiltinOperator::DIV), with_k([](double a, double k) { return a / k; }),
       {1, 2, 3}},
      {"FULLY_CONNECTED", {2, 3},
       [](TFLiteModelBuilder& b, int x) {
         const int w = b.constant<float>("w", {2, 3}, {1.0f, -2.0f, 0.5f, 3.0f, 0.25f, -1.0f});
         const int bias = b.constant<float>("bias", {2}, {0.5f, -1.5f});
         const int y = b.tensor("y", TensorType::FLOAT32, {2, 2});
         b.op(BuiltinOperator::FULLY_CONNECTED, {x, w, bias}, {y});
         return y;
       },
       [](const Values& x) {
         const double w[2][3] = {{1.0, -2.0, 0.5}, {3.0, 0.25, -1.0}}, bias[2] = {0.5, -1.5};
         Values y;
         for (int r = 0; r < 2; ++r)
           for (int u = 0; u < 2; ++u) {
             double sum = bias[u];
             for (int i = 0; i < 3; ++i) sum += x[static_cast<std::size_t>(r * 3 + i)] * w[u][i];
             y.push_back(sum);
           }
         return y;
       },
       {2, 2}},
      {"SOFTMAX (beta 0)", {1, 2, 3}, one_operand(BuiltinOperator::SOFTMAX, {1, 2, 3}),
       [](const Values& x) { return Values(x.size(), 1.0 / 3.0); }, {1, 2, 3}},
      {"LEAKY_RELU (alpha 0)", {1, 2, 3}, one_operand(BuiltinOperator::LEAKY_RELU, {1, 2, 3}),
       [](const Values& x) {
         Values y;
         for (const double v : x) y.push_back(std::max(v, 0.0));
         return y;
       },
       {1, 2, 3}},
      {"CONCATENATION (axis 0)", {1, 2, 3}, twice(BuiltinOperator::CONCATENATION, {2, 2, 3}), doubled, {2, 2, 3}},
      {"PACK (axis 0)", {2, 3}, twice(BuiltinOperator::PACK, {2, 2, 3}), doubled, {2, 2, 3}},
      {"UNPACK (axis 0)", {2, 3},
       [](TFLiteModelBuilder& b, int x) {
         const int first = b.tensor("first", TensorType::FLOAT32, {3});
         const int y = b.tensor("y", TensorType::FLOAT32, {3});
         b.op(BuiltinOperator::UNPACK, {x}, {first, y});
         return y;
       },
       [](const Values& x) { return Values(x.begin() + 3, x.end()); }, {3}},
      {"STRIDED_SLICE (no masks)", {1, 2, 3},
       [](TFLiteModelBuilder& b, int x) {
         const int begin = b.constant<std::int32_t>("begin", {3}, {0, 1, 0});
         const int end = b.constant<std::int32_t>("end", {3}, {1, 2, 3});
         const int strides = b.constant<std::int32_t>("strides", {3}, {1, 1, 2});
         const int y = b.tensor("y", TensorType::FLOAT32, {1, 1, 2});
         b.op(BuiltinOperator::STRIDED_SLICE, {x, begin, end, strides}, {y});
         return y;
       },
       [](const Values& x) { return Values{x[3], x[5]}; }, {1, 1, 2}},
      {"MEAN (keep_dims false)", {1, 2, 3},
       [](TFLiteModelBuilder& b, int x) {
         const int axes = b.constant<std::int32_t>("axes", {1}, {2});
         const int y = b.tensor("y", TensorType::FLOAT32, {1, 2});
         b.op(BuiltinOperator::MEAN, {x, axes}, {y});
         return y;
       },
       [](const Values& x) { return Values{(x[0] + x[1] + x[2]) / 3, (x[3] + x[4] + x[5]) / 3}; }, {1, 2}},
      {"RESIZE_NEAREST_NEIGHBOR", {1, 2, 2, 1}, resize(BuiltinOperator::RESIZE_NEAREST_NEIGHBOR), resized(false),
       {1, 4, 4, 1}},
      {"RESIZE_BILINEAR", {1, 2, 2, 1}, resize(BuiltinOperator::RESIZE_BILINEAR), resized(true), {1, 4, 4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [m, in_shape, in] = one_input_model(c.input, c.build);
    ASSERT_TRUE(m.converted) << m.error;
    EXPECT_EQ(compare_arrays("y", run(m, doubles(in, in_shape)).at(0), doubles(c.want(in), c.want_shape), {}), "");
  }
}

// Where a default describes no operator (a window of stride 0, a pool of size 0), the
// operator is refused by name, saying which defaults.
TEST(TFLiteNumeric, WindowOperatorsWithoutTheirOptionsTableAreRefusedByName) {
  const std::string strides = "stride_w 0, stride_h 0";
  const std::vector<std::tuple<BuiltinOperator, const char*, std::string>> cases = {
      {BuiltinOperator::CONV_2D, "Conv2DOptions", strides},
      {BuiltinOperator::DEPTHWISE_CONV_2D, "DepthwiseConv2DOptions", strides},
      {BuiltinOperator::TRANSPOSE_CONV, "TransposeConvOptions", strides},
      {BuiltinOperator::AVERAGE_POOL_2D, "Pool2DOptions", strides + ", filter_width 0, filter_height 0"},
      {BuiltinOperator::MAX_POOL_2D, "Pool2DOptions", strides + ", filter_width 0, filter_height 0"},
  };
  for (const auto& [code, table, defaults] : cases) {
    const std::string name = ts::EnumNameBuiltinOperator(code);
    SCOPED_TRACE(name);
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4, 4, 2});
    if (code == BuiltinOperator::CONV_2D || code == BuiltinOperator::DEPTHWISE_CONV_2D) {
      const int out = code == BuiltinOperator::CONV_2D ? 2 : 1;
      const int w = b.constant<float>("w", {out, 1, 1, 2}, std::vector<float>(static_cast<std::size_t>(out * 2), 0.5f));
      b.op(code, {x, w, -1}, {y});
    } else if (code == BuiltinOperator::TRANSPOSE_CONV) {
      const int shape = b.constant<std::int32_t>("shape", {4}, {1, 4, 4, 2});
      const int w = b.constant<float>("w", {2, 1, 1, 2}, std::vector<float>(4, 0.5f));
      b.op(code, {shape, w, x}, {y});
    } else {
      b.op(code, {x}, {y});
    }
    b.output(y);
    TempDir dir;
    const convert_test::Conversion r =
        convert_test::qnf_convert({write_model(dir, "m.tflite", b.finish()), "-o", dir / "out.qnf"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(fmt::format("ValueError: {} (operator 0, output 'y') carries no {} options table, and the "
                                     "table's defaults ({}) describe no window; the model file must give the table",
                                     name, table, defaults)),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.file.empty());
  }
}

// ---- SPACE_TO_BATCH_ND, convolution, BATCH_TO_SPACE_ND -----------------------------------

// An NHWC tensor of doubles.
struct Nhwc {
  std::array<int, 4> shape{};
  std::vector<double> v;
  explicit Nhwc(std::array<int, 4> s) : shape(s), v(static_cast<std::size_t>(s[0] * s[1] * s[2] * s[3]), 0.0) {}
  double& at(int n, int h, int w, int c) {
    return v[static_cast<std::size_t>(((n * shape[1] + h) * shape[2] + w) * shape[3] + c)];
  }
  double get(int n, int h, int w, int c) const {
    return v[static_cast<std::size_t>(((n * shape[1] + h) * shape[2] + w) * shape[3] + c)];
  }
};

// The three operators as TFLite defines them, step by step: the padded input split into
// block_h x block_w sub-images (batch (i * block_w + j) * N + n holds the pixels at offset
// (i, j) of each block), a convolution of each, and the sub-images interleaved again, cropped.
Nhwc space_to_batch(const Nhwc& x, std::array<int, 2> block, std::array<int, 4> pads) {
  const int hp = x.shape[1] + pads[0] + pads[1], wp = x.shape[2] + pads[2] + pads[3], n = x.shape[0];
  Nhwc out({block[0] * block[1] * n, hp / block[0], wp / block[1], x.shape[3]});
  for (int i = 0; i < block[0]; ++i)
    for (int j = 0; j < block[1]; ++j)
      for (int b = 0; b < n; ++b)
        for (int h = 0; h < out.shape[1]; ++h)
          for (int w = 0; w < out.shape[2]; ++w)
            for (int c = 0; c < x.shape[3]; ++c) {
              const int sh = h * block[0] + i - pads[0], sw = w * block[1] + j - pads[2];
              const bool inside = sh >= 0 && sh < x.shape[1] && sw >= 0 && sw < x.shape[2];
              out.at((i * block[1] + j) * n + b, h, w, c) = inside ? x.get(b, sh, sw, c) : 0.0;
            }
  return out;
}

Nhwc batch_to_space(const Nhwc& y, std::array<int, 2> block, std::array<int, 4> crops) {
  const int n = y.shape[0] / (block[0] * block[1]);
  Nhwc out({n, y.shape[1] * block[0] - crops[0] - crops[1], y.shape[2] * block[1] - crops[2] - crops[3], y.shape[3]});
  for (int b = 0; b < n; ++b)
    for (int h = 0; h < out.shape[1]; ++h)
      for (int w = 0; w < out.shape[2]; ++w)
        for (int c = 0; c < out.shape[3]; ++c) {
          const int fh = h + crops[0], fw = w + crops[2];
          out.at(b, h, w, c) = y.get(((fh % block[0]) * block[1] + fw % block[1]) * n + b, fh / block[0], fw / block[1], c);
        }
  return out;
}

// A CONV_2D (filter [out, kh, kw, in]) or DEPTHWISE_CONV_2D (filter [1, kh, kw, out]) of
// stride `stride`, SAME or VALID, with a bias.
Nhwc convolution(const Nhwc& x, const std::vector<float>& filter, std::array<int, 4> filter_shape,
                 const std::vector<float>& bias, bool depthwise, bool same, int stride) {
  const int kh = filter_shape[1], kw = filter_shape[2], out_c = depthwise ? filter_shape[3] : filter_shape[0];
  const auto extent = [&](int in, int k, int* head) {
    const int out = same ? (in + stride - 1) / stride : (in - k) / stride + 1;
    *head = same ? std::max((out - 1) * stride + k - in, 0) / 2 : 0;
    return out;
  };
  int head_h = 0, head_w = 0;
  const int oh = extent(x.shape[1], kh, &head_h), ow = extent(x.shape[2], kw, &head_w);
  Nhwc out({x.shape[0], oh, ow, out_c});
  const int multiplier = depthwise ? out_c / x.shape[3] : 1;
  for (int n = 0; n < x.shape[0]; ++n)
    for (int h = 0; h < oh; ++h)
      for (int w = 0; w < ow; ++w)
        for (int o = 0; o < out_c; ++o) {
          double sum = bias[static_cast<std::size_t>(o)];
          for (int a = 0; a < kh; ++a)
            for (int b = 0; b < kw; ++b) {
              const int ih = h * stride + a - head_h, iw = w * stride + b - head_w;
              if (ih < 0 || ih >= x.shape[1] || iw < 0 || iw >= x.shape[2]) continue;
              if (depthwise) {
                sum += x.get(n, ih, iw, o / multiplier) * filter[static_cast<std::size_t>((a * kw + b) * out_c + o)];
                continue;
              }
              for (int c = 0; c < x.shape[3]; ++c)
                sum += x.get(n, ih, iw, c) * filter[static_cast<std::size_t>(((o * kh + a) * kw + b) * x.shape[3] + c)];
            }
          out.at(n, h, w, o) = sum;
        }
  return out;
}

std::vector<std::int32_t> dims(std::array<int, 4> shape) { return {shape[0], shape[1], shape[2], shape[3]}; }

// x -> SPACE_TO_BATCH_ND (block, paddings) -> s -> CONV_2D or DEPTHWISE_CONV_2D -> c, then
// what the model does with c: BATCH_TO_SPACE_ND (crops) -> y, the output, or not.
struct DilatedPair {
  enum class Tail {
    closed,              // y = BATCH_TO_SPACE_ND(c), the output
    conv_output,         // c is the output; nothing closes it
    abs_of_conv,         // a = ABS(c) is the output; nothing closes it
    closed_and_abs,      // y and a = ABS(c) are outputs
    another_block,       // y = BATCH_TO_SPACE_ND(c) of block shape [1, 2], the output
    pooled,              // the SPACE_TO_BATCH_ND's result is also read by a MAX_POOL_2D, closed too
    space_to_batch_out,  // y and s are outputs
  };
  std::array<int, 4> input{1, 6, 6, 3};
  std::array<int, 2> block{2, 2};
  std::array<int, 4> pads{0, 0, 0, 0};  // before and after, height then width
  std::array<int, 4> crops{0, 0, 0, 0};
  std::array<int, 4> filter{2, 2, 2, 3};
  bool depthwise = false;
  bool same = false;
  int stride = 1;
  Tail tail = Tail::closed;

  std::vector<float> filter_values() const { return seeded(static_cast<std::size_t>(filter[0] * filter[1] * filter[2] * filter[3]), 61); }
  std::vector<float> bias_values() const { return seeded(static_cast<std::size_t>(depthwise ? filter[3] : filter[0]), 62); }

  ModelBytes model() const {
    const Nhwc x(input);
    const Nhwc s_ref = space_to_batch(x, block, pads);
    const Nhwc c_ref = convolution(s_ref, filter_values(), filter, bias_values(), depthwise, same, stride);
    TFLiteModelBuilder b;
    const int xi = b.input("x", TensorType::FLOAT32, dims(input));
    const int block_i = b.constant<std::int32_t>("block", {2}, {block[0], block[1]});
    const int pads_i = b.constant<std::int32_t>("paddings", {2, 2}, {pads[0], pads[1], pads[2], pads[3]});
    const int s = b.tensor("s", TensorType::FLOAT32, dims(s_ref.shape));
    b.op(BuiltinOperator::SPACE_TO_BATCH_ND, {xi, block_i, pads_i}, {s});
    const int w = b.constant<float>("w", dims(filter), filter_values());
    const int bias = b.constant<float>("bias", {c_ref.shape[3]}, bias_values());
    const int c = b.tensor("c", TensorType::FLOAT32, dims(c_ref.shape));
    const ts::Padding padding = same ? ts::Padding::SAME : ts::Padding::VALID;
    if (depthwise) {
      ts::DepthwiseConv2DOptionsT o;
      o.stride_h = o.stride_w = stride;
      o.padding = padding;
      o.depth_multiplier = filter[3] / input[3];
      b.op(BuiltinOperator::DEPTHWISE_CONV_2D, {s, w, bias}, {c}, o);
    } else {
      ts::Conv2DOptionsT o;
      o.stride_h = o.stride_w = stride;
      o.padding = padding;
      b.op(BuiltinOperator::CONV_2D, {s, w, bias}, {c}, o);
    }
    const bool closed = tail != Tail::conv_output && tail != Tail::abs_of_conv;
    if (closed) {
      const int crops_i = b.constant<std::int32_t>("crops", {2, 2}, {crops[0], crops[1], crops[2], crops[3]});
      const int other_block = b.constant<std::int32_t>("other_block", {2}, {1, 2});
      const int y = b.tensor("y", TensorType::FLOAT32, dims(batch_to_space(c_ref, block, crops).shape));
      b.op(BuiltinOperator::BATCH_TO_SPACE_ND, {c, tail == Tail::another_block ? other_block : block_i, crops_i}, {y});
      b.output(y);
    }
    if (tail == Tail::conv_output) b.output(c);
    if (tail == Tail::abs_of_conv || tail == Tail::closed_and_abs) {
      const int a = b.tensor("a", TensorType::FLOAT32, dims(c_ref.shape));
      b.op(BuiltinOperator::ABS, {c}, {a});
      b.output(a);
    }
    if (tail == Tail::pooled) {
      const int p = b.tensor("p", TensorType::FLOAT32, dims(s_ref.shape));
      ts::Pool2DOptionsT o;
      o.filter_height = o.filter_width = o.stride_h = o.stride_w = 1;
      b.op(BuiltinOperator::MAX_POOL_2D, {s}, {p}, o);
      b.output(p);
    }
    if (tail == Tail::space_to_batch_out) b.output(s);
    return b.finish();
  }

  // What the closed pair delivers as y.
  Nhwc closed_result(const Nhwc& x) const {
    return batch_to_space(convolution(space_to_batch(x, block, pads), filter_values(), filter, bias_values(), depthwise,
                                      same, stride),
                          block, crops);
  }
};

// Closed pairs convert to one dilated convolution that computes what the three operators
// compute: the forms a converter writes for a VALID and a SAME dilated convolution (paddings
// that make the input a multiple of the block, the remainder cropped again), a SAME
// convolution inside, a depthwise one of multiplier 2 with a rectangular block; a pair
// whose batched result another operator reads too where --subgraph-outputs leaves that
// operator out; and crops that cut into the convolution's result.
TEST(TFLiteNumeric, AClosedSpaceToBatchPairComputesTheModelsNumbers) {
  DilatedPair valid;  // the closed pair of the findings: [1, 6, 6, 3], block 2, no paddings
  DilatedPair same_written;
  same_written.input = {1, 7, 7, 3};
  same_written.pads = {2, 3, 2, 3};
  same_written.crops = {0, 1, 0, 1};
  same_written.filter = {4, 3, 3, 3};
  DilatedPair same_inside;
  same_inside.input = {1, 6, 6, 2};
  same_inside.filter = {3, 3, 3, 2};
  same_inside.same = true;
  DilatedPair depthwise;
  depthwise.input = {1, 6, 5, 2};
  depthwise.block = {2, 1};
  depthwise.pads = {0, 0, 1, 0};
  depthwise.filter = {1, 2, 2, 4};
  depthwise.depthwise = true;
  DilatedPair cut_past_abs = valid;
  cut_past_abs.tail = DilatedPair::Tail::closed_and_abs;
  // Crops that cut more on a side than was padded there: into the convolution's result (the
  // findings: crops on both sides without paddings, at the end of the width alone, and at
  // the top, past one row of padding with a 2 x 2 filter), and past the padding of a SAME
  // convolution inside.
  DilatedPair crops_beyond_pads;
  crops_beyond_pads.input = {1, 8, 8, 2};
  crops_beyond_pads.filter = {2, 1, 1, 2};
  crops_beyond_pads.crops = {1, 1, 0, 2};
  DilatedPair tail_crop_without_pad = crops_beyond_pads;
  tail_crop_without_pad.crops = {0, 0, 0, 1};
  DilatedPair head_crop_over_pad;
  head_crop_over_pad.input = {1, 6, 8, 2};
  head_crop_over_pad.pads = {1, 1, 0, 0};
  head_crop_over_pad.filter = {2, 2, 2, 2};
  head_crop_over_pad.crops = {2, 0, 0, 0};
  DilatedPair crops_past_same = same_inside;
  crops_past_same.crops = {3, 0, 1, 4};
  DilatedPair depthwise_cropped = depthwise;
  depthwise_cropped.crops = {0, 3, 2, 0};
  const std::vector<std::tuple<const char*, DilatedPair, std::vector<std::string>>> cases = {
      {"VALID, no paddings", valid, {}},
      {"SAME as a converter writes it", same_written, {}},
      {"SAME inside", same_inside, {}},
      {"depthwise, block [2, 1]", depthwise, {}},
      {"ABS of the batched result left out by the cut", cut_past_abs, {"--subgraph-outputs", "y"}},
      {"crops beyond the paddings on both sides", crops_beyond_pads, {}},
      {"a crop at the end of the width, without paddings", tail_crop_without_pad, {}},
      {"a crop at the top past its padding", head_crop_over_pad, {}},
      {"crops past the padding of a SAME convolution inside", crops_past_same, {}},
      {"depthwise, crops beyond the paddings", depthwise_cropped, {}},
  };
  for (const auto& [what, pair, args] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    const ConvertedModel m = convert_test::convert_each_pass_skipped(write_model(dir, "pair.tflite", pair.model()), args);
    ASSERT_TRUE(m.converted) << m.error;
    Nhwc x(pair.input);
    const std::vector<float> xv = seeded(x.v.size(), 63);
    x.v.assign(xv.begin(), xv.end());
    const Nhwc want = pair.closed_result(x);
    QnfEvaluator e(m.file);
    ASSERT_EQ(e.outputs().size(), 1u);
    EXPECT_EQ(e.outputs().front().name, "y");
    const auto out = e.run({{"x", doubles(x.v, {pair.input[0], pair.input[1], pair.input[2], pair.input[3]})}});
    EXPECT_EQ(compare_arrays("y", out.at("y").real, doubles(want.v, {want.shape[0], want.shape[1], want.shape[2], want.shape[3]}),
                             {}),
              "");
  }
}

// Open forms are refused naming the SPACE_TO_BATCH_ND and the operator that reads its result,
// and what breaks the pair: the convolution's batched result a model output (the findings:
// without paddings, with paddings, depthwise) or a requested subgraph output, read by an
// ABS, closed with another block shape; a convolution of stride 2 inside (whose steps on the
// sub-images no dilated convolution of the whole input takes); another reader of the
// SPACE_TO_BATCH_ND's result; that result a model output.
TEST(TFLiteNumeric, AnOpenSpaceToBatchPairIsRefusedByName) {
  using Tail = DilatedPair::Tail;
  const auto with = [](Tail tail, std::array<int, 4> pads = {0, 0, 0, 0}, bool depthwise = false) {
    DilatedPair p;
    p.tail = tail;
    p.pads = pads;
    if (pads[1] != 0) p.input = {1, 7, 3, 3};  // the finding with paddings [[0, 1], [1, 2]]
    if (depthwise) {
      p.depthwise = true;
      p.filter = {1, 2, 2, 3};
    }
    return p;
  };
  DilatedPair strided = with(Tail::closed);
  strided.input = {1, 8, 8, 3};
  strided.stride = 2;
  const std::string conv = "CONV_2D (operator 1, output 'c') reads it";
  const std::vector<std::tuple<const char*, DilatedPair, std::vector<std::string>, std::string>> cases = {
      {"the batched result an output", with(Tail::conv_output), {}, conv + ", and its batched result is a model output"},
      {"with paddings", with(Tail::conv_output, {0, 1, 1, 2}), {}, conv + ", and its batched result is a model output"},
      {"depthwise", with(Tail::conv_output, {0, 0, 0, 0}, true), {},
       "DEPTHWISE_CONV_2D (operator 1, output 'c') reads it, and its batched result is a model output"},
      {"an ABS reads the batched result", with(Tail::abs_of_conv), {},
       conv + ", and no BATCH_TO_SPACE_ND closes its batched result (ABS (operator 2, output 'a') reads it)"},
      {"an ABS beside the BATCH_TO_SPACE_ND", with(Tail::closed_and_abs), {},
       conv + ", and ABS (operator 3, output 'a') reads its batched result beside BATCH_TO_SPACE_ND (operator 2, "
              "output 'y')"},
      {"the closed pair cut at the convolution", with(Tail::closed), {"--subgraph-outputs", "c"},
       conv + ", and its batched result is a requested subgraph output"},
      {"another block shape", with(Tail::another_block), {},
       conv + ", and BATCH_TO_SPACE_ND (operator 2, output 'y') closes the convolution with another block shape"},
      {"stride 2 inside", strided, {}, conv + " with a stride of 2 x 2 and a dilation of 1 x 1 of its own"},
      {"a pool reads the SPACE_TO_BATCH_ND's result too", with(Tail::pooled), {},
       "MAX_POOL_2D (operator 3, output 'p') reads it"},
      {"the SPACE_TO_BATCH_ND's result an output", with(Tail::space_to_batch_out), {}, "its result is a model output"},
  };
  for (const auto& [what, pair, args, cause] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    std::vector<std::string> argv = {write_model(dir, "open.tflite", pair.model()), "-o", dir / "out.qnf"};
    argv.insert(argv.end(), args.begin(), args.end());
    const convert_test::Conversion r = convert_test::qnf_convert(argv);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("ValueError: SPACE_TO_BATCH_ND (operator 0, output 's') converts only as the front of a "
                         "dilated convolution"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("), but " + cause + ": no QNF layer computes the batched tensor"), std::string::npos) << r.err;
    EXPECT_TRUE(r.file.empty());
  }
}


// ---- fused activations of quantised operators -------------------------------------------------

// Every operator that fuses an activation, in int8, uint8 and float, with each activation QNF
// has a form for (NONE, RELU, RELU6, TANH): the file computes the activation of the operator's
// result, stored on the output's grid. The output's grid is made for TANH's range ([-1, 1]),
// far narrower than the results, so a TANH that read the result clamped to that grid would be
// many steps off. The model: x [1, 2, 2, 2] -> the operator (with constant operands) -> y.
TEST(TFLiteNumeric, FusedActivationsOfEveryOperatorComputeTheModelsNumbers) {
  using Values = std::vector<double>;
  enum class Kind { int8, uint8, float32 };
  struct Grid {
    float scale = 1;
    std::int64_t zero = 0;
  };
  struct Form {
    Kind kind;
    TensorType type;
    double lo, hi;  // the stored range
    std::int64_t shift;  // added to an int8 zero point for this type
  };
  const Form forms[] = {{Kind::int8, TensorType::INT8, -128, 127, 0},
                        {Kind::uint8, TensorType::UINT8, 0, 255, 128},
                        {Kind::float32, TensorType::FLOAT32, 0, 0, 0}};
  struct Activation {
    ts::ActivationFunctionType code;
    double (*apply)(double);
  };
  const Activation activations[] = {
      {ts::ActivationFunctionType::NONE, [](double v) { return v; }},
      {ts::ActivationFunctionType::RELU, [](double v) { return std::max(v, 0.0); }},
      {ts::ActivationFunctionType::RELU6, [](double v) { return std::clamp(v, 0.0, 6.0); }},
      {ts::ActivationFunctionType::TANH, [](double v) { return std::tanh(v); }}};
  struct Operator {
    BuiltinOperator code;
    std::vector<std::int32_t> y_shape;
  };
  const Operator operators[] = {
      {BuiltinOperator::ADD, {1, 2, 2, 2}},           {BuiltinOperator::SUB, {1, 2, 2, 2}},
      {BuiltinOperator::MUL, {1, 2, 2, 2}},           {BuiltinOperator::DIV, {1, 2, 2, 2}},
      {BuiltinOperator::CONCATENATION, {1, 2, 2, 4}}, {BuiltinOperator::AVERAGE_POOL_2D, {1, 1, 1, 2}},
      {BuiltinOperator::MAX_POOL_2D, {1, 1, 1, 2}},   {BuiltinOperator::FULLY_CONNECTED, {1, 3}},
      {BuiltinOperator::CONV_2D, {1, 2, 2, 3}},       {BuiltinOperator::DEPTHWISE_CONV_2D, {1, 2, 2, 2}},
      {BuiltinOperator::TRANSPOSE_CONV, {1, 2, 2, 3}}};
  // The stored integers of x, c (the other operand of the arithmetic operators, one per
  // channel), the weights w [3, 8] (a convolution reads its first 6 as [3, 1, 1, 2], a
  // depthwise one its first 2 as [1, 1, 1, 2]) and the bias (int32).
  const std::vector<std::int64_t> xq = {-70, 55, 12, -33, 90, -101, 41, 7};
  const std::vector<std::int64_t> cq = {23, -17};
  const std::vector<std::int64_t> wq = {31, -47, 12, 60, -22, 5, -58, 39, 14, -9, 51, -36,
                                        27, 44, -61, 8, -19, 33, 56, -40, 11, -25, 49, 3};
  const std::vector<std::int32_t> bq = {120, -340, 75};
  const Grid xg{0.05f, 3}, cg{0.1f, -2}, wg{0.02f, 0}, yg{1.0f / 128, 0};
  const auto real = [](std::int64_t q, const Grid& g) { return static_cast<double>(g.scale) * static_cast<double>(q - g.zero); };

  for (const Operator& o : operators) {
    for (const Form& form : forms) {
      const bool quantised = form.kind != Kind::float32;
      // A grid of this type: an int8 zero point moved into the uint8 range.
      const auto grid = [&](Grid g) { return Grid{g.scale, g.zero + form.shift}; };
      const auto quant = [&](Grid g) {
        return quantised ? std::optional<Quant>(Quant::per_tensor(g.scale, grid(g).zero)) : std::nullopt;
      };
      // Stored values of this type, and the real values they stand for (a float model holds
      // those real values).
      const auto reals = [&](const std::vector<std::int64_t>& q, Grid g) {
        Values v;
        for (const auto s : q) v.push_back(real(s, g));
        return v;
      };
      const auto tensor_bytes = [&](const std::vector<std::int64_t>& q, Grid g) {
        std::vector<std::uint8_t> bytes;
        if (!quantised) {
          for (const double v : reals(q, g)) {
            const float f = static_cast<float>(v);
            const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
            bytes.insert(bytes.end(), p, p + sizeof f);
          }
        } else {
          for (const auto s : q) bytes.push_back(static_cast<std::uint8_t>(s + form.shift));
        }
        return bytes;
      };
      const Values x = reals(xq, xg), c = reals(cq, cg), w = reals(wq, wg);
      Values bias;
      const float bias_scale = xg.scale * wg.scale;
      for (const auto s : bq) bias.push_back(static_cast<double>(bias_scale) * s);

      for (const Activation& act : activations) {
        SCOPED_TRACE(fmt::format("{} {} {}", ts::EnumNameBuiltinOperator(o.code),
                                 form.kind == Kind::int8 ? "int8" : form.kind == Kind::uint8 ? "uint8" : "float",
                                 ts::EnumNameActivationFunctionType(act.code)));
        TFLiteModelBuilder b;
        const int xt = b.input("x", form.type, {1, 2, 2, 2}, quant(xg));
        const int y = b.tensor("y", form.type, o.y_shape, quant(yg));
        const auto weights = [&](std::vector<std::int32_t> shape, std::size_t n) {
          return b.constant_bytes("w", form.type, shape,
                                  tensor_bytes(std::vector<std::int64_t>(wq.begin(), wq.begin() + static_cast<std::ptrdiff_t>(n)), wg),
                                  quant(wg));
        };
        const auto bias_tensor = [&](std::size_t n) {
          if (!quantised) return b.constant<float>("b", {static_cast<std::int32_t>(n)},
                                                   std::vector<float>(bias.begin(), bias.begin() + static_cast<std::ptrdiff_t>(n)));
          return b.constant<std::int32_t>("b", {static_cast<std::int32_t>(n)},
                                          std::vector<std::int32_t>(bq.begin(), bq.begin() + static_cast<std::ptrdiff_t>(n)),
                                          Quant::per_tensor(bias_scale, 0));
        };
        Values pre;  // the operator's result, before the activation
        switch (o.code) {
          case BuiltinOperator::ADD:
          case BuiltinOperator::SUB:
          case BuiltinOperator::MUL:
          case BuiltinOperator::DIV: {
            const int ct = b.constant_bytes("c", form.type, {2}, tensor_bytes(cq, cg), quant(cg));
            for (std::size_t i = 0; i < 8; ++i) {
              const double a = x[i], k = c[i % 2];
              pre.push_back(o.code == BuiltinOperator::ADD   ? a + k
                            : o.code == BuiltinOperator::SUB ? a - k
                            : o.code == BuiltinOperator::MUL ? a * k
                                                             : a / k);
            }
            if (o.code == BuiltinOperator::ADD) {
              ts::AddOptionsT options;
              options.fused_activation_function = act.code;
              b.op(o.code, {xt, ct}, {y}, options);
            } else if (o.code == BuiltinOperator::SUB) {
              ts::SubOptionsT options;
              options.fused_activation_function = act.code;
              b.op(o.code, {xt, ct}, {y}, options);
            } else if (o.code == BuiltinOperator::MUL) {
              ts::MulOptionsT options;
              options.fused_activation_function = act.code;
              b.op(o.code, {xt, ct}, {y}, options);
            } else {
              ts::DivOptionsT options;
              options.fused_activation_function = act.code;
              b.op(o.code, {xt, ct}, {y}, options);
            }
            break;
          }
          case BuiltinOperator::CONCATENATION: {
            ts::ConcatenationOptionsT options;
            options.axis = 3;
            options.fused_activation_function = act.code;
            b.op(o.code, {xt, xt}, {y}, options);
            for (std::size_t p = 0; p < 4; ++p) {
              for (int twice = 0; twice < 2; ++twice) {
                pre.push_back(x[p * 2]);
                pre.push_back(x[p * 2 + 1]);
              }
            }
            break;
          }
          case BuiltinOperator::AVERAGE_POOL_2D:
          case BuiltinOperator::MAX_POOL_2D: {
            ts::Pool2DOptionsT options;
            options.padding = ts::Padding::VALID;
            options.stride_h = options.stride_w = options.filter_height = options.filter_width = 2;
            options.fused_activation_function = act.code;
            b.op(o.code, {xt}, {y}, options);
            for (std::size_t ch = 0; ch < 2; ++ch) {
              double sum = 0, top = -1e9;
              for (std::size_t p = 0; p < 4; ++p) {
                sum += x[p * 2 + ch];
                top = std::max(top, x[p * 2 + ch]);
              }
              pre.push_back(o.code == BuiltinOperator::MAX_POOL_2D ? top : sum / 4);
            }
            break;
          }
          case BuiltinOperator::FULLY_CONNECTED: {
            ts::FullyConnectedOptionsT options;
            options.fused_activation_function = act.code;
            b.op(o.code, {xt, weights({3, 8}, 24), bias_tensor(3)}, {y}, options);
            for (std::size_t m = 0; m < 3; ++m) {
              double sum = bias[m];
              for (std::size_t k = 0; k < 8; ++k) sum += x[k] * w[m * 8 + k];
              pre.push_back(sum);
            }
            break;
          }
          case BuiltinOperator::CONV_2D:
          case BuiltinOperator::TRANSPOSE_CONV: {
            // A 1x1 window of stride 1: both read the filter [3, 1, 1, 2] as [output, input].
            if (o.code == BuiltinOperator::CONV_2D) {
              ts::Conv2DOptionsT options;
              options.stride_h = options.stride_w = 1;
              options.fused_activation_function = act.code;
              b.op(o.code, {xt, weights({3, 1, 1, 2}, 6), bias_tensor(3)}, {y}, options);
            } else {
              ts::TransposeConvOptionsT options;
              options.stride_h = options.stride_w = 1;
              options.padding = ts::Padding::VALID;
              options.fused_activation_function = act.code;
              const int sizes = b.constant<std::int32_t>("sizes", {4}, {1, 2, 2, 3});
              b.op(o.code, {sizes, weights({3, 1, 1, 2}, 6), xt, bias_tensor(3)}, {y}, options);
            }
            for (std::size_t p = 0; p < 4; ++p) {
              for (std::size_t m = 0; m < 3; ++m) pre.push_back(bias[m] + x[p * 2] * w[m * 2] + x[p * 2 + 1] * w[m * 2 + 1]);
            }
            break;
          }
          case BuiltinOperator::DEPTHWISE_CONV_2D: {
            ts::DepthwiseConv2DOptionsT options;
            options.stride_h = options.stride_w = 1;
            options.depth_multiplier = 1;
            options.fused_activation_function = act.code;
            b.op(o.code, {xt, weights({1, 1, 1, 2}, 2), bias_tensor(2)}, {y}, options);
            for (std::size_t i = 0; i < 8; ++i) pre.push_back(bias[i % 2] + x[i] * w[i % 2]);
            break;
          }
          default:
            FAIL() << "no model for this operator";
        }
        b.output(y);
        const ConvertedModel m = converted(b);
        ASSERT_TRUE(m.converted) << m.error;
        // The activation of the result, stored on y's grid (a float model keeps it as it is).
        const Grid out = grid(yg);
        Values want;
        for (const double v : pre) {
          const double a = act.apply(v);
          want.push_back(quantised ? out.scale * (std::clamp(std::nearbyint(a / out.scale) + static_cast<double>(out.zero),
                                                             form.lo, form.hi) -
                                                  static_cast<double>(out.zero))
                                   : a);
        }
        const Shape shape(o.y_shape.begin(), o.y_shape.end());
        const std::vector<NdArray> got = run(m, doubles(x, {1, 2, 2, 2}));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(compare_arrays("y", got[0], doubles(want, shape), {1e-9, 1e-6, 0.0}, quantised ? std::optional<double>(out.scale) : std::nullopt), "");
      }
    }
  }
}

// ---- PRELU whose slopes widen the result --------------------------------------------------

// The file's one output: its name, its shape as the file declares it, its layer's Datatype,
// and its real values on input x.
struct OneOutput {
  std::string name;
  std::vector<std::int64_t> shape;
  std::optional<qnfx::Datatype> datatype;
  NdArray values;
};
OneOutput one_output(const ConvertedModel& m, const NdArray& x) {
  QnfEvaluator e(m.file);
  EXPECT_EQ(e.outputs().size(), 1u);
  OneOutput out{e.outputs().at(0).name, e.outputs().at(0).shape, std::nullopt,
                e.run({{e.inputs().at(0).name, x}}).at(e.outputs().at(0).name).real};
  if (const qnfx::Model* model = convert_test::verified_model(m.file)) {
    if (const qnfx::Layer* layer = convert_test::layer_named(*model, out.name)) out.datatype = layer->Datatype().has_value() ? std::optional(*layer->Datatype()) : std::nullopt;
  }
  return out;
}

// PRELU broadcasts its data and its slopes: a slope of more entries than the data widens the
// result beyond the data's shape (x [1, 3] by slopes [2, 3] gives [2, 3]). In float, and on
// int8 grids (the result rounded to y's grid); slopes that widen the result and are all 0
// give the widened relu; slopes that do not widen it convert as before.
TEST(TFLiteNumeric, PreluSlopesThatWidenTheResult) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> x_shape, alpha_shape, y_shape;
    bool int8 = false;
    bool zero_slopes = false;
  };
  const std::vector<Case> cases = {
      {"x [1, 3], slopes [2, 3]", {1, 3}, {2, 3}, {2, 3}},
      {"x [2, 1, 4], slopes [3, 1]", {2, 1, 4}, {3, 1}, {2, 3, 4}},
      {"x [], slopes [3]", {}, {3}, {3}},
      {"x [1, 3], slopes [2, 3], int8", {1, 3}, {2, 3}, {2, 3}, true},
      {"x [2, 1, 4], slopes [3, 1], int8", {2, 1, 4}, {3, 1}, {2, 3, 4}, true},
      {"x [1, 3], slopes [2, 3] of zeros", {1, 3}, {2, 3}, {2, 3}, false, true},
      {"x [2, 3], slopes [3]: not widened", {2, 3}, {3}, {2, 3}},
  };
  const auto count = [](const std::vector<std::int32_t>& shape) {
    std::size_t n = 1;
    for (const auto d : shape) n *= static_cast<std::size_t>(d);
    return n;
  };
  const auto to_shape = [](const std::vector<std::int32_t>& s) { return Shape(s.begin(), s.end()); };
  // The grids of the int8 form: x, the slopes and y.
  const float xs = 0.05f, as = 0.01f, ys = 0.02f;
  const std::int64_t xz = 3, az = -2, yz = -5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t nx = count(c.x_shape), na = count(c.alpha_shape);
    // Stored slopes (int8) or their real values (float): negative, positive and zero.
    std::vector<std::int64_t> alpha_q;
    for (std::size_t i = 0; i < na; ++i) {
      alpha_q.push_back(c.zero_slopes ? az : static_cast<std::int64_t>(i * 23 % 61) - 20);
    }
    std::vector<double> alpha;
    for (const auto q : alpha_q) alpha.push_back(static_cast<double>(as) * static_cast<double>(q - az));
    TFLiteModelBuilder b;
    int x = 0, a = 0, y = 0;
    if (c.int8) {
      x = b.input("x", TensorType::INT8, c.x_shape, Quant::per_tensor(xs, xz));
      std::vector<std::uint8_t> bytes;
      for (const auto q : alpha_q) bytes.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(q)));
      a = b.constant_bytes("alpha", TensorType::INT8, c.alpha_shape, bytes, Quant::per_tensor(as, az));
      y = b.tensor("y", TensorType::INT8, c.y_shape, Quant::per_tensor(ys, yz));
    } else {
      x = b.input("x", TensorType::FLOAT32, c.x_shape);
      a = b.constant<float>("alpha", c.alpha_shape, std::vector<float>(alpha.begin(), alpha.end()));
      y = b.tensor("y", TensorType::FLOAT32, c.y_shape);
    }
    b.op(BuiltinOperator::PRELU, {x, a}, {y});
    b.output(y);
    const ConvertedModel m = converted(b);
    if (!m.converted) {
      ADD_FAILURE() << m.error;
      continue;
    }
    // x on its grid in the int8 form: whole steps of 0.05 off the zero point.
    std::vector<double> xv;
    for (std::size_t i = 0; i < nx; ++i) xv.push_back(static_cast<double>(xs) * (static_cast<double>(i * 7 % 19) - 9.0));
    const NdArray xa = doubles(xv, to_shape(c.x_shape));
    const NdArray aa = doubles(alpha, to_shape(c.alpha_shape));
    const NdArray zero = NdArray::scalar(dtypes::float64, 0);
    NdArray want = add(maximum(xa, zero), multiply(minimum(xa, zero), aa));
    ASSERT_EQ(want.shape(), to_shape(c.y_shape));
    if (c.int8) {
      std::vector<double> stored;
      for (const double v : want.to_doubles()) {
        stored.push_back(static_cast<double>(ys) *
                         (std::clamp(std::nearbyint(v / static_cast<double>(ys)) + static_cast<double>(yz), -128.0, 127.0) -
                          static_cast<double>(yz)));
      }
      want = doubles(stored, want.shape());
    }
    const OneOutput out = one_output(m, xa);
    EXPECT_EQ(out.name, "y");
    EXPECT_EQ(out.shape, std::vector<std::int64_t>(c.y_shape.begin(), c.y_shape.end()));
    EXPECT_EQ(out.datatype, std::optional(c.int8 ? qnfx::Datatype::I8 : qnfx::Datatype::F32));
    EXPECT_EQ(compare_arrays("y", out.values, want, {1e-6, 1e-6, 1.0, true},
                             c.int8 ? std::optional<double>(ys) : std::nullopt),
              "");
  }
}

// ---- scalars through operators that read an empty list ------------------------------------

// Where the model gives a scalar to an operator that reads a list of one entry per axis (a
// shape, a permutation, paddings, slice bounds, axes), the list is an empty tensor (shape [0],
// or [0, 2] for paddings), which holds no data; FILL's empty dimensions give a scalar, and a
// PRELU of two scalars is one. Each result keeps the rank 0 the model gives it, with the
// model's numbers, name and type. Empty bounds of a STRIDED_SLICE list no axis: every axis is
// taken whole.
TEST(TFLiteNumeric, ScalarsThroughOperatorsThatReadAnEmptyListKeepRankZero) {
  using Values = std::vector<double>;
  const auto empty_list = [](TFLiteModelBuilder& b, const std::string& name, std::vector<std::int32_t> shape = {0}) {
    return b.constant_bytes(name, TensorType::INT32, std::move(shape), {});
  };
  const auto same = [](const Values& x) { return x; };
  // y = code(x, empty lists of the shapes given, `extra`), y of shape `y_shape`.
  using Lists = std::vector<std::pair<std::string, std::vector<std::int32_t>>>;
  const auto of_lists = [&](BuiltinOperator code, const Lists& lists, std::vector<std::int32_t> y_shape = {},
                            std::function<int(TFLiteModelBuilder&)> extra = {}) {
    return [=](TFLiteModelBuilder& b, int x) {
      std::vector<std::int32_t> operands{x};
      for (const auto& [name, shape] : lists) operands.push_back(empty_list(b, name, shape));
      if (extra) operands.push_back(extra(b));
      const int y = b.tensor("y", TensorType::FLOAT32, y_shape);
      b.op(code, operands, {y});
      return y;
    };
  };
  // y = x + p, p [] = code(the operands `constants` makes).
  const auto added_to_x = [](BuiltinOperator code, std::function<std::vector<std::int32_t>(TFLiteModelBuilder&)> constants) {
    return [=](TFLiteModelBuilder& b, int x) {
      const int p = b.tensor("p", TensorType::FLOAT32, {});
      b.op(code, constants(b), {p});
      const int y = b.tensor("y", TensorType::FLOAT32, {});
      b.op(BuiltinOperator::ADD, {x, p}, {y}, ts::AddOptionsT());
      return y;
    };
  };
  struct Case {
    const char* what;
    std::vector<std::int32_t> input;
    std::function<int(TFLiteModelBuilder&, int)> build;  // the output tensor "y"
    std::function<Values(const Values&)> want;
    std::vector<std::int64_t> want_shape;
  };
  const std::vector<Case> cases = {
      {"PRELU of a scalar by a scalar slope", {},
       of_lists(BuiltinOperator::PRELU, {}, {}, [](TFLiteModelBuilder& b) { return b.constant<float>("alpha", {}, {0.25f}); }),
       [](const Values& x) { return Values{x[0] < 0 ? 0.25 * x[0] : x[0]}; }, {}},
      {"RESHAPE of [1, 1] by an empty shape tensor", {1, 1}, of_lists(BuiltinOperator::RESHAPE, {{"shape", {0}}}), same, {}},
      {"RESHAPE of a scalar by an empty shape tensor", {}, of_lists(BuiltinOperator::RESHAPE, {{"shape", {0}}}), same, {}},
      {"TRANSPOSE of a scalar by an empty permutation", {}, of_lists(BuiltinOperator::TRANSPOSE, {{"perm", {0}}}), same, {}},
      {"PAD of a scalar by paddings [0, 2]", {}, of_lists(BuiltinOperator::PAD, {{"paddings", {0, 2}}}), same, {}},
      {"PADV2 of a scalar by paddings [0, 2]", {},
       of_lists(BuiltinOperator::PADV2, {{"paddings", {0, 2}}}, {}, [](TFLiteModelBuilder& b) { return b.constant<float>("v", {}, {7.0f}); }),
       same, {}},
      {"PAD of a scalar constant by paddings [0, 2], added to x", {},
       added_to_x(BuiltinOperator::PAD,
                  [&](TFLiteModelBuilder& b) {
                    return std::vector<std::int32_t>{b.constant<float>("c", {}, {0.75f}), empty_list(b, "paddings", {0, 2})};
                  }),
       [](const Values& x) { return Values{x[0] + 0.75}; }, {}},
      {"SLICE of a scalar by empty begin and size", {}, of_lists(BuiltinOperator::SLICE, {{"begin", {0}}, {"size", {0}}}), same, {}},
      {"STRIDED_SLICE of a scalar by empty bounds", {},
       of_lists(BuiltinOperator::STRIDED_SLICE, {{"begin", {0}}, {"end", {0}}, {"strides", {0}}}), same, {}},
      {"STRIDED_SLICE of [2, 3] by empty bounds: every axis whole", {2, 3},
       of_lists(BuiltinOperator::STRIDED_SLICE, {{"begin", {0}}, {"end", {0}}, {"strides", {0}}}, {2, 3}), same, {2, 3}},
      {"MEAN of a scalar over an empty axes tensor", {}, of_lists(BuiltinOperator::MEAN, {{"axes", {0}}}), same, {}},
      {"SQUEEZE of a scalar", {}, of_lists(BuiltinOperator::SQUEEZE, {}), same, {}},
      {"TRANSPOSE of a scalar constant by an empty permutation, added to x", {},
       added_to_x(BuiltinOperator::TRANSPOSE,
                  [&](TFLiteModelBuilder& b) {
                    return std::vector<std::int32_t>{b.constant<float>("c", {}, {0.75f}), empty_list(b, "perm")};
                  }),
       [](const Values& x) { return Values{x[0] + 0.75}; }, {}},
      {"STRIDED_SLICE of a scalar constant by empty bounds, added to x", {},
       added_to_x(BuiltinOperator::STRIDED_SLICE,
                  [&](TFLiteModelBuilder& b) {
                    return std::vector<std::int32_t>{b.constant<float>("c", {}, {0.75f}), empty_list(b, "begin"),
                                                     empty_list(b, "end"), empty_list(b, "strides")};
                  }),
       [](const Values& x) { return Values{x[0] + 0.75}; }, {}},
      {"FILL of empty dimensions, added to x", {},
       added_to_x(BuiltinOperator::FILL,
                  [&](TFLiteModelBuilder& b) {
                    return std::vector<std::int32_t>{empty_list(b, "dims"), b.constant<float>("v", {}, {2.5f})};
                  }),
       [](const Values& x) { return Values{x[0] + 2.5}; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [m, in_shape, ramp_in] = one_input_model(c.input, c.build);
    if (!m.converted) {
      ADD_FAILURE() << m.error;
      continue;
    }
    // Negative and positive entries (a scalar is fed both).
    for (const double offset : {0.0, 2.5}) {
      Values in = ramp_in;
      for (double& v : in) v += offset;
      const OneOutput y = one_output(m, doubles(in, in_shape));
      EXPECT_EQ(y.name, "y");
      EXPECT_EQ(y.shape, c.want_shape);
      EXPECT_EQ(y.datatype, std::optional(qnfx::Datatype::F32));
      EXPECT_EQ(compare_arrays("y", y.values, doubles(c.want(in), Shape(c.want_shape.begin(), c.want_shape.end())),
                               {1e-6, 1e-6, 1.0, true}),
                "");
    }
  }
}


// ---- FILL of a quantised value ---------------------------------------------------------------

// FILL copies its value's stored entries: the result of a quantised value holds its integers
// on the value's grid (TFLite gives the output the value's type and grid), whether the
// dimensions are a constant, a SHAPE of the input or empty (a scalar), and whatever reads the
// result: the model output itself, or a MUL by the quantised input. A float value fills as
// it did. A value that a QUANTIZE of a float constant gives is computed when the model
// converts, and fills like a stored one.
TEST(TFLiteNumeric, AFillOfAQuantisedValueKeepsTheValuesGrid) {
  struct Filled {
    const char* what;
    TensorType type;
    std::uint8_t byte;  // the value as stored
    std::optional<Quant> grid;
    double real;  // what it stands for
    std::int64_t x_zero, y_zero;
    bool by_quantize = false;  // the value is a QUANTIZE of the float constant `real`
  };
  const std::vector<Filled> values = {
      {"int8 -100 at 0.0075", TensorType::INT8, static_cast<std::uint8_t>(-100), Quant::per_tensor(0.0075f, 0), -0.75, -1, -4},
      {"uint8 90 at 0.02 about 128", TensorType::UINT8, 90, Quant::per_tensor(0.02f, 128), -0.76, 127, 131},
      {"float 1.5", TensorType::FLOAT32, 0, std::nullopt, 1.5, 0, 0},
      {"int8 by QUANTIZE of -0.75 onto 0.0075 about 3", TensorType::INT8, 0, Quant::per_tensor(0.0075f, 3), -0.75,
       -1, -4, true},
  };
  enum class Dims { constant, shape_of_x, empty };
  const std::vector<std::pair<Dims, const char*>> dims_forms = {
      {Dims::constant, "constant dimensions"}, {Dims::shape_of_x, "dimensions by SHAPE"}, {Dims::empty, "empty dimensions"}};
  const float x_scale = 0.0117647f, y_scale = 0.008f;
  const std::vector<std::int32_t> x_steps = {85, -70, -90, 54, -55, -27};  // from x's zero point
  for (const Filled& v : values) {
    const bool quantised = v.grid.has_value();
    for (const auto& [dims_form, dims_what] : dims_forms) {
      for (const bool mul : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", v.what, dims_what, mul ? "read by a MUL" : "delivered"));
        TFLiteModelBuilder b;
        const std::optional<Quant> x_grid =
            quantised ? std::optional(Quant::per_tensor(x_scale, v.x_zero)) : std::nullopt;
        const int x = b.input("x", v.type, {2, 3}, x_grid);
        int dims = 0;
        if (dims_form == Dims::constant) {
          dims = b.constant<std::int32_t>("dims", {2}, {2, 3});
        } else if (dims_form == Dims::shape_of_x) {
          dims = b.tensor("dims", TensorType::INT32, {2});
          b.op(BuiltinOperator::SHAPE, {x}, {dims});
        } else {
          dims = b.constant_bytes("dims", TensorType::INT32, {0}, {});
        }
        std::vector<std::uint8_t> bytes{v.byte};
        if (!quantised) {
          const float f = static_cast<float>(v.real);
          bytes.assign(sizeof f, 0);
          std::memcpy(bytes.data(), &f, sizeof f);
        }
        int value = 0;
        if (v.by_quantize) {
          value = b.tensor("value", v.type, {}, v.grid);
          b.op(BuiltinOperator::QUANTIZE, {b.constant<float>("c", {}, {static_cast<float>(v.real)})}, {value});
        } else {
          value = b.constant_bytes("value", v.type, {}, bytes, v.grid);
        }
        const std::vector<std::int32_t> filled_shape =
            dims_form == Dims::empty ? std::vector<std::int32_t>{} : std::vector<std::int32_t>{2, 3};
        const int filled = b.tensor("filled", v.type, filled_shape, v.grid);
        b.op(BuiltinOperator::FILL, {dims, value}, {filled});
        const std::optional<Quant> y_grid =
            quantised ? std::optional(Quant::per_tensor(y_scale, v.y_zero)) : std::nullopt;
        if (mul) {
          const int y = b.tensor("y", v.type, {2, 3}, y_grid);
          b.op(BuiltinOperator::MUL, {filled, x}, {y}, ts::MulOptionsT());
          b.output(y);
        } else {
          b.output(filled);
        }
        const ConvertedModel m = converted(b);
        ASSERT_TRUE(m.converted) << m.error;
        QnfEvaluator e(m.file);
        // Stored integers on a quantised input, real values on a float one.
        std::vector<double> x_real;
        std::vector<std::int32_t> x_stored;
        for (const std::int32_t k : x_steps) {
          x_real.push_back(quantised ? x_scale * k : k / 64.0);
          x_stored.push_back(static_cast<std::int32_t>(v.x_zero) + k);
        }
        const NdArray feed = quantised ? NdArray::from_vector(x_stored, Shape{2, 3}) : doubles(x_real, {2, 3});
        const auto out = e.run({{"x", feed}});
        if (mul) {
          std::vector<double> want;
          for (const double r : x_real) want.push_back(r * v.real);
          const EvalValue& y = out.at("y");
          EXPECT_EQ(compare_arrays("y", y.real, doubles(want, {2, 3}), {quantised ? 1.01 * y_scale : 1e-6, 0}), "");
          EXPECT_EQ(y.grid.has_value(), quantised);
          continue;
        }
        const EvalValue& f = out.at("filled");
        const std::size_t count = dims_form == Dims::empty ? 1 : 6;
        EXPECT_EQ(f.real.size(), static_cast<std::int64_t>(count));
        EXPECT_EQ(f.real.to_doubles(), std::vector<double>(count, f.real.to_doubles().at(0)));
        EXPECT_NEAR(f.real.to_doubles().at(0), v.real, 1e-6);
        EXPECT_EQ(f.grid.has_value(), quantised);
        if (!quantised || !f.grid) continue;
        EXPECT_EQ(f.grid->type, v.type == TensorType::INT8 ? "int8" : "uint8");
        EXPECT_FLOAT_EQ(static_cast<float>(f.grid->scale.at(0)), v.grid->scale->at(0));
        EXPECT_EQ(f.grid->zero, v.grid->zero_point);
      }
    }
  }
}


// ---- filters computed from constants alone ---------------------------------------------------

// y[oy, ox, o] = sum over ky, kx, i of x[oy + ky, ox + kx, i] · w[o, ky, kx, i]: a VALID
// convolution of stride 1 of x [1, H, W, I] by w [O, KH, KW, I]; of a depthwise filter
// [1, KH, KW, C], y[oy, ox, c] = sum over ky, kx of x[oy + ky, ox + kx, c] · w[0, ky, kx, c].
NdArray valid_conv(const NdArray& x, const NdArray& w, bool depthwise) {
  const std::int64_t h = x.shape()[1], wd = x.shape()[2], in = x.shape()[3];
  const std::int64_t kh = w.shape()[1], kw = w.shape()[2];
  const std::int64_t out = depthwise ? w.shape()[3] : w.shape()[0];
  const std::int64_t oh = h - kh + 1, ow = wd - kw + 1;
  std::vector<double> y;
  for (std::int64_t oy = 0; oy < oh; ++oy) {
    for (std::int64_t ox = 0; ox < ow; ++ox) {
      for (std::int64_t o = 0; o < out; ++o) {
        double sum = 0;
        for (std::int64_t ky = 0; ky < kh; ++ky) {
          for (std::int64_t kx = 0; kx < kw; ++kx) {
            const auto at = [&](std::int64_t c) { return ((oy + ky) * wd + ox + kx) * in + c; };
            if (depthwise) {
              sum += x.get_double(at(o)) * w.get_double((ky * kw + kx) * out + o);
              continue;
            }
            for (std::int64_t i = 0; i < in; ++i) {
              sum += x.get_double(at(i)) * w.get_double(((o * kh + ky) * kw + kx) * in + i);
            }
          }
        }
        y.push_back(sum);
      }
    }
  }
  return doubles(y, {1, oh, ow, out});
}

// A conv, depthwise or transposed conv filter that the model computes from constants alone is
// computed when the model converts, as each operator defines it, and the layer computes with
// it: float filters, and int8 ones of a quantised conv (the filter stored on its grid, 1/64).
TEST(TFLiteNumeric, AFilterComputedFromConstantsAloneConverts) {
  enum class Conv { plain, depthwise, transposed };
  struct Case {
    const char* what;
    // The constants and the operator that compute the filter, of type `filter_type` and shape
    // `shape` (on the grid `grid` where it is quantised); returns the filter tensor.
    std::function<int(TFLiteModelBuilder&, TensorType filter_type, const std::vector<std::int32_t>& shape,
                      const std::optional<Quant>& grid)>
        filter;
    std::vector<std::int32_t> shape;  // [O, KH, KW, I], or [1, KH, KW, C] for a depthwise filter
    std::vector<double> want;         // the filter's real values
    Conv conv = Conv::plain;
    bool int8 = false;
  };
  // One operator of `inputs` (constants the lambda adds), with its options table (none for
  // nullptr).
  const auto one_op = [](BuiltinOperator code, auto add_inputs, auto options) {
    return [code, add_inputs, options](TFLiteModelBuilder& b, TensorType type, const std::vector<std::int32_t>& shape,
                                       const std::optional<Quant>& grid) {
      const std::vector<std::int32_t> inputs = add_inputs(b);
      const int f = b.tensor("w", type, shape, grid);
      if constexpr (std::is_same_v<decltype(options), std::nullptr_t>) {
        b.op(code, inputs, {f});
      } else {
        b.op(code, inputs, {f}, options);
      }
      return f;
    };
  };
  const auto floats = [](const char* name, std::vector<std::int32_t> shape, std::vector<float> v) {
    return [=](TFLiteModelBuilder& b) { return b.constant<float>(name, shape, v); };
  };
  const auto ints = [](const char* name, std::vector<std::int32_t> shape, std::vector<std::int32_t> v) {
    return [=](TFLiteModelBuilder& b) { return b.constant<std::int32_t>(name, shape, v); };
  };
  const auto on_64ths = [](const char* name, std::vector<std::int32_t> shape, std::vector<std::int8_t> v,
                           float scale = 1.0f / 64) {
    return [=](TFLiteModelBuilder& b) { return b.constant<std::int8_t>(name, shape, v, Quant::per_tensor(scale, 0)); };
  };
  const auto of = [](auto... makers) {
    return [=](TFLiteModelBuilder& b) { return std::vector<std::int32_t>{makers(b)...}; };
  };
  const std::vector<float> k8 = {0.5f, -1, 2, -0.25f, 1.5f, 0.75f, -2, 0};  // [2, 2, 1, 2] or [2, 1, 2, 2]
  ts::Pool2DOptionsT pool;
  pool.filter_height = pool.filter_width = 2;
  pool.stride_h = pool.stride_w = 1;
  pool.padding = ts::Padding::VALID;
  ts::ResizeBilinearOptionsT half_pixel;
  half_pixel.half_pixel_centers = true;
  ts::ReducerOptionsT keep;
  keep.keep_dims = true;
  ts::LeakyReluOptionsT leaky;
  leaky.alpha = 0.25f;
  const std::vector<Case> cases = {
      {"PAD of a float constant (the finding's form)",
       one_op(BuiltinOperator::PAD, of(floats("k", {2, 1, 1, 1}, {0.5f, -1}), ints("p", {4, 2}, {0, 0, 0, 1, 0, 0, 1, 0})),
              ts::PadOptionsT()),
       {2, 2, 1, 2},
       {0, 0.5, 0, 0, 0, -1, 0, 0}},
      {"PADV2 filling with 0.25",
       one_op(BuiltinOperator::PADV2,
              of(floats("k", {2, 1, 1, 1}, {0.5f, -1}), ints("p", {4, 2}, {0, 0, 0, 0, 0, 0, 0, 1}), floats("v", {}, {0.25f})),
              ts::PadV2OptionsT()),
       {2, 1, 1, 2},
       {0.5, 0.25, -1, 0.25}},
      {"NEG", one_op(BuiltinOperator::NEG, of(floats("k", {2, 1, 1, 2}, {0.5f, -1, 2, -0.25f})), ts::NegOptionsT()),
       {2, 1, 1, 2}, {-0.5, 1, -2, 0.25}},
      {"RELU", one_op(BuiltinOperator::RELU, of(floats("k", {2, 1, 1, 2}, {0.5f, -1, 2, -0.25f})), nullptr),
       {2, 1, 1, 2}, {0.5, 0, 2, 0}},
      {"RELU6", one_op(BuiltinOperator::RELU6, of(floats("k", {2, 1, 1, 2}, {7, -1, 2, 6.5f})), nullptr),
       {2, 1, 1, 2}, {6, 0, 2, 6}},
      {"LEAKY_RELU of slope 0.25",
       one_op(BuiltinOperator::LEAKY_RELU, of(floats("k", {2, 1, 1, 2}, {0.5f, -1, 2, -0.25f})), leaky),
       {2, 1, 1, 2}, {0.5, -0.25, 2, -0.0625}},
      {"HARD_SWISH", one_op(BuiltinOperator::HARD_SWISH, of(floats("k", {2, 1, 1, 2}, {1, -1, 3, -4})), ts::HardSwishOptionsT()),
       {2, 1, 1, 2}, {2.0 / 3, -1.0 / 3, 3, 0}},
      {"MEAN over the height, keeping it",
       one_op(BuiltinOperator::MEAN, of(floats("k", {2, 2, 1, 2}, k8), ints("axes", {1}, {1})), keep),
       {2, 1, 1, 2}, {1.25, -0.625, -0.25, 0.375}},
      {"MAX_POOL_2D 2x2", one_op(BuiltinOperator::MAX_POOL_2D, of(floats("k", {1, 2, 2, 2}, k8)), pool),
       {1, 1, 1, 2}, {2, 0.75}},
      {"AVERAGE_POOL_2D 2x2", one_op(BuiltinOperator::AVERAGE_POOL_2D, of(floats("k", {1, 2, 2, 2}, k8)), pool),
       {1, 1, 1, 2}, {0.5, -0.125}},
      {"RESIZE_BILINEAR with half-pixel centres to 1x1 (the mean of 2x2)",
       one_op(BuiltinOperator::RESIZE_BILINEAR, of(floats("k", {1, 2, 2, 2}, k8), ints("size", {2}, {1, 1})), half_pixel),
       {1, 1, 1, 2}, {0.5, -0.125}},
      {"RESIZE_NEAREST_NEIGHBOR of 1x1 to 2x2",
       one_op(BuiltinOperator::RESIZE_NEAREST_NEIGHBOR, of(floats("k", {2, 1, 1, 2}, {0.5f, -1, 2, -0.25f}), ints("size", {2}, {2, 2})),
              ts::ResizeNearestNeighborOptionsT()),
       {2, 2, 2, 2}, {0.5, -1, 0.5, -1, 0.5, -1, 0.5, -1, 2, -0.25, 2, -0.25, 2, -0.25, 2, -0.25}},
      {"NEG into a depthwise filter",
       one_op(BuiltinOperator::NEG, of(floats("k", {1, 1, 1, 2}, {0.5f, -1})), ts::NegOptionsT()),
       {1, 1, 1, 2}, {-0.5, 1}, Conv::depthwise},
      {"PAD into a transposed conv filter",
       one_op(BuiltinOperator::PAD, of(floats("k", {2, 1, 1, 1}, {0.5f, -1}), ints("p", {4, 2}, {0, 0, 0, 0, 0, 0, 1, 0})),
              ts::PadOptionsT()),
       {2, 1, 1, 2}, {0, 0.5, 0, -1}, Conv::transposed},
      {"QUANTIZE of a float constant onto the filter's grid",
       one_op(BuiltinOperator::QUANTIZE, of(floats("k", {2, 1, 1, 2}, {0.5f, -0.25f, 1, 0.125f})), ts::QuantizeOptionsT()),
       {2, 1, 1, 2}, {0.5, -0.25, 1, 0.125}, Conv::plain, true},
      {"int8 CONCATENATION of constants on the filter's grid (the finding's form)",
       one_op(BuiltinOperator::CONCATENATION, of(on_64ths("k1", {1, 1, 1, 2}, {32, -16}), on_64ths("k2", {1, 1, 1, 2}, {64, 8})),
              ts::ConcatenationOptionsT()),
       {2, 1, 1, 2}, {0.5, -0.25, 1, 0.125}, Conv::plain, true},
      {"int8 CONCATENATION of a constant on another grid, requantised onto the filter's",
       one_op(BuiltinOperator::CONCATENATION,
              of(on_64ths("k1", {1, 1, 1, 2}, {32, -16}), on_64ths("k2", {1, 1, 1, 2}, {32, 4}, 1.0f / 32)),
              ts::ConcatenationOptionsT()),
       {2, 1, 1, 2}, {0.5, -0.25, 1, 0.125}, Conv::plain, true},
      {"int8 PAD",
       one_op(BuiltinOperator::PAD, of(on_64ths("k", {2, 1, 1, 1}, {32, -64}), ints("p", {4, 2}, {0, 0, 0, 0, 0, 0, 0, 1})),
              ts::PadOptionsT()),
       {2, 1, 1, 2}, {0.5, 0, -1, 0}, Conv::plain, true},
      {"int8 NEG", one_op(BuiltinOperator::NEG, of(on_64ths("k", {2, 1, 1, 2}, {32, -16, 64, 8})), ts::NegOptionsT()),
       {2, 1, 1, 2}, {-0.5, 0.25, -1, -0.125}, Conv::plain, true},
      {"int8 RELU", one_op(BuiltinOperator::RELU, of(on_64ths("k", {2, 1, 1, 2}, {32, -16, 64, -8})), nullptr),
       {2, 1, 1, 2}, {0.5, 0, 1, 0}, Conv::plain, true},
      {"int8 MEAN over the height, keeping it",
       one_op(BuiltinOperator::MEAN, of(on_64ths("k", {2, 2, 1, 2}, {32, -16, 64, 8, -32, 0, 16, 8}), ints("axes", {1}, {1})), keep),
       {2, 1, 1, 2}, {0.75, -0.0625, -0.125, 0.0625}, Conv::plain, true},
      {"int8 MAX_POOL_2D 2x2",
       one_op(BuiltinOperator::MAX_POOL_2D, of(on_64ths("k", {1, 2, 2, 2}, {32, -16, 64, 8, -32, 0, 16, 8})), pool),
       {1, 1, 1, 2}, {1, 0.125}, Conv::plain, true},
      {"int8 FILL of a QUANTIZE of a float constant",
       [](TFLiteModelBuilder& b, TensorType type, const std::vector<std::int32_t>& shape, const std::optional<Quant>& grid) {
         const int v = b.tensor("v", type, {}, grid);
         b.op(BuiltinOperator::QUANTIZE, {b.constant<float>("c", {}, {-0.375f})}, {v});
         const int f = b.tensor("w", type, shape, grid);
         b.op(BuiltinOperator::FILL, {b.constant<std::int32_t>("dims", {4}, {2, 1, 1, 2}), v}, {f});
         return f;
       },
       {2, 1, 1, 2}, {-0.375, -0.375, -0.375, -0.375}, Conv::plain, true},
  };
  // x [1, 3, 3, I] on 1/32 (int8) or as it is (float); the result on 1/8 (int8).
  const float x_scale = 1.0f / 32, y_scale = 1.0f / 8, w_scale = 1.0f / 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int32_t in = c.shape[3], out = c.conv == Conv::depthwise ? c.shape[3] : c.shape[0];
    const std::int32_t oh = 4 - c.shape[1], ow = 4 - c.shape[2];
    const TensorType type = c.int8 ? TensorType::INT8 : TensorType::FLOAT32;
    const auto grid = [&](float scale) { return c.int8 ? std::optional(Quant::per_tensor(scale, 0)) : std::nullopt; };
    TFLiteModelBuilder b;
    const int x = b.input("x", type, {1, 3, 3, in}, grid(x_scale));
    const int w = c.filter(b, type, c.shape, grid(w_scale));
    const int y = b.tensor("y", type, {1, oh, ow, out}, grid(y_scale));
    if (c.conv == Conv::transposed) {
      ts::TransposeConvOptionsT o;
      o.padding = ts::Padding::VALID;
      o.stride_h = o.stride_w = 1;
      b.op(BuiltinOperator::TRANSPOSE_CONV, {b.constant<std::int32_t>("out_shape", {4}, {1, oh, ow, out}), w, x}, {y}, o);
    } else if (c.conv == Conv::depthwise) {
      ts::DepthwiseConv2DOptionsT o;
      o.padding = ts::Padding::VALID;
      o.stride_h = o.stride_w = o.depth_multiplier = 1;
      b.op(BuiltinOperator::DEPTHWISE_CONV_2D, {x, w, -1}, {y}, o);
    } else {
      ts::Conv2DOptionsT o;
      o.padding = ts::Padding::VALID;
      o.stride_h = o.stride_w = 1;
      b.op(BuiltinOperator::CONV_2D, {x, w, -1}, {y}, o);
    }
    b.output(y);
    const ConvertedModel m = converted(b);
    if (!m.converted) {
      ADD_FAILURE() << m.error;
      continue;
    }
    // Whole steps of x's grid, of both signs.
    std::vector<double> xv;
    for (std::int32_t i = 0; i < 9 * in; ++i) xv.push_back(((i * 7) % 11 - 5) * static_cast<double>(x_scale));
    const NdArray x_values = doubles(xv, {1, 3, 3, in});
    const NdArray want = valid_conv(x_values, doubles(c.want, Shape(c.shape.begin(), c.shape.end())),
                                    c.conv == Conv::depthwise);
    // An int8 result lies on its grid: within half a step of the real one.
    EXPECT_EQ(compare_arrays("y", run(m, x_values).at(0), want, {c.int8 ? 0.5001 * y_scale : 1e-6, 0}), "");
  }
}

}  // namespace
}  // namespace kestrova_qnf
