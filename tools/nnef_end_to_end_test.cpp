// NNEF models through qnf-convert: a model folder under both layouts (its variable's data
// followed into the file), and its graph file alone (random weights), each giving a file
// that passes the QNF verifier; and small models of the forms whose numbers depend on the
// layout (data order across NCHW and NHWC, borders and pad values, broadcasting, constants,
// half-precision weights), each converted under both --nnef-format values and evaluated
// against a reference computed here in the model's own NCHW terms.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "convert_test_support.hpp"
#include "testsupport/seeded_values.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/qnf_evaluator.hpp"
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
    // The flattening reads the elements in the model's order: from NHWC data, through a
    // transpose back to NCHW.
    EXPECT_EQ(types.count("shuffle"), std::string(format) == "nchw" ? 1u : 0u);

    // With an NHWC input (nchw) the constants are laid out NHWC; with the input as the
    // graph declares it (nhwc) they keep the model's NCHW form.
    const bool nhwc = std::string(format) == "nchw";
    const qnfx::Layer* bias = layer_named(*verified_model(r.file), "bias");
    ASSERT_TRUE(bias);
    EXPECT_EQ(std::vector<int>(bias->Shape()->begin(), bias->Shape()->end()),
              (nhwc ? std::vector<int>{1, 1, 1, 3} : std::vector<int>{1, 3, 1, 1}));
    const auto* bias_data = bias->Params()->Get(0)->DataF32();
    EXPECT_EQ(std::vector<float>(bias_data->begin(), bias_data->end()), (std::vector<float>{1, 2, 3}));

    const qnfx::Layer* scale_layer = layer_named(*verified_model(r.file), "scale");
    ASSERT_TRUE(scale_layer);
    EXPECT_EQ(std::vector<int>(scale_layer->Shape()->begin(), scale_layer->Shape()->end()),
              (nhwc ? std::vector<int>{1, 2, 2, 3} : std::vector<int>{1, 3, 2, 2}));
    const auto* scale_data = scale_layer->Params()->Get(0)->DataF32();
    // [0, h, w, c] holds the former [0, c, h, w].
    EXPECT_EQ(std::vector<float>(scale_data->begin(), scale_data->end()),
              (nhwc ? std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}
                    : std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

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
    Variables variables;
  } models[] = {
      {"convnet", kConvNetWithAdd,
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
      // Under either layout the model converts: an input kept as the graph declares it is
      // transposed where the conv needs NHWC (the numbers are checked further down).
      const Conversion r = qnf_convert({model, "-o", output, "--nnef-format", format});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.printed, ::testing::Not(HasSubstr("unsupported")));
      EXPECT_EQ(verified_layer_types(r.file).at("conv2d"), 1);
    }
  }
}

// A mean over every axis, squeezed, is of rank 0; so is its quotient by a literal and its sum
// with a variable of shape []: the file delivers [] for both (not [1]), with their values.
TEST(NNEFEndToEnd, ResultsOfRankZeroBesideScalarsKeepRankZero) {
  testsupport::TempDir dir;
  const std::string model = dir / "net";
  testsupport::write_nnef_folder(model,
                                 "version 1.0;\ngraph net( x ) -> ( d, s )\n{\n"
                                 "  x = external(shape = [1, 6, 1, 1]);\n"
                                 "  m_kept = mean_reduce(x, axes = [0, 1, 2, 3]);\n"
                                 "  m = squeeze(m_kept, axes = [0, 1, 2, 3]);\n"
                                 "  d = div(m, 0.5);\n"
                                 "  v = variable(shape = [], label = 'v');\n"
                                 "  s = add(m, v);\n}\n",
                                 {{"v", NdArray::from_vector<float>({1.5f}, Shape{})}});
  const testsupport::ConvertedModel converted = testsupport::convert_model(model);
  ASSERT_TRUE(converted.converted) << converted.error;
  testsupport::QnfEvaluator e(converted.file);
  const std::vector<float> x{0.5f, -1.0f, 2.0f, 0.25f, 1.0f, -0.75f};
  const double mean = (0.5 - 1.0 + 2.0 + 0.25 + 1.0 - 0.75) / 6;
  const std::string input = e.inputs().front().name;
  const auto out = e.run({{input, NdArray::from_vector(x, Shape{e.inputs().front().shape.begin(),
                                                                 e.inputs().front().shape.end()})}});
  for (const auto& [name, want] : {std::pair{"d", mean / 0.5}, std::pair{"s", mean + 1.5}}) {
    SCOPED_TRACE(name);
    const NdArray& got = out.at(name).real;
    EXPECT_EQ(got.shape(), Shape{});
    ASSERT_EQ(got.size(), 1);
    EXPECT_NEAR(got.get_double(0), want, 1e-6);
  }
}

TEST(NNEFEndToEnd, TheGraphFileAloneConvertsWithMadeUpWeights) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "net", kGraph);  // no weight file needed
  const Conversion r = qnf_convert({dir / "net/graph.nnef", "-o", dir / "alone.qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.warnings, HasSubstr("WARNING: Importing without weights: '" + (dir / "net/graph.nnef") +
                                    "' is a graph file alone, so the weights are made up of random values"));
  EXPECT_EQ(verified_layer_types(r.file, 2).at("constant"), 1);
}

TEST(NNEFEndToEnd, ABadModelEndsWithItsReasonAndNoFile) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "net", kGraph);  // the weight file is missing
  const Conversion r = qnf_convert({dir / "net", "-o", dir / "bad.qnf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("The model folder '" + (dir / "net") +
                               "' holds no weight file for its variable: 'scale' (label 'layer/scale')"));
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.qnf"));

  // A syntax error is said to be one, in the graph file (the folder opened).
  testsupport::write_nnef_folder(dir / "typo", "version 1.0;\ngraph net( x ) -> ( y )\n{\n  x = external(shape = [1]);\n"
                                               "  y = relu(x)\n}\n");
  const Conversion typo = qnf_convert({dir / "typo", "-o", dir / "typo.qnf"});
  EXPECT_EQ(typo.status, 1);
  EXPECT_THAT(typo.err, HasSubstr("ValueError: syntax error in the graph file '" + (dir / "typo/graph.nnef") +
                                  "': line 6, column 1: "));
  EXPECT_THAT(typo.err, ::testing::Not(HasSubstr("failed to open")));
  EXPECT_FALSE(std::filesystem::exists(dir / "typo.qnf"));
}

// The converter holds NNEF integers as int32 and has no element type for logical values:
// an integer beyond int32 (in the graph file or a tensor file) and a logical constant or
// variable, wherever the model reads it, are refused naming the tensor, with no file; so is
// a literal where a tensor is read.
TEST(NNEFEndToEnd, IntegersBeyondInt32AndLogicalTensorsAreRefusedNamingThem) {
  struct Case {
    const char* name;
    std::string outputs, body;
    Variables variables;
    std::string shows;
  };
  const std::string beyond = " lies beyond int32, the widest integer type a QNF file stores data in";
  const std::string logical = " holds logical values, which a QNF file cannot hold";
  const std::vector<Case> cases = {
      {"an integer constant output", "y", "  y = constant<integer>(shape = [2], value = [1, 3000000000]);", {},
       "ValueError: Tensor 'y' holds integer values, and its value 3000000000" + beyond},
      {"one value filling the shape, below int32", "y", "  y = constant<integer>(shape = [2, 2], value = [-3000000000]);",
       {}, "ValueError: Tensor 'y' holds integer values, and its value -3000000000" + beyond},
      {"an integer constant that a reshape reads", "y",
       "  k = constant<integer>(shape = [2], value = [2147483648, 0]);\n  y = reshape(k, shape = [1, 2]);", {},
       "ValueError: Tensor 'k' holds integer values, and its value 2147483648" + beyond},
      {"an integer variable's tensor file", "y", "  y = variable<integer>(shape = [2], label = 'layer/k');",
       {{"layer/k", NdArray::from_vector<std::int64_t>({1, std::int64_t{1} << 40})}},
       "ValueError: Tensor 'y' (label 'layer/k') holds int64 values, and its value 1099511627776" + beyond},
      {"a logical constant output", "y", "  y = constant<logical>(shape = [2], value = [true, false]);", {},
       "ValueError: Tensor 'y' (constant node)" + logical},
      {"a logical scalar", "y", "  y = constant<logical>(shape = [], value = [true]);", {},
       "ValueError: Tensor 'y' (constant node)" + logical},
      {"a logical constant that a concat reads", "y",
       "  k = constant<logical>(shape = [2], value = [true, false]);\n  y = concat([k, k], axis = 0);", {},
       "ValueError: Tensor 'k' (constant node)" + logical},
      {"a logical constant that no output reads", "y",
       "  k = constant<logical>(shape = [2], value = [false]);\n  y = relu(x);", {},
       "ValueError: Tensor 'k' (constant node)" + logical},
      {"a logical variable output", "y", "  y = variable<logical>(shape = [3], label = 'flags');",
       {{"flags", NdArray::from_vector<bool>({true, false, true})}}, "ValueError: Tensor 'y' (variable node)" + logical},
      {"a logical literal where a tensor is read", "y", "  y = reshape(true, shape = [1]);", {},
       "TypeError: reshape 'y': its operand 'input' is the literal True, not a tensor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::write_nnef_folder(dir / "net",
                                   "version 1.0;\ngraph net( x ) -> ( " + c.outputs +
                                       " )\n{\n  x = external(shape = [1, 2, 2, 2]);\n" + c.body + "\n}\n",
                                   c.variables);
    const Conversion r = qnf_convert({dir / "net", "-o", dir / "net.qnf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.shows));
    EXPECT_FALSE(std::filesystem::exists(dir / "net.qnf"));
  }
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
    // The pad is folded into the conv; the max pool's border 'constant' counts the cell it
    // pads after the odd extent 9 as a zero: a pad in front of it.
    EXPECT_EQ(conv_types.at("pad"), 1) << "the pad is folded into the conv";
    EXPECT_EQ(layer_param(conv.file, "pad", "tail"), (std::vector<int>{0, 1, 1, 0}));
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

// Six outputs of three channels, one input channel per group: a depthwise conv with a
// channel multiplier of 2, refused as such.
TEST(NNEFEndToEnd, ADepthwiseConvWithAChannelMultiplierIsRefused) {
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
  EXPECT_THAT(r.err, HasSubstr("conv 'output': Kestrova does not support a depthwise convolution with a channel "
                               "multiplier above 1: this one has a multiplier of 2 (its filter makes 2 outputs of "
                               "each of the input's 3 channels, 6 in all; groups 0)"));
  EXPECT_FALSE(std::filesystem::exists(dir / "grouped.qnf"));
}

// ---- numbers ----
//
// Each model below is converted under both --nnef-format values and evaluated; its
// reference is computed here from the same weights and inputs in the model's NCHW terms.

using testsupport::NamedArray;

struct Pads {
  std::int64_t top = 0, left = 0, bottom = 0, right = 0;
};

NdArray seeded(const Shape& shape, std::uint64_t seed, float lo = -1.f, float hi = 1.f) {
  return testsupport::SeededValues(seed).array(shape, lo, hi);
}

std::vector<float> floats_of(const NdArray& a) {
  const NdArray f = astype(a, dtypes::float32);
  const auto v = f.values<float>();
  return {v.begin(), v.end()};
}

// x [N, C, H, W] * w [O, C, k, k] (+ bias [O]), zero padding, stride 1.
NdArray conv_nchw(const NdArray& x, const NdArray& w, const std::vector<float>& bias = {}, Pads p = {}) {
  const auto& xs = x.shape();
  const auto& ws = w.shape();
  const std::int64_t N = xs[0], C = xs[1], H = xs[2], W = xs[3], O = ws[0], kh = ws[2], kw = ws[3];
  const std::int64_t OH = H + p.top + p.bottom - kh + 1, OW = W + p.left + p.right - kw + 1;
  const std::vector<float> xv = floats_of(x), wv = floats_of(w);
  std::vector<float> out(static_cast<std::size_t>(N * O * OH * OW));
  for (std::int64_t n = 0; n < N; ++n)
    for (std::int64_t o = 0; o < O; ++o)
      for (std::int64_t oy = 0; oy < OH; ++oy)
        for (std::int64_t ox = 0; ox < OW; ++ox) {
          double acc = bias.empty() ? 0.0 : bias[static_cast<std::size_t>(o)];
          for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t a = 0; a < kh; ++a)
              for (std::int64_t b = 0; b < kw; ++b) {
                const std::int64_t iy = oy + a - p.top, ix = ox + b - p.left;
                if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                acc += static_cast<double>(xv[static_cast<std::size_t>(((n * C + c) * H + iy) * W + ix)]) *
                       wv[static_cast<std::size_t>(((o * C + c) * kh + a) * kw + b)];
              }
          out[static_cast<std::size_t>(((n * O + o) * OH + oy) * OW + ox)] = static_cast<float>(acc);
        }
  return NdArray::from_vector(out, Shape{N, O, OH, OW});
}

enum class PoolKind { max, average };
enum class Border { ignore, zeros };  // padded cells left out, or counted as zeros

NdArray pool_nchw(const NdArray& x, PoolKind kind, std::int64_t k, std::int64_t stride, Pads p, Border border) {
  const auto& xs = x.shape();
  const std::int64_t N = xs[0], C = xs[1], H = xs[2], W = xs[3];
  const std::int64_t OH = (H + p.top + p.bottom - k) / stride + 1, OW = (W + p.left + p.right - k) / stride + 1;
  const std::vector<float> xv = floats_of(x);
  std::vector<float> out(static_cast<std::size_t>(N * C * OH * OW));
  for (std::int64_t n = 0; n < N; ++n)
    for (std::int64_t c = 0; c < C; ++c)
      for (std::int64_t oy = 0; oy < OH; ++oy)
        for (std::int64_t ox = 0; ox < OW; ++ox) {
          double sum = 0, best = -std::numeric_limits<double>::infinity();
          std::int64_t count = 0;
          for (std::int64_t a = 0; a < k; ++a)
            for (std::int64_t b = 0; b < k; ++b) {
              const std::int64_t iy = oy * stride + a - p.top, ix = ox * stride + b - p.left;
              const bool inside = iy >= 0 && iy < H && ix >= 0 && ix < W;
              if (!inside && border == Border::ignore) continue;
              const double v = inside ? xv[static_cast<std::size_t>(((n * C + c) * H + iy) * W + ix)] : 0.0;
              sum += v;
              best = std::max(best, v);
              ++count;
            }
          out[static_cast<std::size_t>(((n * C + c) * OH + oy) * OW + ox)] =
              static_cast<float>(kind == PoolKind::max ? best : sum / static_cast<double>(count));
        }
  return NdArray::from_vector(out, Shape{N, C, OH, OW});
}

// numpy's matmul over the last two axes of two 4-D arrays of the same batch dimensions.
NdArray batched_matmul(const NdArray& a, const NdArray& b) {
  const auto& as = a.shape();
  std::vector<NdArray> rows;
  for (std::int64_t i = 0; i < as[0]; ++i) {
    for (std::int64_t j = 0; j < as[1]; ++j) {
      const NdArray ai = reshape(take(take(a, {i}, 0), {j}, 1), {as[2], as[3]});
      const NdArray bi = reshape(take(take(b, {i}, 0), {j}, 1), {b.shape()[2], b.shape()[3]});
      rows.push_back(matmul(ai, bi));
    }
  }
  return reshape(stack(rows, 0), {as[0], as[1], as[2], b.shape()[3]});
}

// Converts `graph` with `variables` under both layouts; each file must compute `outputs`
// from `inputs` (NCHW where four-dimensional; the reader says which it lays out NHWC).
void expect_numbers(const std::string& graph, const Variables& variables, const std::vector<NamedArray>& inputs,
                    const std::vector<NamedArray>& outputs, const testsupport::Tolerance& tolerance = {}) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "model", graph, variables);
  for (const char* format : {"nchw", "nhwc"}) {
    SCOPED_TRACE(format);
    const testsupport::ConvertedModel converted =
        convert_test::convert_each_pass_skipped(dir / "model", {"--nnef-format", format});
    ASSERT_TRUE(converted.converted) << converted.error;
    EXPECT_EQ(testsupport::compare_with_reference(converted, {inputs, outputs}, tolerance), "");
  }
}

