// NNEF models through qnf-convert: a model folder under both layouts, and its graph file
// alone (random weights), each giving a file that passes the QNF verifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/nnef_reader/importer_table.hpp"
#include "qnf_convert_cli.hpp"
#include "qnf_generated.h"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf {
namespace {

namespace qnfx = kestrova::qnfx;
using ::testing::HasSubstr;

// An input, a variable with its weight file, and an operation without importer, which the
// reader passes through.
constexpr const char* kGraph = R"(version 1.0;
graph net( input ) -> ( output )
{
  input = external(shape = [1, 3, 8, 8]);
  scale = variable(shape = [1, 3], label = 'layer/scale');
  output = tile(input, repeats = [1, 1, 1, 1]);
}
)";

using Variables = std::vector<std::pair<std::string, NdArray>>;

struct Conversion {
  int status;
  std::string printed, out, err;
  std::vector<std::uint8_t> file;
};

Conversion qnf_convert(std::vector<std::string> args) {
  args.insert(args.begin(), "qnf-convert");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  ConsoleCapture printed;
  LogCapture quiet_log;
  Conversion r{cli::run(static_cast<int>(argv.size()), argv.data(), out, err), printed.text(), out.str(), err.str(), {}};
  const std::string& output = args[3];
  std::ifstream in(output, std::ios::binary);
  r.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

std::map<std::string, int> verified_layer_types(const std::vector<std::uint8_t>& bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  EXPECT_TRUE(qnfx::VerifyModelBuffer(verifier));
  std::map<std::string, int> types;
  const qnfx::Model* m = qnfx::GetModel(bytes.data());
  for (const auto* layer : *m->Layers()) ++types[qnfx::EnumNameOp(layer->Type())];
  EXPECT_EQ(m->Outputs()->size(), 1u);
  return types;
}

TEST(NNEFEndToEnd, AModelFolderConvertsUnderBothLayouts) {
  testsupport::TempDir dir;
  const std::string model = dir / "net";
  testsupport::write_nnef_folder(model, kGraph,
                                 {{"layer/scale", NdArray::from_vector<float>({0.5f, 1.f, 2.f}, Shape{1, 3})}});
  for (const char* format : {"nhwc", "nchw"}) {
    SCOPED_TRACE(format);
    const std::string output = dir / (std::string(format) + ".qnf");
    const Conversion r = qnf_convert({model, "-o", output, "--nnef-format", format});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.printed, HasSubstr("Model imported successfully"));
    EXPECT_THAT(r.printed, ::testing::Not(HasSubstr("without weights")));
    const auto types = verified_layer_types(r.file);
    EXPECT_EQ(types.at("input"), 1);
    EXPECT_EQ(types.at("reshape"), 1);
  }
}

// Element-wise and shape operations around constants in the NNEF layout: an add of a
// per-channel constant and a multiplication by a whole [1, C, H, W] variable, whose values
// must reach the file in NHWC order.
constexpr const char* kElementwiseGraph = R"(version 1.0;
graph net( input ) -> ( output )
{
  input = external(shape = [1, 3, 2, 2]);
  bias = constant(shape = [1, 3, 1, 1], value = [1.0, 2.0, 3.0]);
  scale = variable(shape = [1, 3, 2, 2], label = 'scale');
  shifted = add(input, bias);
  scaled = mul(shifted, scale);
  active = relu(scaled);
  flat = reshape(active, shape = [1, -1]);
  output = softmax(flat);
}
)";

const qnfx::Layer* layer_named(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  for (const auto* layer : *qnfx::GetModel(bytes.data())->Layers()) {
    if (layer->Name()->str() == name) return layer;
  }
  ADD_FAILURE() << "no layer " << name;
  return nullptr;
}

