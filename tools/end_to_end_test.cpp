// The example models through the driver and the writer, as the host program runs them:
// every file passes the QNF verifier, has the expected layers, and is the same on every run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"
#include "kestrova_qnf/qnf_reader/importer_table.hpp"
#include "kestrova_qnf/qnf_reader/qnf_test_support.hpp"
#include "qnf_convert_cli.hpp"
#include "qnf_generated.h"
#include "testsupport/example_models.hpp"
#include "kestrova_qnf/model_writer/memory/test_font_caches.hpp"
#include "testsupport/qnf_file_compare.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf {
namespace {

namespace fs = std::filesystem;
namespace qnfx = kestrova::qnfx;

struct Converted {
  FileBytes bytes;
  std::string printed;
};

Converted convert(const ModelBytes& model, ExporterOptions options = {}) {
  ConsoleCapture capture;
  KestrovaOptimizer driver(model);
  KestrovaExporter writer(driver, "example", std::move(options));
  Converted out{writer.run(), {}};
  out.printed = capture.text();
  return out;
}

const qnfx::Model* verified(const FileBytes& bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  EXPECT_TRUE(qnfx::VerifyModelBuffer(verifier));
  EXPECT_TRUE(qnfx::ModelBufferHasIdentifier(bytes.data()));
  return qnfx::GetModel(bytes.data());
}

std::map<std::string, int> layer_types(const qnfx::Model* m) {
  std::map<std::string, int> counts;
  for (const auto* layer : *m->Layers()) ++counts[qnfx::EnumNameOp(layer->Type())];
  return counts;
}

struct Example {
  const char* name;
  ModelBytes (*make)();
  std::map<std::string, int> expected_layers;  // layer type -> count (types not listed: any)
  std::size_t layers;
  std::size_t outputs;
};

ModelBytes float_mobilenet() { return testsupport::mobilenet_v1({}); }
ModelBytes int8_mobilenet() {
  testsupport::MobileNetConfig c;
  c.int8 = true;
  return testsupport::mobilenet_v1(c);
}

class ExampleModels : public ::testing::TestWithParam<Example> {};

TEST_P(ExampleModels, ConvertToVerifiedDeterministicFiles) {
  const Example& ex = GetParam();
  const ModelBytes model = ex.make();
  const Converted first = convert(model);
  const qnfx::Model* m = verified(first.bytes);
  EXPECT_EQ(first.printed.find("WARNING"), std::string::npos) << first.printed;
  EXPECT_EQ(m->Layers()->size(), ex.layers);
  ASSERT_NE(m->Outputs(), nullptr);
  EXPECT_EQ(m->Outputs()->size(), ex.outputs);
  const auto types = layer_types(m);
  for (const auto& [type, count] : ex.expected_layers) {
    EXPECT_EQ(types.count(type) ? types.at(type) : 0, count) << type;
  }
  // Every layer's inputs name earlier layers.
  for (std::uint32_t i = 0; i < m->Layers()->size(); ++i) {
    const auto* inputs = m->Layers()->Get(i)->Inputs();
    if (!inputs) continue;
    for (auto in : *inputs) EXPECT_LT(in, i) << m->Layers()->Get(i)->Name()->str();
  }
  EXPECT_TRUE(convert(model).bytes == first.bytes) << "two runs gave different files";
}

INSTANTIATE_TEST_SUITE_P(
    , ExampleModels,
    ::testing::Values(
        // 27 convs of the body plus the logits conv, each with filter and bias constants;
        // the reshape's shape operand is folded away.
        Example{"mobilenet_v1_float", &float_mobilenet,
                {{"input", 1}, {"conv2d", 28}, {"constant", 56}, {"pool2d", 1}, {"reshape", 1},
                 {"softmax", 1}},
                88, 1},
        Example{"mobilenet_v1_int8", &int8_mobilenet,
                {{"input", 1}, {"conv2d", 28}, {"constant", 56}, {"quant", 1}, {"dequant", 1},
                 {"softmax", 1}},
                90, 1},
        // The mean over height and width becomes the third pooling layer.
        Example{"all_operators", &testsupport::all_operators_model,
                {{"input", 1}, {"conv2d", 3}, {"deconv2d", 1}, {"pool2d", 3}, {"resize", 2},
                 {"softmax", 1}, {"dense", 1}, {"quant", 1}, {"dequant", 1}},
                76, 2}),
    [](const ::testing::TestParamInfo<Example>& info) { return std::string(info.param.name); });

// The int8 example with every combination of boundary types: the file's input and output
// layers carry the requested types, and quantised layers keep finite, positive scales.
TEST(EndToEnd, Int8MobileNetTakesTheRequestedBoundaryTypes) {
  const ModelBytes model = int8_mobilenet();
  const std::pair<const char*, qnfx::Datatype> types[] = {
      {"uint8", qnfx::Datatype::U8}, {"int8", qnfx::Datatype::I8}, {"float32", qnfx::Datatype::F32}};
  for (const auto& [in_name, in_type] : types) {
    for (const auto& [out_name, out_type] : types) {
      ConsoleCapture quiet;
      OptimizerOptions options;
      options.input_type = in_name;
      options.output_type = out_name;
      KestrovaOptimizer driver(model, options);
      KestrovaExporter writer(driver, "example");
      const FileBytes bytes = writer.run();
      const qnfx::Model* m = verified(bytes);
      const auto* input = m->Layers()->Get(m->Inputs()->Get(0));
      const auto* output = m->Layers()->Get(m->Outputs()->Get(0));
      EXPECT_EQ(input->Datatype(), in_type) << in_name << " -> " << out_name;
      EXPECT_EQ(output->Datatype(), out_type) << in_name << " -> " << out_name;
      for (const auto* layer : *m->Layers()) {
        if (!layer->Scale()) continue;
        for (float scale : *layer->Scale()) {
          EXPECT_TRUE(std::isfinite(scale) && scale > 0) << layer->Name()->str();
        }
      }
    }
  }
}

// A conv followed by a per-channel multiply, a bias add and relu6 (a batch normalisation as
// converters often leave it) becomes one conv with activation relu6 and folded weights.
TEST(EndToEnd, ConvMultiplyAddRelu6FoldIntoOneConv) {
  using testsupport::BuiltinOperator;
  using testsupport::TensorType;
  testsupport::TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
  const int w = b.constant<float>("w", {2, 1, 1, 2}, {1, 2, 3, 4});  // out, h, w, in
  const int conv = b.tensor("conv", TensorType::FLOAT32, {1, 4, 4, 2});
  tflite_schema::Conv2DOptionsT o;
  o.stride_w = o.stride_h = 1;
  b.op(BuiltinOperator::CONV_2D, {x, w, -1}, {conv}, o);
  const int scaled = b.tensor("scaled", TensorType::FLOAT32, {1, 4, 4, 2});
  b.op(BuiltinOperator::MUL, {conv, b.constant<float>("gamma", {2}, {10, 100})}, {scaled},
       tflite_schema::MulOptionsT{});
  const int shifted = b.tensor("shifted", TensorType::FLOAT32, {1, 4, 4, 2});
  b.op(BuiltinOperator::ADD, {scaled, b.constant<float>("beta", {2}, {0.5f, -0.5f})}, {shifted},
       tflite_schema::AddOptionsT{});
  const int out = b.tensor("out", TensorType::FLOAT32, {1, 4, 4, 2});
  b.op(BuiltinOperator::RELU6, {shifted}, {out});
  b.output(out);

  ConsoleCapture quiet;
  KestrovaOptimizer driver(b.finish());
  driver.optimize();
  const Graph& g = driver.kx_nx_graph;
  std::vector<std::string> convs;
  for (const auto& name : g.nodes()) {
    const std::string op = g.node(name).at("op").as_text();
    EXPECT_TRUE(op == "conv" || op == "constant" || op == "external") << name << " is " << op;
    if (op == "conv") convs.push_back(name);
  }
  ASSERT_EQ(convs.size(), 1u);
  const Record& c = g.node(convs[0]);
  EXPECT_EQ(convs[0], "out");  // the conv took the model output's name
  EXPECT_EQ(c.at("activation").as_text(), "relu6");
  // Filter laid out height, width, in, out and scaled per output channel.
  EXPECT_EQ(driver.tensor_dict.at(c.at("filter").as_text()).to_doubles(),
            (std::vector<double>{10, 300, 20, 400}));
  EXPECT_EQ(driver.tensor_dict.at(c.at("bias").as_text()).to_doubles(),
            (std::vector<double>{0.5, -0.5}));
  KestrovaExporter writer(driver, "fused");
  const FileBytes bytes = writer.run();
  const qnfx::Model* m = verified(bytes);
  EXPECT_EQ(layer_types(m).at("conv2d"), 1);
}

// A max pool skips its own padding where an explicit zero pad offers zeros as candidates: a
// PAD in front of a VALID MAX_POOL stays a pad layer; in front of a VALID CONV_2D (which pads
// with zeros itself) it goes into the conv's padding.
TEST(EndToEnd, PadStaysInFrontOfAPoolAndGoesIntoAConv) {
  using testsupport::BuiltinOperator;
  using testsupport::TensorType;
  for (const bool pool : {true, false}) {
    SCOPED_TRACE(pool ? "max pool" : "conv");
    testsupport::TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
    const int padded = b.tensor("padded", TensorType::FLOAT32, {1, 6, 6, 2});
    b.op(BuiltinOperator::PAD, {x, b.constant<std::int32_t>("pads", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0})},
         {padded}, tflite_schema::PadOptionsT{});
    const int out = b.tensor("out", TensorType::FLOAT32, {1, 3, 3, 2});
    if (pool) {
      tflite_schema::Pool2DOptionsT o;
      o.padding = tflite_schema::Padding::VALID;
      o.stride_w = o.stride_h = 2;
      o.filter_width = o.filter_height = 2;
      b.op(BuiltinOperator::MAX_POOL_2D, {padded}, {out}, o);
    } else {
      tflite_schema::Conv2DOptionsT o;
      o.padding = tflite_schema::Padding::VALID;
      o.stride_w = o.stride_h = 2;
      const int w = b.constant<float>("w", {2, 2, 2, 2}, std::vector<float>(16, 0.5f));
      b.op(BuiltinOperator::CONV_2D, {padded, w, -1}, {out}, o);
    }
    b.output(out);
    ConsoleCapture quiet;
    KestrovaOptimizer driver(b.finish());
    KestrovaExporter writer(driver, "padded");
    const auto types = layer_types(verified(writer.run()));
    EXPECT_EQ(types.count("pad"), pool ? 1u : 0u);
    EXPECT_EQ(types.count(pool ? "pool2d" : "conv2d"), 1u);
  }
}