// A reshape that moves data between the channels and the spatial axes, back to four
// dimensions and into a conv: both reshapes read the elements in NCHW order.
TEST(NNEFNumbers, AReshapeBackToFourDimensionsBetweenConvs) {
  const NdArray w1 = seeded({4, 2, 1, 1}, 1), w2 = seeded({3, 8, 1, 1}, 2), x = seeded({1, 2, 4, 4}, 3);
  const std::string graph = R"(version 1.0;
graph net( x ) -> ( y )
{
  x = external(shape = [1, 2, 4, 4]);
  w1 = variable(shape = [4, 2, 1, 1], label = 'w1');
  w2 = variable(shape = [3, 8, 1, 1], label = 'w2');
  c1 = conv(x, w1);
  flat = reshape(c1, shape = [1, -1]);
  folded = reshape(flat, shape = [1, 8, 2, 4]);
  y = conv(folded, w2);
}
)";
  const NdArray folded = reshape(conv_nchw(x, w1), {1, 8, 2, 4});
  expect_numbers(graph, {{"w1", w1}, {"w2", w2}}, {{"x", x}}, {{"y", conv_nchw(folded, w2)}});
}

// A batched matmul over the height and width of a conv's result.
TEST(NNEFNumbers, ARankFourMatmulOfAConvResult) {
  const NdArray w = seeded({2, 2, 1, 1}, 4), k = seeded({1, 2, 4, 5}, 5), x = seeded({1, 2, 3, 4}, 6);
  const std::string graph = R"(version 1.0;
graph net( x ) -> ( y )
{
  x = external(shape = [1, 2, 3, 4]);
  w = variable(shape = [2, 2, 1, 1], label = 'w');
  k = variable(shape = [1, 2, 4, 5], label = 'k');
  c = conv(x, w);
  y = matmul(c, k);
}
)";
  expect_numbers(graph, {{"w", w}, {"k", k}}, {{"x", x}}, {{"y", batched_matmul(conv_nchw(x, w), k)}});
}

// A channels-last input that the graph transposes to NCHW: into an element-wise operation
// with a whole [1, C, H, W] constant, and into two convs that both read the transpose.
TEST(NNEFNumbers, AChannelsLastInputTransposedIntoAnAddAndTwoConvs) {
  const NdArray x = seeded({1, 4, 5, 3}, 7), k = seeded({1, 3, 4, 5}, 8);
  const NdArray w1 = seeded({2, 3, 1, 1}, 9), w2 = seeded({2, 3, 3, 3}, 10);
  const std::string graph = R"(version 1.0;
graph net( x ) -> ( shifted, y )
{
  x = external(shape = [1, 4, 5, 3]);
  t = transpose(x, axes = [0, 3, 1, 2]);
  k = variable(shape = [1, 3, 4, 5], label = 'k');
  shifted = add(t, k);
  w1 = variable(shape = [2, 3, 1, 1], label = 'w1');
  w2 = variable(shape = [2, 3, 3, 3], label = 'w2');
  c1 = conv(t, w1);
  c2 = conv(t, w2, padding = [(1, 1), (1, 1)]);
  y = add(c1, c2);
}
)";
  const NdArray t = transpose(x, {0, 3, 1, 2});
  expect_numbers(graph, {{"k", k}, {"w1", w1}, {"w2", w2}}, {{"x", x}},
                 {{"shifted", add(t, k)}, {"y", add(conv_nchw(t, w1), conv_nchw(t, w2, {}, {1, 1, 1, 1}))}});
}

// Depthwise convs (groups 0 and groups = channels) and convs that share one filter: each
// shared filter is laid out once, in the layout of its layers.
TEST(NNEFNumbers, DepthwiseConvsAndConvsSharingAFilter) {
  const NdArray x = seeded({1, 3, 5, 5}, 21), dw = seeded({3, 1, 3, 3}, 22), w = seeded({3, 3, 1, 1}, 23);
  const std::string graph = R"(version 1.0;
graph net( x ) -> ( y )
{
  x = external(shape = [1, 3, 5, 5]);
  dw = variable(shape = [3, 1, 3, 3], label = 'dw');
  w = variable(shape = [3, 3, 1, 1], label = 'w');
  d1 = conv(x, dw, groups = 0, padding = [(1, 1), (1, 1)]);
  d2 = conv(d1, dw, groups = 3, padding = [(1, 1), (1, 1)]);
  c1 = conv(d2, w);
  y = conv(c1, w);
}
)";
  // Each channel by its own [1, 1, 3, 3] filter.
  const auto depthwise = [&](const NdArray& in) {
    std::vector<NdArray> channels;
    for (std::int64_t c = 0; c < 3; ++c) {
      channels.push_back(conv_nchw(take(in, {c}, 1), take(dw, {c}, 0), {}, {1, 1, 1, 1}));
    }
    return concatenate(channels, 1);
  };
  expect_numbers(graph, {{"dw", dw}, {"w", w}}, {{"x", x}},
                 {{"y", conv_nchw(conv_nchw(depthwise(depthwise(x)), w), w)}});
}

// NNEF's groups 0 is one group per input channel: on a one-channel input a plain conv of
// as many outputs as the filter has (not a depthwise conv of that many groups, which the
// input's one channel cannot feed), wherever the conv reads its input and filter from; on
// several channels a depthwise conv; with more filters than channels a multiplier that stays
// refused.
TEST(NNEFNumbers, GroupsZeroIsOneGroupPerInputChannel) {
  const NdArray x1 = seeded({1, 1, 5, 6}, 61), x3 = seeded({1, 3, 5, 6}, 62);
  const NdArray w3 = seeded({3, 1, 3, 3}, 63), w2 = seeded({2, 1, 1, 1}, 64);
  const Pads same{1, 1, 1, 1};
  const auto depthwise = [&](const NdArray& in) {
    std::vector<NdArray> channels;
    for (std::int64_t c = 0; c < 3; ++c) channels.push_back(conv_nchw(take(in, {c}, 1), take(w3, {c}, 0), {}, same));
    return concatenate(channels, 1);
  };
  struct Case {
    const char* name;
    std::string inputs, outputs, body;
    Variables variables;
    std::vector<NamedArray> given, expected;
    std::string refusal = "";  // the error when the model must be refused
  };
  const std::string x1_in = "  x = external(shape = [1, 1, 5, 6]);\n";
  const std::string w3_var = "  w = variable(shape = [3, 1, 3, 3], label = 'w');\n";
  const std::vector<Case> cases = {
      {"one channel, three 3x3 filters", "x", "y", x1_in + w3_var + "  y = conv(x, w, 0.0, padding = [(1, 1), (1, 1)], groups = 0);\n",
       {{"w", w3}}, {{"x", x1}}, {{"y", conv_nchw(x1, w3, {}, same)}}},
      {"one channel, two 1x1 filters, padded", "x", "y",
       x1_in + "  w = variable(shape = [2, 1, 1, 1], label = 'w');\n"
               "  y = conv(x, w, 0.0, padding = [(1, 1), (1, 1)], groups = 0);\n",
       {{"w", w2}}, {{"x", x1}}, {{"y", conv_nchw(x1, w2, {}, same)}}},
      {"one computed channel", "x", "y",
       x1_in + w3_var + "  r = relu(x);\n  y = conv(r, w, padding = [(1, 1), (1, 1)], groups = 0);\n", {{"w", w3}},
       {{"x", x1}}, {{"y", conv_nchw(maximum(x1, NdArray::full(dtypes::float32, {1}, 0.0)), w3, {}, same)}}},
      {"conv(w, w) of one channel", "x", "y",
       x1_in + w3_var + "  y = conv(w, w, padding = [(0, 0), (0, 0)], groups = 0);\n", {{"w", w3}}, {{"x", x1}},
       {{"y", conv_nchw(w3, w3)}}},
      {"one filter, groups 0 on one channel and on three", "x, q", "plain, dw",
       x1_in + "  q = external(shape = [1, 3, 5, 6]);\n" + w3_var +
           "  plain = conv(x, w, padding = [(1, 1), (1, 1)], groups = 0);\n"
           "  dw = conv(q, w, padding = [(1, 1), (1, 1)], groups = 0);\n",
       {{"w", w3}}, {{"x", x1}, {"q", x3}}, {{"plain", conv_nchw(x1, w3, {}, same)}, {"dw", depthwise(x3)}}},
      {"three channels: depthwise", "x", "y",
       "  x = external(shape = [1, 3, 5, 6]);\n" + w3_var +
           "  y = conv(x, w, 0.0, padding = [(1, 1), (1, 1)], groups = 0);\n",
       {{"w", w3}}, {{"x", x3}}, {{"y", depthwise(x3)}}},
      {"two channels, four filters: a multiplier of 2", "x", "y",
       "  x = external(shape = [1, 2, 5, 6]);\n  w = variable(shape = [4, 1, 3, 3], label = 'w');\n"
       "  y = conv(x, w, 0.0, padding = [(1, 1), (1, 1)], groups = 0);\n",
       {{"w", seeded({4, 1, 3, 3}, 65)}}, {}, {},
       "AssertionFailure: conv 'y': Kestrova does not support a depthwise convolution with a channel multiplier "
       "above 1: this one has a multiplier of 2 (its filter makes 2 outputs of each of the input's 2 channels, 4 in "
       "all; groups 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string graph =
        "version 1.0;\ngraph net( " + c.inputs + " ) -> ( " + c.outputs + " )\n{\n" + c.body + "}\n";
    if (c.refusal.empty()) {
      expect_numbers(graph, c.variables, c.given, c.expected);
      continue;
    }
    testsupport::TempDir dir;
    testsupport::write_nnef_folder(dir / "model", graph, c.variables);
    const testsupport::ConvertedModel converted = testsupport::convert_model(dir / "model");
    EXPECT_FALSE(converted.converted);
    EXPECT_EQ(converted.error, c.refusal);
  }
}

// A variable of shape [] is one value of rank 0 wherever it is read: its relu is [], its
// unsqueezes [1] and [1, 1], a reshape [1, 1], a concat of two [1] is [2], and it broadcasts
// over [2, 3] as a scalar (also through the [1, 1] of an unsqueeze). A reduction over no axes
// is its input.
TEST(NNEFNumbers, AVariableOfRankZeroKeepsRankZeroWhereverItIsRead) {
  const NdArray x = seeded({2, 3}, 91);
  const NdArray v = NdArray::from_vector<float>({-0.75f}, Shape{});
  const double value = -0.75;
  const std::string graph = R"(version 1.0;
graph net( x ) -> ( r, u, q, c, y, m, s, mx, mn )
{
  x = external(shape = [2, 3]);
  v = variable(shape = [], label = 'v');
  r = relu(v);
  u = unsqueeze(v, axes = [0]);
  w = unsqueeze(v, axes = [0, 1]);
  q = reshape(v, shape = [1, 1]);
  c = concat([u, u], axis = 0);
  y = add(x, w);
  m = mul(v, x);
  s = sum_reduce(x, axes = []);
  mx = max_reduce(x, axes = []);
  mn = mean_reduce(x, axes = []);
}
)";
  const NdArray xd = astype(x, dtypes::float64);
  const auto filled = [&](const Shape& shape) { return NdArray::full(dtypes::float64, shape, value); };
  testsupport::Tolerance exact;
  exact.exact_shape = true;
  expect_numbers(graph, {{"v", v}}, {{"x", x}},
                 {{"r", NdArray::full(dtypes::float64, Shape{}, 0.0)},
                  {"u", filled({1})},
                  {"q", filled({1, 1})},
                  {"c", filled({2})},
                  {"y", add(xd, filled({}))},
                  {"m", multiply(xd, filled({}))},
                  {"s", xd},
                  {"mx", xd},
                  {"mn", xd}},
                 exact);
}

