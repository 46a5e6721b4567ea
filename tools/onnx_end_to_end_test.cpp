// An NCHW float ONNX model through qnf-convert: the file passes the QNF verifier, keeps no
// transpose between its layers, and its convolution filter is the model's, laid out for
// NHWC, checked by value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "qnf_convert_cli.hpp"
#include "qnf_generated.h"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf {
namespace {

namespace qnfx = kestrova::qnfx;
namespace ts = testsupport;
using TP = onnx::TensorProto;

// Builds a small NCHW classifier in memory, runs the converter on it inside this process and reads
// the written file back to check its layers, shapes and filter values. Everything a run leaves
// behind travels in one Conversion. The checks go from exit status to verifier to flatbuffer
// accessors, and that order matters, because the accessors follow offsets stored in the file
// without checking them. The same weights and gammas feed both the model and the expected filter,
// so the two sides change together.
struct Conversion {
  int status;
  std::string printed, err;
  std::vector<std::uint8_t> file;
};

Conversion qnf_convert(const ModelBytes& model, ts::TempDir& dir) {
  const std::string path = dir / "model.onnx";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the converter opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(model->data()), static_cast<std::streamsize>(model->size()));
  const std::string output = dir / "model.qnf";
  const std::vector<std::string> args = {"qnf-convert", path, "-o", output};
  // These pointers refer to the strings in args, so args must be complete before this loop and
  // stay unchanged until the run ends.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  ConsoleCapture printed;
  LogCapture quiet_log;
  // Braced initialisers are evaluated from left to right, so the run has finished before the
  // captured text and err are read.
  Conversion r{cli::run(static_cast<int>(argv.size()), argv.data(), out, err), printed.text(), err.str(), {}};
  // If no file was written, the stream fails to open and the vector stays empty instead of an
  // exception being thrown.
  std::ifstream in(output, std::ios::binary);
  r.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

std::vector<float> floats(const qnfx::Tensor* t) {
  // Values may sit in the typed vector or as raw bytes. A tensor with neither gives an empty list,
  // which the caller's size check catches.
  if (t->DataF32() != nullptr) return {t->DataF32()->begin(), t->DataF32()->end()};
  std::vector<float> out;
  if (t->DataRaw() != nullptr) {
    out.resize(t->DataRaw()->size() / sizeof(float));
    std::memcpy(out.data(), t->DataRaw()->data(), out.size() * sizeof(float));
  }
  return out;
}

// Conv (with pads), BatchNormalization, Relu, MaxPool, GlobalAveragePool, Flatten, Gemm,
// Softmax over a [1, 3, 8, 8] input. The normalisation multiplies output channel o by
// gamma[o] exactly (its variance plus epsilon is 1).
constexpr std::int64_t kOut = 4, kIn = 3, kK = 3;
const std::vector<float> kGamma = {0.5f, 1.0f, 1.5f, 2.0f};

std::vector<float> conv_weights() {
  std::vector<float> w(static_cast<std::size_t>(kOut * kIn * kK * kK));
  // The values run from -8 to 8 and repeat every 17 elements, a period that shares no factor with
  // the extents 4 and 3. As whole numbers they give exact float32 products with the gammas, so the
  // test can compare for equality.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 17) - 8.0f;
  return w;
}

ModelBytes classifier() {
  ts::ONNXModelBuilder b;
  b.input("image", TP::FLOAT, {1, kIn, 8, 8});
  b.initializer(ts::tensor<float>("conv_w", {kOut, kIn, kK, kK}, conv_weights()));
  b.initializer(ts::tensor<float>("conv_b", {kOut}, {0.5f, -0.5f, 1.0f, 0.0f}));
  b.initializer(ts::tensor<float>("bn_scale", {kOut}, kGamma));
  b.initializer(ts::tensor<float>("bn_bias", {kOut}, {0.0f, 1.0f, -1.0f, 0.5f}));
  b.initializer(ts::tensor<float>("bn_mean", {kOut}, {0.0f, 0.25f, -0.5f, 1.0f}));
  b.initializer(ts::tensor<float>("bn_var", {kOut}, {0.75f, 0.75f, 0.75f, 0.75f}));
  std::vector<float> fc(3 * kOut);
  for (std::size_t i = 0; i < fc.size(); ++i) fc[i] = static_cast<float>(i) * 0.25f - 1.0f;
  b.initializer(ts::tensor<float>("fc_w", {3, kOut}, fc));
  b.initializer(ts::tensor<float>("fc_b", {3}, {0.1f, 0.2f, 0.3f}));
  // A 3x3 kernel with one pad on each side keeps the image size: 8 + 2 - 3 + 1 = 8.
  b.node("Conv", {"image", "conv_w", "conv_b"}, {"conv"},
         {ts::attribute("pads", std::vector<std::int64_t>{1, 1, 1, 1}),
          ts::attribute("kernel_shape", std::vector<std::int64_t>{kK, kK})});
  b.node("BatchNormalization", {"conv", "bn_scale", "bn_bias", "bn_mean", "bn_var"}, {"bn"},
         {ts::attribute("epsilon", 0.25f)});
  b.node("Relu", {"bn"}, {"relu"});
  b.node("MaxPool", {"relu"}, {"pool"},
         {ts::attribute("kernel_shape", std::vector<std::int64_t>{2, 2}),
          ts::attribute("strides", std::vector<std::int64_t>{2, 2})});
  b.node("GlobalAveragePool", {"pool"}, {"gap"});
  b.node("Flatten", {"gap"}, {"flat"});
  // fc_w is stored as [3, 4], so transB is needed to multiply the [1, 4] features into [1, 3].
  b.node("Gemm", {"flat", "fc_w", "fc_b"}, {"fc"}, {ts::attribute("transB", std::int64_t{1})});
  b.node("Softmax", {"fc"}, {"prob"});
  b.output("prob");
  return b.finish();
}

TEST(ONNXEndToEnd, AnNchwClassifierConvertsWithItsFiltersLaidOutForNhwc) {
  ts::TempDir dir;
  const Conversion r = qnf_convert(classifier(), dir);
  ASSERT_EQ(r.status, 0) << r.err << r.printed;
  flatbuffers::Verifier verifier(r.file.data(), r.file.size());
  ASSERT_TRUE(qnfx::VerifyModelBuffer(verifier));
  const qnfx::Model* m = qnfx::GetModel(r.file.data());

  std::map<std::string, int> types;
  const qnfx::Layer* conv = nullptr;
  for (const auto* layer : *m->Layers()) {
    ++types[qnfx::EnumNameOp(layer->Type())];
    if (layer->Type() == qnfx::Op::conv2d) conv = layer;
  }
  EXPECT_EQ(types.count("shuffle"), 0u) << testing::PrintToString(types);
  EXPECT_EQ(types.count("none"), 0u) << testing::PrintToString(types);
  // Counting a key in a map tells whether the op occurs, so several pool2d layers would also give
  // 1.
  for (const char* expected : {"input", "conv2d", "pool2d", "softmax"}) {
    EXPECT_EQ(types.count(expected), 1u) << expected << " in " << testing::PrintToString(types);
  }
  ASSERT_NE(conv, nullptr);
  const auto* image = m->Layers()->Get(m->Inputs()->Get(0));
  EXPECT_EQ(std::vector<int>(image->Shape()->begin(), image->Shape()->end()), (std::vector<int>{1, 8, 8, kIn}));
  EXPECT_EQ(std::vector<int>(conv->Shape()->begin(), conv->Shape()->end()), (std::vector<int>{1, 8, 8, kOut}));

  // The filter: the ONNX weights [out, in, kh, kw] times the normalisation's gamma per
  // output channel, laid out [kh, kw, in, out].
  const auto* filter = m->Layers()->Get(conv->Inputs()->Get(1));
  ASSERT_EQ(filter->Type(), qnfx::Op::constant);
  const std::vector<float> stored = floats(filter->Params()->Get(0));
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kOut * kIn * kK * kK));
  const std::vector<float> w = conv_weights();
  for (std::int64_t o = 0; o < kOut; ++o) {
    for (std::int64_t i = 0; i < kIn; ++i) {
      for (std::int64_t h = 0; h < kK; ++h) {
        for (std::int64_t x = 0; x < kK; ++x) {
          // For o=2, i=2, h=0, x=1 the model index is 73, whose weight is 73 % 17 - 8 = -3. The
          // file index is 22, and the value there must be -3 * 1.5 = -4.5.
          const float onnx = w[static_cast<std::size_t>(((o * kIn + i) * kK + h) * kK + x)];
          const float written = stored[static_cast<std::size_t>(((h * kK + x) * kIn + i) * kOut + o)];
          ASSERT_EQ(written, onnx * kGamma[static_cast<std::size_t>(o)]) << o << i << h << x;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf
