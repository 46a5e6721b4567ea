#pragma once
// Shared by the end-to-end tests that run qnf-convert on a model and read the file it
// writes: the conversion, the verified model, and its layers, parameters and data.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "qnf_convert_cli.hpp"
#include "qnf_generated.h"
#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/qnf_file_compare.hpp"

namespace kestrova_qnf::convert_test {

namespace qnfx = kestrova::qnfx;

// Writes a model's bytes to `path` and gives the path back.
inline std::string write_bytes(const std::string& path, const ModelBytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return path;
}

// convert_model, and the same model once with each pass key a user may skip left out of the
// pipeline and once with conv_mul4 run (testsupport::differences_with_each_pass_skipped,
// pass_variants): each of those files must
// compute this conversion's numbers, a test failure naming the key otherwise. For the
// numeric tests, whose expected values are computed by hand: skipping a pass never makes
// the file compute something else.
inline testsupport::ConvertedModel convert_each_pass_skipped(
    const std::string& model, const std::vector<std::string>& args = {},
    const std::function<void(testsupport::QnfEvaluator&)>& prepare = {}) {
  testsupport::ConvertedModel converted = testsupport::convert_model(model, args);
  EXPECT_EQ(testsupport::differences_with_each_pass_skipped(model, args, converted, prepare), "") << model;
  return converted;
}

struct Conversion {
  int status;
  std::string printed, out, err;
  std::vector<std::uint8_t> file;  // the output file's bytes (empty when none was written)
  std::string warnings;            // the warnings (print_warning: standard error)
};

// Runs qnf-convert with `args`, which start {model, "-o", output, ...}, and reads the output.
inline Conversion qnf_convert(std::vector<std::string> args) {
  args.insert(args.begin(), "qnf-convert");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  ConsoleCapture printed;
  LogCapture quiet_log;
  Conversion r{cli::run(static_cast<int>(argv.size()), argv.data(), out, err), printed.text(), out.str(), err.str(), {},
               printed.warnings_text()};
  std::ifstream in(args.at(3), std::ios::binary);
  r.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

// The model of a file that passes the QNF verifier and bears its identifier; nullptr (and a
// test failure) otherwise.
inline const qnfx::Model* verified_model(const std::vector<std::uint8_t>& bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!qnfx::VerifyModelBuffer(verifier) || !qnfx::ModelBufferHasIdentifier(bytes.data())) {
    ADD_FAILURE() << "the file does not pass the QNF verifier";
    return nullptr;
  }
  return qnfx::GetModel(bytes.data());
}

// Layer type -> count.
inline std::map<std::string, int> layer_counts(const qnfx::Model& m) {
  std::map<std::string, int> types;
  for (const auto* layer : *m.Layers()) ++types[qnfx::EnumNameOp(layer->Type())];
  return types;
}

// "type name" of every layer, in file order.
inline std::vector<std::string> layer_list(const qnfx::Model& m) {
  std::vector<std::string> out;
  for (const auto* layer : *m.Layers()) out.push_back(std::string(qnfx::EnumNameOp(layer->Type())) + " " + layer->Name()->str());
  return out;
}

// The layer of that name, or nullptr.
inline const qnfx::Layer* layer_named(const qnfx::Model& m, const std::string& name) {
  for (const auto* layer : *m.Layers()) {
    if (layer->Name()->str() == name) return layer;
  }
  return nullptr;
}

// The names of a layer's operand layers, in order.
inline std::vector<std::string> input_names(const qnfx::Model& m, const qnfx::Layer& layer) {
  std::vector<std::string> out;
  if (layer.Inputs() == nullptr) return out;
  for (const auto i : *layer.Inputs()) out.push_back(m.Layers()->Get(i)->Name()->str());
  return out;
}

// The parameter of that name, or nullptr.
inline const qnfx::Tensor* param_named(const qnfx::Layer& layer, const std::string& name) {
  if (layer.Params() == nullptr) return nullptr;
  for (const auto* t : *layer.Params()) {
    if (t->Name() != nullptr && t->Name()->str() == name) return t;
  }
  return nullptr;
}

// The values of a parameter that the writer carries in its Shape (window lists, pad amounts,
// axes, target shapes); empty for a missing parameter.
inline std::vector<std::int64_t> param_values(const qnfx::Layer& layer, const std::string& name) {
  std::vector<std::int64_t> out;
  const qnfx::Tensor* t = param_named(layer, name);
  if (t != nullptr && t->Shape() != nullptr) out.assign(t->Shape()->begin(), t->Shape()->end());
  return out;
}

// The float32 data of a constant layer: its one data parameter's DataF32, or its DataRaw
// read as little-endian float32 when the layer's Datatype is F32. Empty when it has neither.
inline std::vector<float> float_data(const qnfx::Layer& layer) {
  std::vector<float> out;
  if (layer.Params() == nullptr) return out;
  for (const auto* t : *layer.Params()) {
    if (t->DataF32() != nullptr) return {t->DataF32()->begin(), t->DataF32()->end()};
    if (t->DataRaw() != nullptr && layer.Datatype() == qnfx::Datatype::F32 && t->DataRaw()->size() % 4 == 0) {
      out.resize(t->DataRaw()->size() / 4);
      std::memcpy(out.data(), t->DataRaw()->data(), t->DataRaw()->size());
      return out;
    }
  }
  return out;
}

// The two orders of one model's nodes give one file: the same layers (taken by name: layers
// that read one value may come in the model's order), each reading the same operands on the
// same grid, with the same shape and parameters (testsupport::qnf_differences).
inline void expect_one_file(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second) {
  EXPECT_EQ(testsupport::qnf_differences(first, second, testsupport::LayerOrder::any), "")
      << "the two orders give different files";
}

// A 1x1 convolution of x [1, C, H, W] (NCHW) by w [C, C] (row-major [output][input]; `transposed`:
// [input][output], a ConvTranspose's weight) and the bias (empty: none), taking every `stride`-th
// row and column: the model's values of the small convolutions the tests build.
inline NdArray pointwise_conv(const NdArray& x, const std::vector<float>& w, const std::vector<float>& bias,
                              bool transposed, std::int64_t stride) {
  const std::int64_t c = x.shape()[1], h = x.shape()[2], wd = x.shape()[3];
  const std::int64_t oh = (h - 1) / stride + 1, ow = (wd - 1) / stride + 1;
  std::vector<double> y;
  for (std::int64_t o = 0; o < c; ++o) {
    for (std::int64_t i = 0; i < oh; ++i) {
      for (std::int64_t j = 0; j < ow; ++j) {
        double sum = bias.empty() ? 0.0 : static_cast<double>(bias[static_cast<std::size_t>(o)]);
        for (std::int64_t k = 0; k < c; ++k) {
          const float weight = w[static_cast<std::size_t>(transposed ? k * c + o : o * c + k)];
          sum += static_cast<double>(weight) * x.get_double(((k * h) + i * stride) * wd + j * stride);
        }
        y.push_back(sum);
      }
    }
  }
  return NdArray::from_vector(y, Shape{1, c, oh, ow});
}

}  // namespace kestrova_qnf::convert_test