// A variable or constant that the graph delivers as a model output keeps the model's shape:
// [1, C] and [1, 1] as well, which a conv reads as a vector where it is the conv's bias, and
// [] (rank 0).
TEST(NNEFNumbers, ConstantsDeliveredAsOutputsKeepTheirShape) {
  const NdArray x = seeded({1, 3, 5, 6}, 71), f = seeded({3, 3, 3, 3}, 72);
  const NdArray relu_x = maximum(x, NdArray::full(dtypes::float32, {1}, 0.0));
  struct Case {
    const char* name;
    Shape shape;
    bool constant;  // a constant with its values in the graph, else a variable
    bool bias;      // also the bias of a conv
  };
  const std::vector<Case> cases = {
      {"variable [1, 3]", {1, 3}, false, false},  {"constant [1, 3]", {1, 3}, true, false},
      {"variable [1, 1]", {1, 1}, false, false},  {"variable [1, 3], a conv bias", {1, 3}, false, true},
      {"variable [2, 3]", {2, 3}, false, false},  {"variable [3, 1]", {3, 1}, false, false},
      {"variable [1, 3, 1, 1]", {1, 3, 1, 1}, false, false}, {"variable []", {}, false, false},
      {"constant []", {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NdArray w = seeded(c.shape, 73);
    const std::vector<float> values = floats_of(w);
    const std::string shape = fmt::format("[{}]", fmt::join(c.shape, ", "));
    const std::string source = c.constant ? fmt::format("constant(shape = {}, value = [{}])", shape,
                                                        fmt::join(values, ", "))
                                          : fmt::format("variable(shape = {}, label = 'w')", shape);
    std::string body = "  x = external(shape = [1, 3, 5, 6]);\n  w = " + source + ";\n";
    std::vector<NamedArray> expected{{"w", w}};
    Variables variables;
    if (!c.constant) variables.emplace_back("w", w);
    if (c.bias) {
      body += "  f = variable(shape = [3, 3, 3, 3], label = 'f');\n  y = conv(x, f, w, padding = [(1, 1), (1, 1)]);\n";
      variables.emplace_back("f", f);
      expected.insert(expected.begin(), {"y", conv_nchw(x, f, values, {1, 1, 1, 1})});
    } else {
      body += "  y = relu(x);\n";
      expected.insert(expected.begin(), {"y", relu_x});
    }
    const std::string graph = "version 1.0;\ngraph net( x ) -> ( y, w )\n{\n" + body + "}\n";
    testsupport::Tolerance exact;
    exact.exact_shape = true;
    expect_numbers(graph, variables, {{"x", x}}, expected, exact);
  }
}

// Integer constants and variables at the bounds of int32 keep their values, each one exact
// (in a double too, they would be): a list, one value filling the shape, and a tensor file of
// 64-bit integers.
TEST(NNEFNumbers, IntegersAtTheBoundsOfInt32KeepTheirValues) {
  const NdArray x = seeded({1, 2, 2, 2}, 80);
  const std::vector<std::int32_t> bounds = {std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max(), 16777217};
  const std::string graph = R"(version 1.0;
graph net( x ) -> ( y, listed, filled, stored )
{
  x = external(shape = [1, 2, 2, 2]);
  y = relu(x);
  listed = constant<integer>(shape = [3], value = [-2147483648, 2147483647, 16777217]);
  filled = constant<integer>(shape = [2, 2], value = [2147483647]);
  stored = variable<integer>(shape = [3], label = 'stored');
}
)";
  testsupport::Tolerance exact;
  exact.exact_shape = true;
  expect_numbers(graph,
                 {{"stored", NdArray::from_vector<std::int64_t>({std::numeric_limits<std::int32_t>::min(),
                                                                 std::numeric_limits<std::int32_t>::max(), 16777217})}},
                 {{"x", x}},
                 {{"y", maximum(x, NdArray::full(dtypes::float32, {1}, 0.0))},
                  {"listed", NdArray::from_vector(bounds)},
                  {"filled", NdArray::full(dtypes::int32, {2, 2}, 2147483647.0)},
                  {"stored", NdArray::from_vector(bounds)}},
                 exact);
}

// An integer external is an int32 input of the file, and what the model makes of it (a concat
// with an integer constant, a transpose, a reshape and a slice, a split: of a 4-D tensor that
// the nchw layout holds NHWC, and of a 2-D one) is int32 holding the model's values, integers
// that a float32 could not hold among them. A logical external, which no type of the file
// holds, is refused naming it, as logical constants and variables are.
TEST(NNEFNumbers, IntegerExternalsKeepTheirType) {
  const std::string graph = R"(version 1.0;
graph net( x, v ) -> ( y, t, s, p, q, w )
{
  x = external<integer>(shape = [1, 2, 2, 3]);
  c = constant<integer>(shape = [1, 1, 2, 3], value = [16777217, -7, 0, 3, 2147483647, -2147483648]);
  y = concat([x, c], axis = 1);
  t = transpose(x, axes = [0, 2, 3, 1]);
  r = reshape(x, shape = [4, 3]);
  s = slice(r, axes = [0], begin = [1], end = [3]);
  [p, q] = split(x, axis = 1, ratios = [1, 1]);
  v = external<integer>(shape = [1, 4]);
  k = constant<integer>(shape = [1, 4], value = [1, 2, 3, 4]);
  w = concat([v, k], axis = 0);
}
)";
  const NdArray x = NdArray::from_vector<std::int32_t>(
      {16777217, -5, 0, 7, 2147483647, -2147483647, 1, 2, 3, -1, 100000, 16777219}, Shape{1, 2, 2, 3});
  const NdArray v = NdArray::from_vector<std::int32_t>({-3, 0, 33554433, 9}, Shape{1, 4});
  const NdArray c = NdArray::from_vector<std::int32_t>({16777217, -7, 0, 3, 2147483647, -2147483648}, Shape{1, 1, 2, 3});
  const NdArray k = NdArray::from_vector<std::int32_t>({1, 2, 3, 4}, Shape{1, 4});
  const auto part = [&](std::int64_t channel) { return slice(x, {{0, 1, 1}, {channel, channel + 1, 1}, {0, 2, 1}, {0, 3, 1}}); };
  testsupport::Tolerance exact;
  exact.absolute = exact.relative = 0;
  exact.exact_shape = true;
  expect_numbers(graph, {}, {{"x", x}, {"v", v}},
                 {{"y", concatenate({x, c}, 1)},
                  {"t", transpose(x, {0, 2, 3, 1})},
                  {"s", slice(reshape(x, {4, 3}), {{1, 3, 1}, {0, 3, 1}})},
                  {"p", part(0)},
                  {"q", part(1)},
                  {"w", concatenate({v, k}, 0)}},
                 exact);
  // The file declares every input and output int32.
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "model", graph, {});
  for (const char* format : {"nchw", "nhwc"}) {
    SCOPED_TRACE(format);
    const Conversion r = qnf_convert({dir / "model", "-o", dir / "model.qnf", "--nnef-format", format});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> declared;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  input ", 0) == 0 || line.rfind("  output ", 0) == 0) declared.push_back(line);
    }
    EXPECT_EQ(declared.size(), 8u) << r.out;
    for (const std::string& line : declared) EXPECT_THAT(line, HasSubstr("] int32"));
    // So is every layer between them (the NCHW view a reshape reads among them).
    const qnfx::Model* m = verified_model(r.file);
    ASSERT_NE(m, nullptr);
    for (const auto* layer : *m->Layers()) {
      EXPECT_TRUE(layer->Datatype().has_value() && *layer->Datatype() == qnfx::Datatype::I32) << layer->Name()->str();
    }
  }

  testsupport::write_nnef_folder(dir / "logical", R"(version 1.0;
graph net( x ) -> ( y )
{
  x = external<logical>(shape = [1, 4]);
  y = reshape(x, shape = [4]);
}
)",
                                 {});
  const Conversion r = qnf_convert({dir / "logical", "-o", dir / "logical.qnf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("ValueError: Tensor 'x' (external node) holds logical values, which a QNF file cannot hold"));
  EXPECT_FALSE(std::filesystem::exists(dir / "logical.qnf"));
}

// One variable read by a conv in two roles (its input and its filter), and a filter read by
// other operations too (before the conv in the walk, after it, as a model output), or by
// convs of two layouts: each role reads the model's values in its own layout.
TEST(NNEFNumbers, AVariableReadInSeveralRolesGivesEachItsOwnArray) {
  const NdArray w2222 = seeded({2, 2, 2, 2}, 41), w1133 = seeded({1, 1, 3, 3}, 42);
  const NdArray w = seeded({3, 4, 3, 3}, 43), x = seeded({1, 4, 5, 5}, 44);
  const NdArray dw = seeded({4, 1, 3, 3}, 45), p = seeded({1, 1, 6, 6}, 46), q = seeded({1, 4, 6, 6}, 47);
  const NdArray x2 = seeded({1, 2, 3, 3}, 48);
  const Pads same{1, 1, 1, 1};
  // Each channel of `in` by its own [1, 1, 3, 3] filter of dw.
  const auto depthwise = [&](const NdArray& in) {
    std::vector<NdArray> channels;
    for (std::int64_t c = 0; c < 4; ++c) channels.push_back(conv_nchw(take(in, {c}, 1), take(dw, {c}, 0)));
    return concatenate(channels, 1);
  };
  const NdArray y = conv_nchw(x, w, {}, same);
  // sum_reduce(w, axes = [0, 2, 3]): one value per input channel, [1, 4, 1, 1].
  const NdArray per_channel = reshape(sum(w, Axes(std::vector<std::int64_t>{0, 2, 3})), {1, 4, 1, 1});
  const NdArray scaled = multiply(x, per_channel);
  struct Case {
    const char* name;
    std::string inputs, outputs, body;
    Variables variables;
    std::vector<NamedArray> given, expected;
  };
  const std::string x_in = "  x = external(shape = [1, 4, 5, 5]);\n";
  const std::string w_var = "  w = variable(shape = [3, 4, 3, 3], label = 'w');\n";
  const std::vector<Case> cases = {
      {"conv(w, w), four equal extents", "x", "y",
       "  x = external(shape = [1, 1, 3, 4]);\n  w = variable(shape = [2, 2, 2, 2], label = 'w');\n"
       "  y = conv(w, w, 0.0, padding = [(0, 0), (0, 0)]);\n",
       {{"w", w2222}}, {{"x", seeded({1, 1, 3, 4}, 49)}}, {{"y", conv_nchw(w2222, w2222)}}},
      {"conv(w, w) of [1, 1, 3, 3], padded", "x", "y",
       "  x = external(shape = [1, 1, 3, 4]);\n  w = variable(shape = [1, 1, 3, 3], label = 'w');\n"
       "  y = conv(w, w, 0.0, padding = [(1, 1), (1, 1)]);\n",
       {{"w", w1133}}, {{"x", seeded({1, 1, 3, 4}, 49)}}, {{"y", conv_nchw(w1133, w1133, {}, same)}}},
      {"conv(w, w), and w the filter of another conv", "x2", "y, z",
       "  x2 = external(shape = [1, 2, 3, 3]);\n  w = variable(shape = [2, 2, 2, 2], label = 'w');\n"
       "  y = conv(w, w, padding = [(0, 0), (0, 0)]);\n  z = conv(x2, w, padding = [(0, 0), (0, 0)]);\n",
       {{"w", w2222}}, {{"x2", x2}}, {{"y", conv_nchw(w2222, w2222)}, {"z", conv_nchw(x2, w2222)}}},
      {"the filter a model output", "x", "y, w", x_in + w_var + "  y = conv(x, w);\n", {{"w", w}}, {{"x", x}},
       {{"y", y}, {"w", w}}},
      {"the filter read by a reduction in front of the conv", "x", "y",
       x_in + w_var + "  t = sum_reduce(w, axes = [0, 2, 3]);\n  h = mul(x, t);\n  y = conv(h, w);\n", {{"w", w}},
       {{"x", x}}, {{"y", conv_nchw(scaled, w, {}, same)}}},
      {"the filter read by an add behind the conv", "x", "y, k",
       x_in + w_var + "  y = conv(x, w);\n  m = mean_reduce(y, axes = [1, 2, 3]);\n  k = add(w, m);\n",
       {{"w", w}}, {{"x", x}},
       {{"y", y}, {"k", add(w, reshape(mean(y, Axes(std::vector<std::int64_t>{1, 2, 3})), {1, 1, 1, 1}))}}},
      {"one filter for a plain and a depthwise conv", "p, q", "plain, depthwise",
       "  p = external(shape = [1, 1, 6, 6]);\n  q = external(shape = [1, 4, 6, 6]);\n"
       "  dw = variable(shape = [4, 1, 3, 3], label = 'dw');\n"
       "  plain = conv(p, dw, padding = [(0, 0), (0, 0)]);\n"
       "  depthwise = conv(q, dw, groups = 0, padding = [(0, 0), (0, 0)]);\n",
       {{"dw", dw}}, {{"p", p}, {"q", q}}, {{"plain", conv_nchw(p, dw)}, {"depthwise", depthwise(q)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string graph =
        "version 1.0;\ngraph net( " + c.inputs + " ) -> ( " + c.outputs + " )\n{\n" + c.body + "}\n";
    expect_numbers(graph, c.variables, c.given, c.expected);
  }
}

// A conv filter that the model computes from variables alone (a scaled variable, a reshape,
// transpose or unsqueeze of one, a per-output-channel scale that NNEF aligns at the first
// dimension, a chain of such operations) is computed at conversion time: the conv reads the
// values the model gives it, a depthwise conv too.
TEST(NNEFNumbers, ConvFiltersComputedFromVariables) {
  const NdArray x = seeded({1, 2, 5, 5}, 31);
  const NdArray w = seeded({3, 2, 3, 3}, 32);
  const NdArray s = seeded({3}, 33, 0.5f, 2.f);
  const NdArray flat = reshape(w, {3, 18});
  const NdArray io = transpose(w, {1, 0, 2, 3});  // [2, 3, 3, 3]
  const NdArray three = reshape(w, {3, 2, 9});    // unsqueezed and reshaped back below
  const NdArray dw = seeded({2, 1, 3, 3}, 34);
  const auto f32 = [](double v) { return NdArray::scalar(dtypes::float32, v); };
  struct Case {
    const char* name;
    std::string variables;  // declarations
    std::string filter;     // the lines that compute f
    Variables data;
    NdArray filter_value;
    const char* conv;
  };
  const std::vector<Case> cases = {
      {"a scaled variable", "  w = variable(shape = [3, 2, 3, 3], label = 'w');\n", "  f = mul(w, 0.5);\n",
       {{"w", w}}, multiply(w, f32(0.5)), "conv(x, f, 0.0)"},
      {"a reshape", "  w = variable(shape = [3, 18], label = 'w');\n", "  f = reshape(w, shape = [3, 2, 3, 3]);\n",
       {{"w", flat}}, w, "conv(x, f)"},
      {"a transpose", "  w = variable(shape = [2, 3, 3, 3], label = 'w');\n",
       "  f = transpose(w, axes = [1, 0, 2, 3]);\n", {{"w", io}}, w, "conv(x, f)"},
      {"an unsqueeze and a reshape", "  w = variable(shape = [3, 2, 9], label = 'w');\n",
       "  u = unsqueeze(w, axes = [3]);\n  f = reshape(u, shape = [3, 2, 3, 3]);\n", {{"w", three}}, w,
       "conv(x, f)"},
      {"a concat of two variables, sliced",
       "  a = variable(shape = [2, 2, 3, 3], label = 'a');\n  b = variable(shape = [2, 2, 3, 3], label = 'b');\n",
       "  c = concat([a, b], axis = 0);\n  f = slice(c, axes = [0], begin = [1], end = [4]);\n",
       {{"a", take(w, {2, 0}, 0)}, {"b", take(w, {1, 2}, 0)}}, take(w, {0, 1, 2}, 0), "conv(x, f)"},
      {"a scale per output channel, then a negation and an offset",
       "  w = variable(shape = [3, 2, 3, 3], label = 'w');\n  s = variable(shape = [3], label = 's');\n",
       "  g = mul(w, s);\n  h = neg(g);\n  f = add(h, 0.25);\n", {{"w", w}, {"s", s}},
       add(negative(multiply(w, reshape(s, {3, 1, 1, 1}))), f32(0.25)), "conv(x, f)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string graph = "version 1.0;\ngraph net( x ) -> ( y )\n{\n  x = external(shape = [1, 2, 5, 5]);\n" +
                              c.variables + c.filter + "  y = " + c.conv + ";\n}\n";
    // No padding given: NNEF pads the 3 x 3 window to keep the extent.
    expect_numbers(graph, c.data, {{"x", x}}, {{"y", conv_nchw(x, c.filter_value, {}, {1, 1, 1, 1})}});
  }
  // A depthwise conv of a computed filter: each channel by its own [1, 1, 3, 3] filter.
  const std::string graph = R"(version 1.0;
graph net( x ) -> ( y )
{
  x = external(shape = [1, 2, 5, 5]);
  dw = variable(shape = [2, 1, 3, 3], label = 'dw');
  f = mul(dw, 2.0);
  y = conv(x, f, groups = 0);
}
)";
  std::vector<NdArray> channels;
  for (std::int64_t ch = 0; ch < 2; ++ch) {
    channels.push_back(conv_nchw(take(x, {ch}, 1), take(multiply(dw, f32(2.0)), {ch}, 0), {}, {1, 1, 1, 1}));
  }
  expect_numbers(graph, {{"dw", dw}}, {{"x", x}}, {{"y", concatenate(channels, 1)}});
}

// Constants of four dimensions that join a computed tensor (concat) or are transposed
// themselves, laid out with the converted region.
TEST(NNEFNumbers, FourDimensionalConstantsBesideConvResults) {
  const NdArray x = seeded({1, 2, 3, 3}, 11), w = seeded({2, 2, 1, 1}, 12), w2 = seeded({2, 3, 1, 1}, 13);
  const std::string graph = R"(version 1.0;
graph net( x ) -> ( y )
{
  x = external(shape = [1, 2, 3, 3]);
  w = variable(shape = [2, 2, 1, 1], label = 'w');
  c = conv(x, w);
  k = constant(shape = [1, 1, 3, 3], value = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0]);
  joined = concat([c, k], axis = 1);
  w2 = variable(shape = [2, 3, 1, 1], label = 'w2');
  y = conv(joined, w2);
}
)";
  const NdArray k = NdArray::from_vector<float>({1, 2, 3, 4, 5, 6, 7, 8, 9}, Shape{1, 1, 3, 3});
  const NdArray joined = concatenate({conv_nchw(x, w), k}, 1);
  expect_numbers(graph, {{"w", w}, {"w2", w2}}, {{"x", x}}, {{"y", conv_nchw(joined, w2)}});
}

// NNEF broadcasting aligns operands at their first dimension: a [1, C] tensor is per
// channel beside [1, C, H, W], a [2] one per batch entry, and [2, 3] beside [2, 3, 4] is
// [2, 3, 1].
TEST(NNEFNumbers, BroadcastingAlignsAtTheFirstDimension) {
  const NdArray x = seeded({2, 3, 4, 4}, 14), v = seeded({1, 3}, 15), b = seeded({2}, 16);
  const NdArray p = seeded({2, 3, 4}, 17), q = seeded({2, 3}, 18), w = seeded({3, 3, 1, 1}, 19);
  const std::string graph = R"(version 1.0;
graph net( x, v, b, p, q ) -> ( y, z, s )
{
  x = external(shape = [2, 3, 4, 4]);
  v = external(shape = [1, 3]);
  b = external(shape = [2]);
  p = external(shape = [2, 3, 4]);
  q = external(shape = [2, 3]);
  w = variable(shape = [3, 3, 1, 1], label = 'w');
  c = conv(x, w);
  per_channel = mul(c, v);
  y = add(per_channel, b);
  z = sub(p, q);
  column = reshape(b, shape = [2, 1]);
  s = add(v, column);
}
)";
  const NdArray c = conv_nchw(x, w);
  const NdArray y = add(multiply(c, reshape(v, {1, 3, 1, 1})), reshape(b, {2, 1, 1, 1}));
  expect_numbers(graph, {{"w", w}}, {{"x", x}, {"v", v}, {"b", b}, {"p", p}, {"q", q}},
                 {{"y", y}, {"z", subtract(p, reshape(q, {2, 3, 1}))}, {"s", add(v, reshape(b, {2, 1}))}});
}

// prelu broadcasts its slopes as a binary operation does, so they may widen the result beyond
// x: [1, 3] beside slopes [2, 3] gives [2, 3], and [1, 3] beside [1, 3, 2] gives [1, 3, 2]
// (aligned at the first dimension). Per-channel slopes beside a 4-D x keep x's shape.
TEST(NNEFNumbers, PreluSlopesThatWidenTheResult) {
  const NdArray x = seeded({1, 3}, 40, -2.f, 2.f), a = seeded({2, 3}, 41), b = seeded({1, 3, 2}, 42);
  const NdArray f = seeded({1, 3, 4, 4}, 43, -2.f, 2.f), c = seeded({1, 3}, 44);
  const std::string graph = R"(version 1.0;
graph net( x, f ) -> ( y, z, g )
{
  x = external(shape = [1, 3]);
  f = external(shape = [1, 3, 4, 4]);
  a = variable(shape = [2, 3], label = 'a');
  b = variable(shape = [1, 3, 2], label = 'b');
  c = variable(shape = [1, 3], label = 'c');
  y = prelu(x, a);
  z = prelu(x, b);
  g = prelu(f, c);
}
)";
  const auto prelu = [](const NdArray& in, const NdArray& slopes) {
    const NdArray zero = NdArray::from_vector(std::vector<float>{0.f}, Shape{});
    return add(maximum(in, zero), multiply(slopes, minimum(in, zero)));
  };
  expect_numbers(graph, {{"a", a}, {"b", b}, {"c", c}}, {{"x", x}, {"f", f}},
                 {{"y", prelu(x, a)}, {"z", prelu(reshape(x, {1, 3, 1}), b)},
                  {"g", prelu(f, reshape(c, {1, 3, 1, 1}))}});
  // A literal slope is one number: beside an x of rank 0 the result keeps rank 0.
  const NdArray s = NdArray::from_vector(std::vector<float>{-1.5f}, Shape{});
  expect_numbers(R"(version 1.0;
graph net( s ) -> ( t )
{
  s = external(shape = []);
  t = prelu(s, 0.25);
}
)",
                 {}, {{"s", s}}, {{"t", NdArray::from_vector(std::vector<float>{-0.375f}, Shape{})}});
}