TEST(OperatorExample, UsesEveryOperatorTheReaderConverts) {
  const auto used = testsupport::all_operators_model_ops();
  for (const char* op : {"ADD", "SUB", "MUL", "DIV", "PRELU", "FLOOR", "LOGISTIC", "RELU", "RELU6",
                         "TANH", "EXP", "NEG", "SIN", "SQRT", "ABS", "COS", "ELU", "SOFTMAX",
                         "LEAKY_RELU", "HARD_SWISH", "QUANTIZE", "DEQUANTIZE", "CONV_2D",
                         "DEPTHWISE_CONV_2D", "TRANSPOSE_CONV", "AVERAGE_POOL_2D", "MAX_POOL_2D",
                         "FULLY_CONNECTED", "PAD", "PADV2", "RESIZE_BILINEAR",
                         "RESIZE_NEAREST_NEIGHBOR", "SPACE_TO_BATCH_ND", "BATCH_TO_SPACE_ND",
                         "CONCATENATION", "RESHAPE", "SQUEEZE", "EXPAND_DIMS", "TRANSPOSE", "PACK",
                         "UNPACK", "SPLIT", "SPLIT_V", "SLICE", "STRIDED_SLICE", "MEAN", "SHAPE",
                         "FILL"}) {
    EXPECT_NE(std::find(used.begin(), used.end(), op), used.end()) << op;
  }
}