TEST(NNEFEndToEnd, ConstantsReachTheFileInNhwcOrder) {
  testsupport::TempDir dir;
  const std::string model = dir / "net";
  // scale[0, c, h, w] = 4c + 2h + w
  std::vector<float> scale(12);
  for (int i = 0; i < 12; ++i) scale[static_cast<std::size_t>(i)] = static_cast<float>(i);
  testsupport::write_nnef_folder(model, kElementwiseGraph, {{"scale", NdArray::from_vector(scale, Shape{1, 3, 2, 2})}});
  for (const char* format : {"nhwc", "nchw"}) {
    SCOPED_TRACE(format);
    const std::string output = dir / (std::string(format) + ".qnf");
    const Conversion r = qnf_convert({model, "-o", output, "--nnef-format", format});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.printed, ::testing::Not(HasSubstr("unsupported")));
    const auto types = verified_layer_types(r.file);
    for (const char* type : {"add", "multiply", "relu", "reshape", "softmax"}) EXPECT_EQ(types.count(type), 1u) << type;

    const qnfx::Layer* bias = layer_named(r.file, "bias");
    ASSERT_TRUE(bias);
    EXPECT_EQ(std::vector<int>(bias->Shape()->begin(), bias->Shape()->end()), (std::vector<int>{1, 1, 1, 3}));
    const auto* bias_data = bias->Params()->Get(0)->DataF32();
    EXPECT_EQ(std::vector<float>(bias_data->begin(), bias_data->end()), (std::vector<float>{1, 2, 3}));

    const qnfx::Layer* scale_layer = layer_named(r.file, "scale");
    ASSERT_TRUE(scale_layer);
    EXPECT_EQ(std::vector<int>(scale_layer->Shape()->begin(), scale_layer->Shape()->end()), (std::vector<int>{1, 2, 2, 3}));
    const auto* scale_data = scale_layer->Params()->Get(0)->DataF32();
    // [0, h, w, c] holds the former [0, c, h, w].
    EXPECT_EQ(std::vector<float>(scale_data->begin(), scale_data->end()),
              (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));

    const qnfx::Layer* softmax = layer_named(r.file, "output");
    ASSERT_TRUE(softmax);
    EXPECT_EQ(std::vector<int>(softmax->Shape()->begin(), softmax->Shape()->end()), (std::vector<int>{1, 12}));
  }
}

// A small convnet, and a channels-last input brought to NCHW for a conv and back. Both need
// the conv, pooling and linear importers; until the reader has them the test is skipped.
constexpr const char* kConvNet = R"(version 1.0;
graph convnet( input ) -> ( output )
{
  input = external(shape = [1, 3, 32, 32]);
  filter = variable(shape = [8, 3, 3, 3], label = 'conv/filter');
  conv = conv(input, filter, padding = [(1, 1), (1, 1)]);
  bias = constant(shape = [1, 8, 1, 1], value = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]);
  biased = add(conv, bias);
  active = relu(biased);
  pool = max_pool(active, size = [1, 1, 2, 2], stride = [1, 1, 2, 2]);
  flat = reshape(pool, shape = [1, -1]);
  weights = variable(shape = [10, 2048], label = 'fc/weights');
  logits = linear(flat, weights);
  output = softmax(logits);
}
)";

constexpr const char* kChannelsLast = R"(version 1.0;
graph channels_last( input ) -> ( output )
{
  input = external(shape = [1, 8, 8, 3]);
  nchw = transpose(input, axes = [0, 3, 1, 2]);
  filter = variable(shape = [4, 3, 1, 1], label = 'filter');
  conv = conv(nchw, filter);
  output = transpose(conv, axes = [0, 2, 3, 1]);
}
)";

TEST(NNEFEndToEnd, AConvNetAndAChannelsLastConv) {
  const auto& importers = nnef_reader::importer_table();
  for (const char* needed : {"conv", "max_pool", "linear"}) {
    if (!importers.count(needed)) GTEST_SKIP() << "the reader has no importer of " << needed << " yet";
  }
  testsupport::TempDir dir;
  std::vector<float> fc(10 * 2048, 0.001f);
  const struct {
    const char* name;
    const char* graph;
    Variables variables;
  } models[] = {
      {"convnet", kConvNet,
       {{"conv/filter", NdArray::full(dtypes::float32, {8, 3, 3, 3}, 0.5)},
        {"fc/weights", NdArray::from_vector(fc, Shape{10, 2048})}}},
      {"channels_last", kChannelsLast, {{"filter", NdArray::full(dtypes::float32, {4, 3, 1, 1}, 0.25)}}},
  };
  for (const auto& m : models) {
    const std::string model = dir / m.name;
    testsupport::write_nnef_folder(model, m.graph, m.variables);
    for (const char* format : {"nhwc", "nchw"}) {
      SCOPED_TRACE(std::string(m.name) + " " + format);
      const std::string output = dir / (std::string(m.name) + format + ".qnf");
      const Conversion r = qnf_convert({model, "-o", output, "--nnef-format", format});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.printed, ::testing::Not(HasSubstr("unsupported")));
      verified_layer_types(r.file);
    }
  }
}

TEST(NNEFEndToEnd, TheGraphFileAloneConvertsWithMadeUpWeights) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "net", kGraph);  // no weight file needed
  const Conversion r = qnf_convert({dir / "net/graph.nnef", "-o", dir / "alone.qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.printed, HasSubstr("Importing without weights (specify a directory as input-model to "
                                   "import with weights)\n"));
  verified_layer_types(r.file);
}

TEST(NNEFEndToEnd, ABadModelEndsWithItsReasonAndNoFile) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "net", kGraph);  // the weight file is missing
  const Conversion r = qnf_convert({dir / "net", "-o", dir / "bad.qnf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to open " + (dir / "net") + ": No weight file for variable 'layer/scale'"));
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.qnf"));
}

}  // namespace
}  // namespace kestrova_qnf