// Borders: 'constant' counts the padding as zeros (an average over the whole window, a
// maximum that a zero can win), 'ignore' leaves it out; a pad fills with its value.
TEST(NNEFNumbers, BordersAndPadValues) {
  const NdArray x = seeded({1, 2, 5, 5}, 20, -3.f, -1.f), u = seeded({1, 2, 5, 5}, 21), w = seeded({2, 2, 3, 3}, 22);
  const std::string graph = R"(version 1.0;
graph net( x, u ) -> ( avg_zeros, avg_ignore, max_zeros, max_ignore, padded, conv_ignore )
{
  x = external(shape = [1, 2, 5, 5]);
  u = external(shape = [1, 2, 5, 5]);
  avg_zeros = avg_pool(u, size = [1, 1, 3, 3], border = 'constant', padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);
  avg_ignore = avg_pool(u, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], border = 'ignore', padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);
  max_zeros = max_pool(x, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], border = 'constant', padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);
  max_ignore = max_pool(x, size = [1, 1, 3, 3], border = 'ignore', padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);
  padded = pad(u, padding = [(0, 0), (0, 0), (2, 0), (1, 1)], border = 'constant', value = 1.5);
  w = variable(shape = [2, 2, 3, 3], label = 'w');
  conv_ignore = conv(u, w, border = 'ignore', padding = [(1, 1), (1, 1)]);
}
)";
  // The pad of 1.5: rows 0 and 1 and the first and last column.
  std::vector<float> pv(2 * 7 * 7, 1.5f);
  const std::vector<float> uv = floats_of(u);
  for (int c = 0; c < 2; ++c)
    for (int h = 0; h < 5; ++h)
      for (int x_ = 0; x_ < 5; ++x_) pv[static_cast<std::size_t>((c * 7 + h + 2) * 7 + x_ + 1)] = uv[static_cast<std::size_t>((c * 5 + h) * 5 + x_)];
  const Pads one{1, 1, 1, 1};
  expect_numbers(graph, {{"w", w}}, {{"x", x}, {"u", u}},
                 {{"avg_zeros", pool_nchw(u, PoolKind::average, 3, 1, one, Border::zeros)},
                  {"avg_ignore", pool_nchw(u, PoolKind::average, 3, 2, one, Border::ignore)},
                  {"max_zeros", pool_nchw(x, PoolKind::max, 3, 2, one, Border::zeros)},
                  {"max_ignore", pool_nchw(x, PoolKind::max, 3, 1, one, Border::ignore)},
                  {"padded", NdArray::from_vector(pv, Shape{1, 2, 7, 7})},
                  {"conv_ignore", conv_nchw(u, w, {}, one)}});
}

