// NNEF models through qnf-convert: a model folder under both layouts (its variable's data
// followed into the file), and its graph file alone (random weights), each giving a file
// that passes the QNF verifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "convert_test_support.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf {
namespace {

using ::testing::HasSubstr;

// An input, a variable with its weight file, and operations without importer, which the
// reader passes through: the second output is the variable's data.
constexpr const char* kGraph = R"(version 1.0;
graph net( input ) -> ( output, scaled )
{
  input = external(shape = [1, 3, 8, 8]);
  scale = variable(shape = [1, 3], label = 'layer/scale');
  output = tile(input, repeats = [1, 1, 1, 1]);
  scaled = tile(scale, repeats = [1, 1]);
}
)";

using namespace convert_test;

using Variables = std::vector<std::pair<std::string, NdArray>>;

std::map<std::string, int> verified_layer_types(const std::vector<std::uint8_t>& bytes, std::size_t outputs = 1) {
  const qnfx::Model* m = verified_model(bytes);
  if (m == nullptr) return {};
  EXPECT_EQ(m->Outputs()->size(), outputs);
  return layer_counts(*m);
}

// The variable's values come from its .dat file and reach the file as the data of the
// constant that the second output passes through, in either layout.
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
    const qnfx::Model* m = verified_model(r.file);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(layer_list(*m), (std::vector<std::string>{"input input", "constant scaled", "reshape output"}));
    std::vector<std::string> outputs;
    for (const auto i : *m->Outputs()) outputs.push_back(m->Layers()->Get(i)->Name()->str());
    EXPECT_EQ(outputs, (std::vector<std::string>{"output", "scaled"}));
    EXPECT_EQ(float_data(*layer_named(*m, "scaled")), (std::vector<float>{0.5f, 1.f, 2.f}));
    // An NCHW model's input becomes an NHWC one.
    const auto* input_shape = layer_named(*m, "input")->Shape();
    ASSERT_NE(input_shape, nullptr);
    EXPECT_EQ(std::vector<int>(input_shape->begin(), input_shape->end()),
              (std::string(format) == "nhwc" ? std::vector<int>{1, 3, 8, 8} : std::vector<int>{1, 8, 8, 3}));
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

    const qnfx::Layer* bias = layer_named(*verified_model(r.file), "bias");
    ASSERT_TRUE(bias);
    EXPECT_EQ(std::vector<int>(bias->Shape()->begin(), bias->Shape()->end()), (std::vector<int>{1, 1, 1, 3}));
    const auto* bias_data = bias->Params()->Get(0)->DataF32();
    EXPECT_EQ(std::vector<float>(bias_data->begin(), bias_data->end()), (std::vector<float>{1, 2, 3}));

    const qnfx::Layer* scale_layer = layer_named(*verified_model(r.file), "scale");
    ASSERT_TRUE(scale_layer);
    EXPECT_EQ(std::vector<int>(scale_layer->Shape()->begin(), scale_layer->Shape()->end()), (std::vector<int>{1, 2, 2, 3}));
    const auto* scale_data = scale_layer->Params()->Get(0)->DataF32();
    // [0, h, w, c] holds the former [0, c, h, w].
    EXPECT_EQ(std::vector<float>(scale_data->begin(), scale_data->end()),
              (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));

    const qnfx::Layer* softmax = layer_named(*verified_model(r.file), "output");
    ASSERT_TRUE(softmax);
    EXPECT_EQ(std::vector<int>(softmax->Shape()->begin(), softmax->Shape()->end()), (std::vector<int>{1, 12}));
  }
}

// A small convnet, and a channels-last input brought to NCHW for a conv and back. Both need
// the conv, pooling and linear importers.
constexpr const char* kConvNetWithAdd = R"(version 1.0;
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
  testsupport::TempDir dir;
  std::vector<float> fc(10 * 2048, 0.001f);
  const struct {
    const char* name;
    const char* graph;
    const char* layout;  // the --nnef-format that describes the model's input
    Variables variables;
  } models[] = {
      {"convnet", kConvNetWithAdd, "nchw",
       {{"conv/filter", NdArray::full(dtypes::float32, {8, 3, 3, 3}, 0.5)},
        {"fc/weights", NdArray::from_vector(fc, Shape{10, 2048})}}},
      {"channels_last", kChannelsLast, "nhwc", {{"filter", NdArray::full(dtypes::float32, {4, 3, 1, 1}, 0.25)}}},
  };
  for (const auto& m : models) {
    const std::string model = dir / m.name;
    testsupport::write_nnef_folder(model, m.graph, m.variables);
    for (const char* format : {"nhwc", "nchw"}) {
      SCOPED_TRACE(std::string(m.name) + " " + format);
      const std::string output = dir / (std::string(m.name) + format + ".qnf");
      const Conversion r = qnf_convert({model, "-o", output, "--nnef-format", format});
      if (std::string(format) != m.layout) {
        // Under the other layout the input's channels disagree with the conv's filter: the
        // model is refused rather than converted into one that computes something else.
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("grouped convolutions"));
        EXPECT_FALSE(std::filesystem::exists(output));
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.printed, ::testing::Not(HasSubstr("unsupported")));
      EXPECT_EQ(verified_layer_types(r.file).at("conv2d"), 1);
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
  EXPECT_EQ(verified_layer_types(r.file, 2).at("constant"), 1);
}

TEST(NNEFEndToEnd, ABadModelEndsWithItsReasonAndNoFile) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "net", kGraph);  // the weight file is missing
  const Conversion r = qnf_convert({dir / "net", "-o", dir / "bad.qnf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to open " + (dir / "net") + ": No weight file for variable 'layer/scale'"));
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.qnf"));
}