TEST(OperatorExample, MemoryMapPictureIsWrittenWhenAsked) {
  const fs::path dir = fs::temp_directory_path() / ("kq_e2e_map_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ExporterOptions options;
  options.save_map = dir.string();
  const Converted out = convert(testsupport::all_operators_model(), options);
  verified(out.bytes);
  const fs::path png = dir / "mem_map.png";
  ASSERT_TRUE(fs::exists(png));
  char signature[8] = {};
  std::ifstream(png, std::ios::binary).read(signature, 8);
  EXPECT_EQ(std::string(signature + 1, 3), "PNG");
  fs::remove_all(dir);
}

// ---- converting a QNF file again ----

// A scratch directory with the example models written into it as files.
class QNFRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kq_e2e_qnf_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write_model(const std::string& name, const ModelBytes& bytes) const {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    return path;
  }
  // qnf-convert model -o output: the exit status, with standard error in `err`.
  static int qnf_convert(const fs::path& model, const fs::path& output, std::string* err = nullptr) {
    ConsoleCapture quiet;
    const std::string model_text = model.string(), output_text = output.string();
    const char* argv[] = {"qnf-convert", model_text.c_str(), "-o", output_text.c_str()};
    std::ostringstream out, errors;
    const int status = cli::run(4, argv, out, errors);
    if (err) *err = errors.str();
    return status;
  }
  static std::vector<std::uint8_t> contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// The float example converted, then its QNF file converted again: the second file holds the
// same layers, operands, parameters and constant data as the first.
TEST_F(QNFRoundTrip, FloatMobileNetConvertsAgainToTheSameLayers) {
  const fs::path tflite = write_model("mobilenet_v1_float.tflite", float_mobilenet());
  const fs::path first = dir_ / "first.qnf", second = dir_ / "second.qnf";
  ASSERT_EQ(qnf_convert(tflite, first), cli::kExitOk);
  std::string err;
  ASSERT_EQ(qnf_convert(first, second, &err), cli::kExitOk) << err;
  const auto a = contents(first), b = contents(second);
  EXPECT_EQ(testsupport::qnf_differences(a, b), "");
  EXPECT_EQ(qnfx::GetModel(b.data())->Layers()->size(), 88u);
}

// Files holding layer types the reader does not read back end with the first such layer,
// named by its index, name and type.
TEST_F(QNFRoundTrip, FilesWithLayersTheReaderDoesNotReadAreRefused) {
  const std::pair<const char*, ModelBytes> cases[] = {
      {"mobilenet_v1_int8", int8_mobilenet()},            // quant (80) after the constants
      {"all_operators", testsupport::all_operators_model()}};  // deconv2d (62) first
  for (const auto& [name, model] : cases) {
    SCOPED_TRACE(name);
    const fs::path first = dir_ / (std::string(name) + ".qnf"), second = dir_ / "second.qnf";
    ASSERT_EQ(qnf_convert(write_model(std::string(name) + ".tflite", model), first), cli::kExitOk);
    // The first layer type outside the reader's table, in stored order.
    std::string expected;
    const auto bytes = contents(first);
    std::size_t index = 0;
    for (const auto* layer : *qnfx::GetModel(bytes.data())->Layers()) {
      const int code = static_cast<int>(layer->Type());
      if (!qnf_reader::layer_types().count(code)) {
        expected = "ValueError: The QNF layer " + std::to_string(index) + " ('" + layer->Name()->str() +
                   "') of type " + qnfx::EnumNameOp(layer->Type()) + " (code " + std::to_string(code) +
                   ") is a layer the reader does not read back: the file cannot be converted again\n";
        break;
      }
      ++index;
    }
    std::string err;
    EXPECT_EQ(qnf_convert(first, second, &err), cli::kExitConversionError);
    EXPECT_EQ(err, expected);
    EXPECT_FALSE(fs::exists(second));
  }
}

// A layer that reads itself becomes a self-loop, which the conversion refuses as a cycle
// instead of running on.
TEST_F(QNFRoundTrip, ASelfReferenceEndsInTheCycleError) {
  using namespace qnf_test;
  const fs::path model = write_model(
      "loop.qnf", std::make_shared<const std::vector<std::uint8_t>>(buffer(
                      {.layers = std::vector<Layer>{{.type = 1, .name = "in", .shape = Ints{1, 4}},
                                                    {.type = 20, .name = "loop", .shape = Ints{1, 4},
                                                     .inputs = std::vector<std::uint32_t>{0, 1}}},
                       .inputs = std::vector<std::uint32_t>{0},
                       .outputs = std::vector<std::uint32_t>{1}})));
  std::string err;
  EXPECT_EQ(qnf_convert(model, dir_ / "out.qnf", &err), cli::kExitConversionError);
  EXPECT_EQ(err.rfind("GraphError: ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(dir_ / "out.qnf"));
}

}  // namespace
}  // namespace kestrova_qnf