// Slices whose end is 0 run to the end of the axis; negative bounds count from the end.
TEST(NNEFNumbers, SlicesToTheEndAndFromTheEnd) {
  const NdArray x = seeded({1, 4, 5, 6}, 23), w = seeded({4, 4, 1, 1}, 24);
  const std::string graph = R"(version 1.0;
graph net( x ) -> ( a, b )
{
  x = external(shape = [1, 4, 5, 6]);
  w = variable(shape = [4, 4, 1, 1], label = 'w');
  c = conv(x, w);
  a = slice(c, axes = [1, 3], begin = [1, -4], end = [0, 0]);
  b = slice(x, axes = [2], begin = [-3], end = [-1]);
}
)";
  const NdArray c = conv_nchw(x, w);
  const NdArray a = slice(c, {SliceSpec{}, SliceSpec{1, {}}, SliceSpec{}, SliceSpec{2, {}}});
  const NdArray b = slice(x, {SliceSpec{}, SliceSpec{}, SliceSpec{2, 4}});
  expect_numbers(graph, {{"w", w}}, {{"x", x}}, {{"a", a}, {"b", b}});
}

// Half-precision weights are widened to float32, exactly.
TEST(NNEFNumbers, HalfPrecisionWeights) {
  const NdArray w = astype(seeded({3, 2, 3, 3}, 25), dtypes::float16), x = seeded({1, 2, 5, 5}, 26);
  const std::string graph = R"(version 1.0;
graph net( x ) -> ( y )
{
  x = external(shape = [1, 2, 5, 5]);
  w = variable(shape = [3, 2, 3, 3], label = 'w');
  y = conv(x, w);
}
)";
  // No padding given: NNEF pads automatically, here one cell on every side.
  expect_numbers(graph, {{"w", w}}, {{"x", x}}, {{"y", conv_nchw(x, astype(w, dtypes::float32), {}, {1, 1, 1, 1})}});
}