// Window and matrix layers: pad -> conv -> batch normalisation -> max_pool, and a linear
// layer, each with its weight files.
constexpr const char* kConvNet = R"(version 1.0;
graph net( input ) -> ( output )
{
  input = external(shape = [1, 3, 16, 16]);
  padded = pad(input, padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);
  filter = variable(shape = [8, 3, 3, 3], label = 'conv/filter');
  bias = variable(shape = [1, 8], label = 'conv/bias');
  conv = conv(padded, filter, bias, stride = [2, 2]);
  mean = variable(shape = [1, 8], label = 'bn/mean');
  variance = variable(shape = [1, 8], label = 'bn/variance');
  offset = variable(shape = [1, 8], label = 'bn/offset');
  scale = variable(shape = [1, 8], label = 'bn/scale');
  norm = batch_normalization(conv, mean, variance, offset, scale, epsilon = 1e-05);
  output = max_pool(norm, size = [1, 1, 2, 2], stride = [1, 1, 2, 2]);
}
)";

constexpr const char* kLinear = R"(version 1.0;
graph net( input ) -> ( output )
{
  input = external(shape = [1, 16]);
  weights = variable(shape = [10, 16], label = 'fc/weights');
  bias = variable(shape = [1, 10], label = 'fc/bias');
  output = linear(input, weights, bias);
}
)";

// A layer's parameter `name` as written: the values it holds in its shape.
std::vector<int> layer_param(const std::vector<std::uint8_t>& bytes, const std::string& type, const std::string& name) {
  for (const auto* layer : *qnfx::GetModel(bytes.data())->Layers()) {
    if (qnfx::EnumNameOp(layer->Type()) != type || !layer->Params()) continue;
    for (const auto* param : *layer->Params()) {
      if (param->Name() && param->Name()->str() == name && param->Shape()) {
        return {param->Shape()->begin(), param->Shape()->end()};
      }
    }
  }
  return {};
}

std::vector<int> layer_shape(const std::vector<std::uint8_t>& bytes, const std::string& type) {
  for (const auto* layer : *qnfx::GetModel(bytes.data())->Layers()) {
    if (qnfx::EnumNameOp(layer->Type()) == type && layer->Shape()) return {layer->Shape()->begin(), layer->Shape()->end()};
  }
  return {};
}

NdArray filled(const Shape& shape, float start) {
  std::vector<float> v(static_cast<std::size_t>(checked_numel(shape)));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = start + 0.01f * static_cast<float>(i % 97);
  return NdArray::from_vector(v, shape);
}

TEST(NNEFEndToEnd, WindowAndMatrixLayersConvertUnderBothLayouts) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "conv", kConvNet,
                                 {{"conv/filter", filled({8, 3, 3, 3}, -0.4f)},
                                  {"conv/bias", filled({1, 8}, 0.f)},
                                  {"bn/mean", filled({1, 8}, 0.f)},
                                  {"bn/variance", filled({1, 8}, 1.f)},
                                  {"bn/offset", filled({1, 8}, 0.1f)},
                                  {"bn/scale", filled({1, 8}, 0.5f)}});
  testsupport::write_nnef_folder(dir / "linear", kLinear,
                                 {{"fc/weights", filled({10, 16}, -0.3f)}, {"fc/bias", filled({1, 10}, 0.f)}});
  for (const char* format : {"nhwc", "nchw"}) {
    SCOPED_TRACE(format);
    const Conversion conv = qnf_convert({dir / "conv", "-o", dir / (std::string(format) + "_conv.qnf"),
                                         "--nnef-format", format});
    ASSERT_EQ(conv.status, 0) << conv.err;
    const auto conv_types = verified_layer_types(conv.file);
    EXPECT_EQ(conv_types.at("conv2d"), 1);
    EXPECT_EQ(conv_types.at("pool2d"), 1);
    EXPECT_EQ(conv_types.count("pad"), 0u) << "the pad is folded into the conv";
    EXPECT_EQ(conv_types.count("batchnorm"), 0u) << "the batch normalisation is folded into the conv";
    // The pad's rows and columns join the conv's own padding (the odd unit after).
    EXPECT_EQ(layer_param(conv.file, "conv2d", "head"), (std::vector<int>{0, 1, 1, 0}));
    EXPECT_EQ(layer_param(conv.file, "conv2d", "tail"), (std::vector<int>{0, 2, 2, 0}));
    EXPECT_EQ(layer_shape(conv.file, "conv2d"), (std::vector<int>{1, 9, 9, 8}));
    EXPECT_EQ(layer_shape(conv.file, "pool2d"), (std::vector<int>{1, 5, 5, 8}));

    const Conversion linear = qnf_convert({dir / "linear", "-o", dir / (std::string(format) + "_linear.qnf"),
                                           "--nnef-format", format});
    ASSERT_EQ(linear.status, 0) << linear.err;
    const auto linear_types = verified_layer_types(linear.file);
    EXPECT_EQ(linear_types.at("dense"), 1);
  }
}

TEST(NNEFEndToEnd, AGroupedConvThatIsNotDepthwiseIsRefused) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "net", R"(version 1.0;
graph net( input ) -> ( output )
{
  input = external(shape = [1, 3, 8, 8]);
  filter = variable(shape = [6, 1, 3, 3], label = 'filter');
  output = conv(input, filter, groups = 0);
}
)",
                                 {{"filter", filled({6, 1, 3, 3}, 0.f)}});
  const Conversion r = qnf_convert({dir / "net", "-o", dir / "grouped.qnf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Kestrova does not support grouped convolutions that are not depthwise."));
  EXPECT_FALSE(std::filesystem::exists(dir / "grouped.qnf"));
}

}  // namespace
}  // namespace kestrova_qnf