// A linear layer of one output: its filter [1, K] stays a matrix.
TEST(NNEFNumbers, ALinearLayerOfOneOutput) {
  const NdArray x = seeded({2, 4}, 29), w = seeded({1, 4}, 30), b = seeded({1, 1}, 31);
  const std::string graph = R"(version 1.0;
graph net( x ) -> ( y )
{
  x = external(shape = [2, 4]);
  w = variable(shape = [1, 4], label = 'w');
  b = variable(shape = [1, 1], label = 'b');
  y = linear(x, w, b);
}
)";
  expect_numbers(graph, {{"w", w}, {"b", b}}, {{"x", x}}, {{"y", add(matmul(x, transpose(w, {1, 0})), b)}});
}

// The two models of AConvNetAndAChannelsLastConv on their numbers.
TEST(NNEFNumbers, TheChannelsLastConvUnderBothLayouts) {
  const NdArray x = seeded({1, 8, 8, 3}, 27), w = seeded({4, 3, 1, 1}, 28);
  const NdArray y = transpose(conv_nchw(transpose(x, {0, 3, 1, 2}), w), {0, 2, 3, 1});
  expect_numbers(kChannelsLast, {{"filter", w}}, {{"input", x}}, {{"output", y}});
}

// ---- the layout option, operations without importer, failures ----

TEST(NNEFEndToEnd, ALayoutOtherThanNchwOrNhwcIsAUsageError) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "net", kChannelsLast, {{"filter", filled({4, 3, 1, 1}, 0.f)}});
  for (const char* format : {"NCHW", "nhcw", ""}) {
    SCOPED_TRACE(format);
    const Conversion r = qnf_convert({dir / "net", "-o", dir / "bad.qnf", "--nnef-format", format});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("--nnef-format"));
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.qnf"));
  }
}

// Runs qnf-convert keeping what it writes to the warning stream.
struct Warned {
  int status;
  std::string err, warnings;
};
Warned qnf_convert_warnings(std::vector<std::string> args) {
  args.insert(args.begin(), "qnf-convert");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  ConsoleCapture console;
  LogCapture quiet_log;
  const int status = cli::run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, err.str(), console.warnings_text()};
}

// Operations without importer are passed through; each is named on standard error with
// its node, and a last warning says that the model does not compute what the source does.
TEST(NNEFEndToEnd, OperationsWithoutImporterAreSaidOnStandardError) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "net", R"(version 1.0;
graph net( x ) -> ( y )
{
  x = external(shape = [1, 2, 4, 4]);
  u = nearest_upsample(x, factor = [2, 2]);
  n = l2_normalization(u, axes = [1]);
  y = relu(n);
}
)");
  const Warned r = qnf_convert_warnings({dir / "net", "-o", dir / "net.qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.warnings, HasSubstr("WARNING: nearest_upsample 'u' (operation 1) has no importer: passed through as a "
                                    "reshape of its input 'x', whose shape [1, 2, 4, 4] it takes (the operation's "
                                    "own result shape is not computed)\n"));
  EXPECT_THAT(r.warnings, HasSubstr("WARNING: l2_normalization 'n' (operation 2) has no importer"));
  EXPECT_THAT(r.warnings, HasSubstr("WARNING: 2 operations without importer were passed through unchanged"));
  EXPECT_THAT(r.warnings, HasSubstr("the converted model does not compute what the source model computes\n"));

  testsupport::write_nnef_folder(dir / "max", R"(version 1.0;
graph net( x ) -> ( y )
{
  x = external(shape = [1, 2]);
  y = max(x, x);
}
)");
  const Warned refused = qnf_convert_warnings({dir / "max", "-o", dir / "max.qnf"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("max is not supported: max 'y' has no importer, and it cannot be passed through"));
}

// NNEF's add_n is a sum of adds, its operands broadcast: a per-channel mean [1, C, 1, 1]
// beside the conv [1, C, H, W] it was taken of and a whole [1, C, H, W] variable. The layer is
// of type none (QNF names no n-input sum), said on standard error; its Shape is the sum's, and
// its operands, summed as a runtime's own handling of add_n sums them, give the model's values.
TEST(NNEFNumbers, AnAddNOfAPerChannelMeanAndWholeTensors) {
  const NdArray x = seeded({1, 3, 4, 5}, 41), w = seeded({3, 3, 1, 1}, 42), k = seeded({1, 3, 4, 5}, 43);
  const std::string graph = R"(version 1.0;
graph net( x ) -> ( y )
{
  x = external(shape = [1, 3, 4, 5]);
  w = variable(shape = [3, 3, 1, 1], label = 'w');
  k = variable(shape = [1, 3, 4, 5], label = 'k');
  c = conv(x, w);
  m = mean_reduce(c, axes = [2, 3]);
  y = add_n([m, c, k]);
}
)";
  const NdArray c = conv_nchw(x, w);
  const NdArray y = add(add(mean(c, Axes{std::vector<std::int64_t>{2, 3}}, true), c), k);
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "model", graph, {{"w", w}, {"k", k}});
  for (const char* format : {"nchw", "nhwc"}) {
    SCOPED_TRACE(format);
    const Warned said = qnf_convert_warnings({dir / "model", "-o", dir / "y.qnf", "--nnef-format", format});
    ASSERT_EQ(said.status, 0) << said.err;
    EXPECT_THAT(said.warnings, HasSubstr("WARNING: QNF has no layer type for add_n 'y' (operation 5): it is written "
                                         "as a layer of type none, which names no computation. A file holding a "
                                         "layer of type `none` computes only with the runtime's own handling of "
                                         "that operation.\n"));

    const auto add_n = [](testsupport::QnfEvaluator& e) {
      e.handle_none("y", [](const std::vector<NdArray>& operands) {
        NdArray total = operands.at(0);
        for (std::size_t i = 1; i < operands.size(); ++i) total = add(total, operands[i]);
        return total;
      });
    };
    const testsupport::ConvertedModel converted =
        convert_test::convert_each_pass_skipped(dir / "model", {"--nnef-format", format}, add_n);
    ASSERT_TRUE(converted.converted) << converted.error;
    const auto nhwc = [&](const std::map<std::string, testsupport::Layout>& layouts, const std::string& name) {
      return layouts.at(name) == testsupport::Layout::nhwc_of_nchw;
    };
    const bool x_nhwc = nhwc(converted.input_layouts, "x"), y_nhwc = nhwc(converted.output_layouts, "y");
    const qnfx::Layer* sum = layer_named(*verified_model(converted.file), "y");
    ASSERT_TRUE(sum);
    EXPECT_EQ(qnfx::EnumNameOp(sum->Type()), std::string("none"));
    EXPECT_EQ(std::vector<int>(sum->Shape()->begin(), sum->Shape()->end()),
              (y_nhwc ? std::vector<int>{1, 4, 5, 3} : std::vector<int>{1, 3, 4, 5}));

    testsupport::QnfEvaluator model(converted.file);
    add_n(model);
    const auto outputs = model.run({{"x", x_nhwc ? transpose(x, {0, 2, 3, 1}) : x}});
    EXPECT_EQ(testsupport::compare_arrays("y", outputs.at("y").real, y_nhwc ? transpose(y, {0, 2, 3, 1}) : y, {}), "");
  }
}

// A failed shape check says why, on the lines after the error.
TEST(NNEFEndToEnd, AFailedShapeCheckCarriesItsCause) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "net", R"(version 1.0;
graph net( a, b ) -> ( y )
{
  a = external(shape = [2, 3]);
  b = external(shape = [3, 3]);
  y = add(a, b);
}
)");
  const Conversion r = qnf_convert({dir / "net", "-o", dir / "net.qnf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Shape propagation failed at node y\n"));
  EXPECT_THAT(r.err, HasSubstr("Binary operands could not be broadcast together with shapes [2, 3], [3, 3]"));
}

}  // namespace
}  // namespace kestrova_qnf
