#include "qnf_convert_cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <set>
#include <thread>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/passes/required_passes.hpp"
#include "qnf_generated.h"
#include "testsupport/fuzz_findings.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/tflite_model_builder.hpp"
#include "testsupport/zidud_layer_models.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf::cli {
namespace {

namespace fs = std::filesystem;

ParseOutcome parse(std::vector<std::string> args, std::string* out_text = nullptr,
                   std::string* err_text = nullptr) {
  args.insert(args.begin(), "qnf-convert");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  ParseOutcome o = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  if (out_text) *out_text = out.str();
  if (err_text) *err_text = err.str();
  return o;
}

TEST(QnfConvertCli, DefaultsLeaveEveryOptionAtItsLibraryDefault) {
  const auto o = parse({"models/net.tflite"});
  ASSERT_TRUE(o.request);
  const ConvertRequest& r = *o.request;
  EXPECT_EQ(r.output, "net.qnf");
  EXPECT_EQ(r.name, "net");
  EXPECT_FALSE(r.driver.skip_optimizations.has_value());
  EXPECT_FALSE(r.driver.default_shape.has_value());
  EXPECT_TRUE(r.driver.panel_shuffle.is_none());
  EXPECT_TRUE(r.driver.subgraph_names.first.empty());
  EXPECT_EQ(r.driver.input_type, "none");
  EXPECT_TRUE(r.writer.mem_map);
  EXPECT_TRUE(r.writer.opt_map);
  EXPECT_FALSE(r.writer.save_map.has_value());
  EXPECT_FALSE(r.writer.copy_layers.has_value());
  EXPECT_FALSE(r.writer.labels.has_value());
  EXPECT_EQ(r.writer.normalization, "none");
}

TEST(QnfConvertCli, OptionsMapOntoDriverAndWriter) {
  const fs::path labels = fs::temp_directory_path() / "kq_cli_labels.txt";
  std::ofstream(labels) << "cat\r\ndog\n";
  const auto o = parse({"m.tflite", "-o", "out/x.qnf", "--skip-optimizations", "conv_bn,relu6",
                        "--default-shape", "1,96,96,3", "--panel-shuffle", "armv8", "--quantize",
                        "--input-type", "uint8", "--output-type", "float32", "--num-samples", "4",
                        "--model-input-type", "int8", "--subgraph-inputs", "a,b",
                        "--subgraph-outputs", "c", "--quant-tensor", "--quant-channel",
                        "--force-quant-tensor", "--quant-norm", "signed",
                        "--activation-datatype", "uint8", "--transpose-conv-filter-datatype",
                        "uint8", "--onnx-input-format", "nchw", "--nnef-format", "nchw",
                        "--name", "net", "--no-mem-map", "--no-opt-map",
                        "--save-layers", "l1,l2", "--copy-layers", "s:t", "--copy-layers", "u:v",
                        "--svm", "svmdir", "--ext-constant", "k=1,2.5", "--labels", labels.string(),
                        "--input-names", "in0", "--output-names", "o0,o1", "--normalization",
                        "mean_std"});
  fs::remove(labels);
  ASSERT_TRUE(o.request);
  const ConvertRequest& r = *o.request;
  const OptimizerOptions& d = r.driver;
  const ExporterOptions& w = r.writer;
  EXPECT_EQ(r.output, "out/x.qnf");
  EXPECT_EQ(r.name, "net");
  EXPECT_EQ(*d.skip_optimizations, (TextList{"conv_bn", "relu6"}));
  EXPECT_EQ(*d.default_shape, (IntList{1, 96, 96, 3}));
  EXPECT_EQ(d.panel_shuffle.as_text(), "armv8");
  EXPECT_TRUE(d.quantize);
  EXPECT_EQ(d.input_type, "uint8");
  EXPECT_EQ(d.output_type, "float32");
  EXPECT_EQ(d.num_samples, 4);
  EXPECT_EQ(d.model_input_type, dtypes::int8);
  EXPECT_EQ(d.subgraph_names.first, (TextList{"a", "b"}));
  EXPECT_EQ(d.subgraph_names.second, (TextList{"c"}));
  EXPECT_TRUE(d.quant_tensor && d.quant_channel && d.force_quant_tensor);
  EXPECT_EQ(d.quant_norm, "signed");
  EXPECT_EQ(d.activation_datatype, "uint8");
  EXPECT_EQ(d.transpose_conv_filter_datatype, "uint8");
  EXPECT_EQ(d.onnx_input_format, "nchw");
  EXPECT_EQ(d.nnef_format, "nchw");
  EXPECT_FALSE(w.mem_map);
  EXPECT_FALSE(w.opt_map);
  EXPECT_EQ(*w.save_layers, (TextList{"l1", "l2"}));
  EXPECT_EQ(*w.copy_layers, (std::vector<TextList>{{"s", "t"}, {"u", "v"}}));
  EXPECT_EQ(*w.svm, "svmdir");
  ASSERT_EQ(w.ext_constants->size(), 1u);
  EXPECT_EQ((*w.ext_constants)[0].first, "k");
  EXPECT_EQ((*w.ext_constants)[0].second.to_doubles(), (std::vector<double>{1.0, 2.5}));
  EXPECT_EQ(*w.labels, (TextList{"cat", "dog"}));
  EXPECT_EQ(*w.input_names, (TextList{"in0"}));
  EXPECT_EQ(*w.output_names, (TextList{"o0", "o1"}));
  EXPECT_EQ(w.normalization, "mean_std");
}

TEST(QnfConvertCli, AnEmptySkipListSkipsNothing) {
  const auto o = parse({"m.tflite", "--skip-optimizations", ""});
  ASSERT_TRUE(o.request);
  ASSERT_TRUE(o.request->driver.skip_optimizations.has_value());
  EXPECT_TRUE(o.request->driver.skip_optimizations->empty());
}

TEST(QnfConvertCli, HelpVersionAndUsageErrors) {
  std::string out, err;
  EXPECT_EQ(parse({"--help"}, &out).exit_code, kExitOk);
  EXPECT_NE(out.find("--copy-layers"), std::string::npos);
  EXPECT_EQ(parse({"--version"}, &out).exit_code, kExitOk);
  EXPECT_NE(out.find("runtime"), std::string::npos);
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"m.tflite", "--default-shape", "1,x,3"},
      {"m.tflite", "--copy-layers", "nocolon"},
      {"m.tflite", "--model-input-type", "float8"},
      {"m.tflite", "--ext-constant", "=1"},
      {"m.tflite", "--labels", "/nonexistent/labels.txt"},
      {"m.tflite", "--labels", fs::temp_directory_path().string()},  // a directory
      {"m.tflite", "--no-such-option"},
  };
  for (const auto& args : bad) {
    const auto o = parse(args, nullptr, &err);
    EXPECT_FALSE(o.request);
    EXPECT_EQ(o.exit_code, kExitUsage) << (args.empty() ? "" : args.back());
    EXPECT_NE(err.find("--help"), std::string::npos);
  }
}

// --ext-constant values are stored as float32 holds them: each number rounded to the nearest
// float32, one too small for float32 (or for float64) a subnormal or 0; infinity and NaN as
// given. A finite number beyond float32's range (or float64's) is a usage error naming the
// constant and the value, as is a text that is no number.
TEST(QnfConvertCli, ExtConstantValuesAreStoredAsFloat32HoldsThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto f32 = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  struct Case {
    std::string value;
    std::vector<double> stored;  // empty: refused
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"kx=0.1,-2.5,7", {f32(0.1), -2.5, 7.0}},
      {"kx=1e-320", {0.0}},
      {"kx=-1e-320,1e-400", {-0.0, 0.0}},
      {"kx=1e-40", {f32(1e-40)}},  // a float32 subnormal
      {"kx=3.4028234e38,-3.4028235e38", {f32(3.4028234e38), -f32(3.4028235e38)}},
      {"kx=inf,-inf", {inf, -inf}},
      {"kx=1e300", {}, "the constant kx takes the value 1e300, which lies beyond float32"},
      {"kx=3.4028236e38", {}, "the constant kx takes the value 3.4028236e38, which lies beyond float32"},
      {"kx=1,2,-1e39", {}, "the constant kx takes the value -1e39, which lies beyond float32"},
      {"kx=1e400", {}, "the constant kx takes the value 1e400, which lies beyond float32"},
      {"kx=abc", {}, "'abc' is not a number"},
      {"kx=1.5x", {}, "'1.5x' is not a number"},
      {"kx=1,,2", {}, "'' is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string err;
    const auto o = parse({"m.tflite", "--ext-constant", c.value}, nullptr, &err);
    if (c.stored.empty()) {
      EXPECT_FALSE(o.request);
      EXPECT_EQ(o.exit_code, kExitUsage);
      EXPECT_THAT(err, ::testing::HasSubstr("--ext-constant: " + c.error));
      continue;
    }
    ASSERT_TRUE(o.request) << err;
    const auto& constants = o.request->writer.ext_constants;
    ASSERT_TRUE(constants && constants->size() == 1u);
    const NdArray& values = constants->front().second;
    EXPECT_EQ(values.dtype(), dtypes::float32);
    const std::vector<double> got = values.to_doubles();
    ASSERT_EQ(got.size(), c.stored.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.stored[i]) << "value " << i;
      EXPECT_EQ(std::signbit(got[i]), std::signbit(c.stored[i])) << "value " << i;
    }
  }
}

// An option with a closed set of values refuses any other while the command line is read,
// naming the values it takes; --help lists them too.
TEST(QnfConvertCli, OptionValuesOutsideTheirSetAreUsageErrors) {
  struct Case {
    std::string option, value, allowed;
  };
  const std::vector<Case> cases = {
      {"--panel-shuffle", "foo", "{armv7,armv8,avx2}"},
      {"--onnx-input-format", "foo", "{none,nchw,nhwc}"},
      {"--nnef-format", "NCHW", "{nchw,nhwc}"},
      {"--input-type", "foo", "{none,float32,int8,uint8}"},
      {"--output-type", "int16", "{none,float32,int8,uint8}"},
      {"--activation-datatype", "int8", "{none,uint8}"},
      {"--transpose-conv-filter-datatype", "int8", "{none,uint8}"},
      {"--model-input-type", "int16", "{float32,int8,uint8}"},
      {"--quant-norm", "foo", "{unsigned,signed}"},
      {"--skip-optimizations", "conv_bn,nosuchpass", "'nosuchpass' is not a pass key; the keys are const_combine,"},
      {"--skip-optimizations", "conv_bn,", "'' is not a pass key"},
  };
  std::string help;
  ASSERT_EQ(parse({"--help"}, &help).exit_code, kExitOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.value);
    std::string err;
    const auto o = parse({"m.tflite", c.option, c.value}, nullptr, &err);
    EXPECT_FALSE(o.request);
    EXPECT_EQ(o.exit_code, kExitUsage);
    EXPECT_THAT(err, ::testing::HasSubstr(c.option));
    EXPECT_THAT(err, ::testing::HasSubstr(c.allowed));
    if (c.allowed.starts_with("{")) {
      EXPECT_THAT(help, ::testing::HasSubstr(c.allowed));
    }
  }
}

// The keys --skip-optimizations takes are the pipeline's own: each is listed, and accepted
// unless the file needs its pass, which is refused with the reason.
TEST(QnfConvertCli, EveryPassKeyOfThePipelineIsListedAndTaken) {
  std::vector<std::string> keys;
  for (const auto& step : GraphPasses::pipeline()) {
    if (step.skip_key && std::find(keys.begin(), keys.end(), step.skip_key) == keys.end()) {
      keys.emplace_back(step.skip_key);
    }
  }
  ASSERT_THAT(keys, ::testing::Contains("conv_mul4"));
  std::string help, all;
  ASSERT_EQ(parse({"--help"}, &help).exit_code, kExitOk);
  std::vector<std::string> skippable;
  for (const auto& key : keys) {
    EXPECT_THAT(help, ::testing::HasSubstr(key));
    const bool required = std::any_of(required_passes().begin(), required_passes().end(),
                                      [&key](const auto& r) { return key == r.skip_key; });
    if (required) {
      std::string err;
      EXPECT_FALSE(parse({"m.tflite", "--skip-optimizations", "conv_bn," + key}, nullptr, &err).request);
      EXPECT_THAT(err, ::testing::HasSubstr(key + " cannot be skipped: "));
      continue;
    }
    skippable.push_back(key);
    all += (all.empty() ? "" : ",") + key;
  }
  EXPECT_THAT(help, ::testing::HasSubstr("the file needs transpose_conv_rotate, which cannot be skipped"));
  const auto o = parse({"m.tflite", "--skip-optimizations", all});
  ASSERT_TRUE(o.request);
  EXPECT_EQ(*o.request->driver.skip_optimizations, skippable);
}

class QnfConvertRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kq_cli_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  int run_cli(std::vector<std::string> args, std::string& out, std::string& err) {
    args.insert(args.begin(), "qnf-convert");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream o, e;
    ConsoleCapture progress;
    const int rc = run(static_cast<int>(argv.size()), argv.data(), o, e);
    out = o.str();
    err = e.str();
    progress_ = progress.text();
    warnings_ = progress.warnings_text();
    return rc;
  }
  fs::path write_model(const std::string& name, const ModelBytes& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
    return path;
  }
  fs::path dir_;
  std::string progress_;  // the converter's progress lines of the last run
  std::string warnings_;  // and its warnings (standard error in qnf-convert)
};

std::vector<char> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A float model "x" -> relu "y" -> relu "z", with the given name for its output tensor.
ModelBytes relu_chain(const std::string& output = "z") {
  testsupport::TFLiteModelBuilder b;
  const int x = b.input("x", testsupport::TensorType::FLOAT32, {1, 4, 4, 3});
  const int y = b.tensor("y", testsupport::TensorType::FLOAT32, {1, 4, 4, 3});
  const int z = b.tensor(output, testsupport::TensorType::FLOAT32, {1, 4, 4, 3});
  b.op(testsupport::BuiltinOperator::RELU, {x}, {y});
  b.op(testsupport::BuiltinOperator::RELU, {y}, {z});
  b.output(z);
  return b.finish();
}

TEST_F(QnfConvertRun, WritesTheFileAndASummary) {
  testsupport::TFLiteModelBuilder b;
  const int x = b.input("x", testsupport::TensorType::FLOAT32, {1, 4, 4, 3});
  b.output(x);
  const ModelBytes bytes = b.finish();
  const fs::path model = dir_ / "identity.tflite";
  std::ofstream(model, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  const fs::path out_file = dir_ / "identity.qnf";
  std::string out, err;
  ASSERT_EQ(run_cli({model.string(), "-o", out_file.string()}, out, err), kExitOk) << err;
  ASSERT_TRUE(fs::exists(out_file));
  EXPECT_EQ(out, "Wrote " + out_file.string() + " (" + std::to_string(fs::file_size(out_file)) +
                     " bytes, 1 layers)\n"
                     "  input x: [1, 4, 4, 3] float32\n"
                     "  output x: [1, 4, 4, 3] float32\n");
  std::ifstream in(out_file, std::ios::binary);
  char head[8] = {};
  in.read(head, 8);
  EXPECT_EQ(std::string(head + 4, 4), "QNFx");
}

// The summary line of a quantised input or output gives its grid, which a user feeds or
// reads values on: the fixed grid of an input that --input-type quantises without a quantize
// behind it, the model's own grid, and the scales of a constant stored on several. A float
// output dequantised from a grid holds real values: no grid.
TEST_F(QnfConvertRun, TheSummaryGivesTheGridOfAQuantisedInputOrOutput) {
  namespace ts = testsupport;
  const auto relu_model = [](ts::TensorType type, std::optional<ts::Quant> grid) {
    ts::TFLiteModelBuilder b;
    const int x = b.input("x", type, {1, 2, 2, 3}, grid);
    const int y = b.tensor("y", type, {1, 2, 2, 3}, grid);
    b.op(ts::BuiltinOperator::RELU, {x}, {y});
    b.output(y);
    return b.finish();
  };
  const auto per_axis_constant = [] {
    ts::TFLiteModelBuilder b;
    const int x = b.input("x", ts::TensorType::FLOAT32, {1, 3});
    const int y = b.tensor("y", ts::TensorType::FLOAT32, {1, 3});
    b.op(ts::BuiltinOperator::RELU, {x}, {y});
    b.output(y);
    b.output(b.constant<std::int8_t>("w", {3}, {1, -2, 3}, ts::Quant::per_channel({0.5f, 0.25f, 2.0f}, {0, 1, -1}, 0)));
    return b.finish();
  };
  // x -> QuantizeLinear -> DequantizeLinear = y: the dequant layer carries the grid it reads.
  const auto dequantised = [] {
    using TP = onnx::TensorProto;
    ts::ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3});
    b.initializer(ts::tensor<float>("s", {}, {0.5f}));
    b.initializer(ts::tensor<std::int8_t>("z", {}, {2}));
    b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
    b.node("DequantizeLinear", {"q", "s", "z"}, {"y"});
    b.output("y");
    return b.finish();
  };
  struct Case {
    std::string what;
    std::function<ModelBytes()> model;
    std::vector<std::string> options;
    std::string lines;
    std::string file = "m.tflite";
  };
  const std::vector<Case> cases = {
      {"float input quantised to uint8 on the fixed grid", [&] { return relu_model(ts::TensorType::FLOAT32, {}); },
       {"--input-type", "uint8"},
       "  input x: [1, 2, 2, 3] uint8, scale 0.0078125, zero point 128\n  output y: [1, 2, 2, 3] float32\n"},
      {"float input quantised to int8 on the fixed grid", [&] { return relu_model(ts::TensorType::FLOAT32, {}); },
       {"--input-type", "int8"},
       "  input x: [1, 2, 2, 3] int8, scale 0.0078125, zero point 0\n  output y: [1, 2, 2, 3] float32\n"},
      {"int8 model on its own grid", [&] { return relu_model(ts::TensorType::INT8, ts::Quant::per_tensor(0.02f, 1)); },
       {},
       "  input x: [1, 2, 2, 3] int8, scale 0.02, zero point 1\n"
       "  output y: [1, 2, 2, 3] int8, scale 0.02, zero point 1\n"},
      {"a constant output of one scale per entry", per_axis_constant, {},
       "  input x: [1, 3] float32\n  output y: [1, 3] float32\n"
       "  output w: [3] int8, scales [0.5, 0.25, 2] along axis 0, zero points [0, 1, -1]\n"},
      {"a float output dequantised from a grid", dequantised, {}, "  input x: [1, 3] float32\n  output y: [1, 3] float32\n",
       "m.onnx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ModelBytes bytes = c.model();
    const fs::path model = dir_ / c.file;
    std::ofstream(model, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    const fs::path out_file = dir_ / "m.qnf";
    std::vector<std::string> args{model.string(), "-o", out_file.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string out, err;
    ASSERT_EQ(run_cli(args, out, err), kExitOk) << err;
    EXPECT_THAT(out, ::testing::EndsWith(" layers)\n" + c.lines));
  }
}

TEST_F(QnfConvertRun, ConvertsAnONNXModel) {
  namespace ts = testsupport;
  using TP = onnx::TensorProto;
  ts::ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {"N", 3, 4, 4});
  b.initializer(ts::tensor<float>("bias", {1, 3, 1, 1}, {0.5f, -1.0f, 2.0f}));
  b.node("Add", {"x", "bias"}, {"sum"});
  b.node("Relu", {"sum"}, {"rectified"});
  b.node("Sigmoid", {"rectified"}, {"y"});
  b.output("y");
  const ModelBytes bytes = b.finish();
  const fs::path model = dir_ / "small.onnx";
  std::ofstream(model, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  const fs::path out_file = dir_ / "small.qnf";
  std::string out, err;
  ASSERT_EQ(run_cli({model.string(), "-o", out_file.string()}, out, err), kExitOk) << err;
  // No layout changed: the summary says nothing of one.
  EXPECT_THAT(out, ::testing::EndsWith("\n  input x: [1, 3, 4, 4] float32\n  output y: [1, 3, 4, 4] float32\n"));

  std::ifstream in(out_file, std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  flatbuffers::Verifier verifier(file.data(), file.size());
  ASSERT_TRUE(kestrova::qnfx::VerifyModelBuffer(verifier));
  const auto* m = kestrova::qnfx::GetModel(file.data());
  std::vector<std::pair<std::string, std::string>> layers;
  for (const auto* layer : *m->Layers()) {
    layers.emplace_back(layer->Name()->str(), kestrova::qnfx::EnumNameOp(layer->Type()));
  }
  EXPECT_EQ(layers, (std::vector<std::pair<std::string, std::string>>{
                        {"x", "input"}, {"bias", "constant"}, {"sum", "add"},
                        {"rectified", "relu"}, {"y", "sigmoid"}}));
  const auto* x = m->Layers()->Get(0);
  EXPECT_EQ(std::vector<int>(x->Shape()->begin(), x->Shape()->end()), (std::vector<int>{1, 3, 4, 4}));
  const auto* bias = m->Layers()->Get(1)->Params()->Get(0);
  EXPECT_EQ(std::vector<float>(bias->DataF32()->begin(), bias->DataF32()->end()),
            (std::vector<float>{0.5f, -1.0f, 2.0f}));
}

TEST_F(QnfConvertRun, AConversionErrorWritesNothing) {
  const fs::path model = dir_ / "broken.tflite";
  std::ofstream(model) << "not a model";
  const fs::path out_file = dir_ / "broken.qnf";
  std::string out, err;
  EXPECT_EQ(run_cli({model.string(), "-o", out_file.string()}, out, err), kExitConversionError);
  EXPECT_THAT(err, ::testing::ContainsRegex("^[A-Za-z]+Error: .+"));
  EXPECT_FALSE(fs::exists(out_file));
  EXPECT_FALSE(fs::exists(out_file.string() + ".part"));
  const fs::path onnx_model = dir_ / "broken.onnx";
  std::ofstream(onnx_model) << "not a model";
  EXPECT_EQ(run_cli({onnx_model.string(), "-o", out_file.string()}, out, err), kExitConversionError);
  EXPECT_NE(err.find("ValueError: The file is not a valid ONNX model"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(out_file));
  EXPECT_EQ(run_cli({(dir_ / "missing.xyz").string()}, out, err), kExitConversionError);
  EXPECT_NE(err.find("Incorrect model format or file not found"), std::string::npos) << err;
}

// Every model of a past finding is in the fuzz corpus as the generator makes it, and ends
// in exit 1 with a message naming what it asks for, and no file.
TEST_F(QnfConvertRun, FuzzFindingsAreRefusedWithoutOutput) {
  const fs::path corpus = fs::path(KQ_FUZZ_CORPUS) / "tflite";
  for (const auto& finding : testsupport::tflite_fuzz_findings()) {
    SCOPED_TRACE(finding.file);
    const fs::path model = corpus / finding.file;
    ASSERT_TRUE(fs::exists(model)) << "run make-fuzz-seeds";
    EXPECT_EQ(file_bytes(model), std::vector<char>(finding.bytes->begin(), finding.bytes->end()))
        << "the corpus file is not what make-fuzz-seeds writes";
    const fs::path out_file = dir_ / "finding.qnf";
    std::string out, err;
    EXPECT_EQ(run_cli({model.string(), "-o", out_file.string()}, out, err), kExitConversionError);
    EXPECT_THAT(err, ::testing::StartsWith("ValueError: "));
    EXPECT_THAT(err, ::testing::HasSubstr(finding.expected));
    EXPECT_FALSE(fs::exists(out_file));
    EXPECT_EQ(out, "");
  }
  // The consistent transpose conv of the same form converts.
  const fs::path model =
      write_model("up.tflite", testsupport::transpose_conv_with_output_channels(4));
  std::string out, err;
  EXPECT_EQ(run_cli({model.string(), "-o", (dir_ / "up.qnf").string()}, out, err), kExitOk) << err;
}

// A CAST has no QNF layer: a model whose output reads one ends naming it, whatever the
// plan of its memory.
TEST_F(QnfConvertRun, ALayerReadingANodeWithoutLayerIsNamed) {
  testsupport::TFLiteModelBuilder b;
  const int x = b.input("x", testsupport::TensorType::FLOAT32, {1, 4});
  const int c = b.tensor("c", testsupport::TensorType::FLOAT32, {1, 4});
  const int y = b.tensor("y", testsupport::TensorType::FLOAT32, {1, 4});
  b.op(testsupport::BuiltinOperator::CAST, {x}, {c});
  b.op(testsupport::BuiltinOperator::RELU, {c}, {y});
  b.output(y);
  const fs::path model = write_model("cast.tflite", b.finish());
  for (const bool mem_map : {true, false}) {
    std::vector<std::string> args{model.string(), "-o", (dir_ / "cast.qnf").string()};
    if (!mem_map) args.push_back("--no-mem-map");
    std::string out, err;
    EXPECT_EQ(run_cli(args, out, err), kExitConversionError);
    EXPECT_EQ(err, "ValueError: Node 'c' (op 'cast') has no QNF layer, but 'y' reads it; the "
                   "model cannot be written\n");
    EXPECT_FALSE(fs::exists(dir_ / "cast.qnf"));
  }
}

// An operator without importer that the outputs depend on ends the run with one error that
// names it, where it stands and what to cut before it; the warning met on the way names it
// too. Where the outputs do not depend on it, the model converts.
TEST_F(QnfConvertRun, OperatorsWithoutImporterThatTheOutputsNeedAreNamed) {
  namespace ts = testsupport;
  struct Case {
    std::string name;
    std::function<void(ts::TFLiteModelBuilder&, int logits, int y)> add;
    std::string described;  // in the error
  };
  const std::vector<Case> cases = {
      {"ARG_MAX",
       [](ts::TFLiteModelBuilder& b, int logits, int y) {
         const int axis = b.constant<std::int32_t>("axis", {1}, {1});
         b.op(ts::BuiltinOperator::ARG_MAX, {logits, axis}, {y}, tflite_schema::ArgMaxOptionsT());
       },
       "ARG_MAX (operator 1, 'y')"},
      {"LSTM",
       [](ts::TFLiteModelBuilder& b, int logits, int y) {
         b.op(ts::BuiltinOperator::UNIDIRECTIONAL_SEQUENCE_LSTM, {logits}, {y});
       },
       "UNIDIRECTIONAL_SEQUENCE_LSTM (operator 1, 'y')"},
      {"custom",
       [](ts::TFLiteModelBuilder& b, int logits, int y) {
         b.custom_op("TFLite_Detection_PostProcess", {logits}, {y});
       },
       "CUSTOM TFLite_Detection_PostProcess (operator 1, 'y')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts::TFLiteModelBuilder b;
    const int x = b.input("x", ts::TensorType::FLOAT32, {1, 4});
    const int logits = b.tensor("logits", ts::TensorType::FLOAT32, {1, 4});
    b.op(ts::BuiltinOperator::RELU, {x}, {logits});
    const int y = b.tensor("y", ts::TensorType::INT32, {1});
    c.add(b, logits, y);
    const int z = b.tensor("z", ts::TensorType::INT32, {1});
    b.op(ts::BuiltinOperator::RESHAPE, {y, b.constant<std::int32_t>("shape", {1}, {1})}, {z},
         tflite_schema::ReshapeOptionsT());
    b.output(z);
    const fs::path model = write_model("m.tflite", b.finish());
    const fs::path out_file = dir_ / "m.qnf";
    std::string out, err;
    EXPECT_EQ(run_cli({model.string(), "-o", out_file.string()}, out, err), kExitConversionError);
    EXPECT_EQ(err, "ValueError: The model's outputs depend on an operation that the converter "
                   "cannot import: " + c.described + ". Convert the part of the model in front "
                   "of them with --subgraph-outputs naming the tensors they read (for the "
                   "first: --subgraph-outputs logits)\n");
    EXPECT_THAT(warnings_, ::testing::HasSubstr("'y' (operator 1) has no importer"));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(out_file));
    // The hint converts the part in front of it.
    EXPECT_EQ(run_cli({model.string(), "-o", out_file.string(), "--subgraph-outputs", "logits"},
                      out, err),
              kExitOk)
        << err;
    fs::remove(out_file);
  }

  // An operator that no output depends on is left out with its warning.
  ts::TFLiteModelBuilder b;
  const int x = b.input("x", ts::TensorType::FLOAT32, {1, 4});
  const int y = b.tensor("y", ts::TensorType::FLOAT32, {1, 4});
  b.op(ts::BuiltinOperator::RELU, {x}, {y});
  const int unused = b.tensor("unused", ts::TensorType::INT32, {1});
  b.op(ts::BuiltinOperator::ARG_MAX, {y, b.constant<std::int32_t>("axis", {1}, {1})}, {unused},
       tflite_schema::ArgMaxOptionsT());
  const int after = b.tensor("after", ts::TensorType::INT32, {1});
  b.op(ts::BuiltinOperator::RELU, {unused}, {after});
  b.output(y);
  const fs::path model = write_model("side.tflite", b.finish());
  std::string out, err;
  EXPECT_EQ(run_cli({model.string(), "-o", (dir_ / "side.qnf").string()}, out, err), kExitOk) << err;
  EXPECT_THAT(warnings_, ::testing::HasSubstr("WARNING: ARG_MAX 'unused' (operator 1) has no "
                                              "importer: left out"));
}

// A shape check that fails ends with the node it failed at and, on the next line, why.
TEST_F(QnfConvertRun, AFailedShapeCheckPrintsItsCause) {
  const fs::path graph = dir_ / "graph.nnef";
  std::ofstream(graph) << "version 1.0;\n"
                          "graph g( x, y ) -> ( z )\n"
                          "{\n"
                          "  x = external(shape = [1, 3]);\n"
                          "  y = external(shape = [1, 4]);\n"
                          "  z = add(x, y);\n"
                          "}\n";
  std::string out, err;
  EXPECT_EQ(run_cli({graph.string(), "-o", (dir_ / "g.qnf").string()}, out, err),
            kExitConversionError);
  EXPECT_EQ(err, "ShapePropagationError: Shape propagation failed at node z\n"
                 "  caused by AssertionFailure: Binary operands could not be broadcast together "
                 "with shapes [1, 3], [1, 4]\n");
}

TEST_F(QnfConvertRun, RunningOutOfMemoryIsAConversionError) {
  const fs::path model = write_model("m.tflite", relu_chain());
  auto plugin = std::make_shared<UserOp>();
  plugin->offer("KestrovaExporter", [](std::any) {
    auto handler = std::make_shared<UserOpHandler>();
    handler->define<EncoderSignature>(
        "export_relu", [](BetterBuilder&, DriverInterface&, const LayersMap&, const std::string&,
                          Record&, const AltName&) -> LayerOffset { throw std::bad_alloc(); });
    return handler;
  });
  ConvertRequest request;
  request.model = model.string();
  request.output = (dir_ / "m.qnf").string();
  request.name = "m";
  request.writer.user_ops = {plugin};
  std::ostringstream out, err;
  ConsoleCapture progress;
  EXPECT_EQ(convert(request, out, err), kExitConversionError);
  EXPECT_THAT(err.str(), ::testing::StartsWith("ValueError: the conversion ran out of memory"));
  EXPECT_FALSE(fs::exists(request.output));
}

// -o naming the model itself, by any spelling or through another link, would replace it.
TEST_F(QnfConvertRun, TheOutputMayNotBeTheModelItself) {
  const fs::path model = write_model("m.qnf", relu_chain());
  fs::create_hard_link(model, dir_ / "linked.qnf");
  const std::vector<char> before = file_bytes(model);
  for (const std::string& output :
       {model.string(), (dir_ / "." / "m.qnf").string(), (dir_ / "linked.qnf").string()}) {
    SCOPED_TRACE(output);
    std::string out, err;
    EXPECT_EQ(run_cli({model.string(), "-o", output}, out, err), kExitUsage);
    EXPECT_THAT(err, ::testing::HasSubstr("is the model file"));
  }
  // Converting m.qnf in its own directory would default to the same file.
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  std::string out, err;
  const int rc = run_cli({"m.qnf"}, out, err);
  fs::current_path(previous);
  EXPECT_EQ(rc, kExitUsage);
  EXPECT_EQ(file_bytes(model), before);
}

// The picture of the memory plan appears only next to a written model file.
TEST_F(QnfConvertRun, TheMemoryMapPictureFollowsTheModelFile) {
  const fs::path picture = dir_ / "map.png";
  std::string out, err;
  // The writer refuses this model after planning memory: its output name holds a line feed.
  const fs::path broken = write_model("broken.tflite", relu_chain("z\nw"));
  EXPECT_EQ(run_cli({broken.string(), "-o", (dir_ / "broken.qnf").string(), "--save-map",
                     picture.string()},
                    out, err),
            kExitConversionError);
  EXPECT_THAT(err, ::testing::HasSubstr("line feed"));
  EXPECT_FALSE(fs::exists(picture));
  EXPECT_FALSE(fs::exists(dir_ / "broken.qnf"));

  // A file, or a directory that receives mem_map.png.
  const fs::path model = write_model("m.tflite", relu_chain());
  for (const auto& [save_map, drawn] :
       {std::pair{picture, picture}, {dir_, dir_ / "mem_map.png"}}) {
    ASSERT_EQ(run_cli({model.string(), "-o", (dir_ / "m.qnf").string(), "--save-map",
                       save_map.string()},
                      out, err),
              kExitOk)
        << err;
    EXPECT_TRUE(fs::exists(dir_ / "m.qnf"));
    EXPECT_TRUE(fs::is_regular_file(drawn));
  }
  // No scratch directory is left behind.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
}

TEST_F(QnfConvertRun, ConvertsAZIdudModelWithoutWeights) {
  testsupport::ZIdudModelBuilder b;
  b.data_input("image", {1, 4, 4, 3});
  b.op("out", "Identity", {"image"}, {-1, 4, 4, 3});
  const std::string prefix = (dir_ / "m").string();
  b.write(prefix);
  ASSERT_FALSE(fs::exists(prefix + ".npy"));
  const fs::path out_file = dir_ / "m.qnf";
  std::string out, err;
  ASSERT_EQ(run_cli({prefix, "-o", out_file.string()}, out, err), kExitOk) << err;
  EXPECT_EQ(progress_.rfind("Model imported successfully\n", 0), 0u) << progress_;
  EXPECT_THAT(warnings_, ::testing::HasSubstr("WARNING: No weights were found: '" + prefix + ".npy'"));
  std::ifstream in(out_file, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  ASSERT_TRUE(kestrova::qnfx::VerifyModelBuffer(verifier));
  const auto* model = kestrova::qnfx::GetModel(bytes.data());
  ASSERT_EQ(model->Layers()->size(), 2u);
  // The input keeps its name; the identity output is a pass-through reshape of it.
  EXPECT_EQ(model->Layers()->Get(0)->Type(), kestrova::qnfx::Op::input);
  EXPECT_EQ(model->Layers()->Get(0)->Name()->str(), "image");
  EXPECT_EQ(model->Layers()->Get(1)->Type(), kestrova::qnfx::Op::reshape);
  EXPECT_EQ(model->Layers()->Get(1)->Name()->str(), "out");
}

TEST_F(QnfConvertRun, ConvertsAZIdudClassifierWithAndWithoutWeights) {
  for (const bool weights : {true, false}) {
    SCOPED_TRACE(weights);
    const std::string prefix = (dir_ / (weights ? "with" : "without")).string();
    testsupport::zidud_classifier(weights).write(prefix);
    ASSERT_EQ(fs::exists(prefix + ".npy"), weights);
    const fs::path out_file = prefix + ".qnf";
    std::string out, err;
    ASSERT_EQ(run_cli({prefix, "-o", out_file.string()}, out, err), kExitOk) << err;
    EXPECT_EQ(progress_.rfind("Model imported successfully\n", 0), 0u) << progress_;
    EXPECT_EQ(warnings_.find("No weights were found") != std::string::npos, !weights) << warnings_;
    const std::vector<char> bytes = file_bytes(out_file);
    flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(kestrova::qnfx::VerifyModelBuffer(verifier));
    const auto* model = kestrova::qnfx::GetModel(bytes.data());
    std::vector<std::string> layers;
    for (const auto* layer : *model->Layers()) {
      layers.push_back(std::string(kestrova::qnfx::EnumNameOp(layer->Type())) + " " + layer->Name()->str());
    }
    // The batch normalisation and the relu fold into the conv, the matmul and its bias add
    // into a dense layer.
    EXPECT_EQ(layers, (std::vector<std::string>{"input image", "constant conv_filter", "constant conv_bias",
                                                "constant fc_b", "constant fc_bias", "conv2d conv", "pool2d pool",
                                                "reshape fc_reshape", "dense fc_mul", "softmax probs"}));
  }
}

TEST_F(QnfConvertRun, AZIdudModelWithTrainingVariablesStopsAndWritesNothing) {
  testsupport::ZIdudModelBuilder b;
  b.data_input("image", {1, 4});
  b.node("w", "VariableV2");
  b.op("out", "Identity", {"image"}, {1, 4});
  const std::string prefix = (dir_ / "train").string();
  b.write(prefix);
  const fs::path out_file = dir_ / "train.qnf";
  std::string out, err;
  EXPECT_EQ(run_cli({prefix, "-o", out_file.string()}, out, err), kExitConversionError);
  EXPECT_EQ(err, "Conversion stopped: Found Variable in graph, graph may not be trained. Try "
                 "exporting a trained frozen graph or convert variables to constants\n");
  EXPECT_EQ(out.find("Found Variable"), std::string::npos);
  EXPECT_FALSE(fs::exists(out_file));
}


// The names of the entries of a folder.
std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// -o naming one of the model's own files would replace it: a file of a model folder, a file
// of a ZIdud IR prefix, the model reached through a link. Refused before anything is read.
TEST_F(QnfConvertRun, TheOutputMayNotBeAFileOfTheModel) {
  fs::create_directories(dir_ / "net" / "sub");
  std::ofstream(dir_ / "net" / "graph.nnef") << "version 1.0;\n";
  std::ofstream(dir_ / "net" / "sub" / "w.dat") << "weights";
  std::ofstream(dir_ / "ir.pb") << "graph";
  std::ofstream(dir_ / "ir.npy") << "weights";
  const fs::path model = write_model("m.tflite", relu_chain());
  fs::create_symlink(model, dir_ / "link.tflite");
  struct Case {
    fs::path model, output;
  };
  const std::vector<Case> cases = {
      {dir_ / "net", dir_ / "net" / "graph.nnef"},
      {dir_ / "net", dir_ / "net" / "sub" / "w.dat"},
      {dir_ / "net" / "", dir_ / "net" / "sub" / ".." / "graph.nnef"},
      // The graph file given by itself reads the weight files of its folder.
      {dir_ / "net" / "graph.nnef", dir_ / "net" / "sub" / "w.dat"},
      {dir_ / "net" / "sub" / ".." / "graph.nnef", dir_ / "net" / "graph.nnef"},
      {dir_ / "ir", dir_ / "ir.npy"},
      {dir_ / "ir", dir_ / "ir.pb"},
      {model, dir_ / "link.tflite"},
      {dir_ / "link.tflite", model},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.string() + " -o " + c.output.string());
    const std::vector<char> before = file_bytes(c.output);
    std::string out, err;
    EXPECT_EQ(run_cli({c.model.string(), "-o", c.output.string()}, out, err), kExitUsage);
    EXPECT_THAT(err, ::testing::HasSubstr("is the model file"));
    EXPECT_EQ(progress_, "");
    EXPECT_EQ(file_bytes(c.output), before);
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.tflite"));
  }
}

// An output that cannot be written is a usage error that names it, given before the model
// is read (the model here is not even one), and nothing is made on the way.
TEST_F(QnfConvertRun, AnOutputThatCannotBeWrittenIsRefusedBeforeTheModelIsRead) {
  const fs::path model = dir_ / "broken.tflite";
  std::ofstream(model) << "not a model";
  std::ofstream(dir_ / "file.txt") << "text";
  fs::create_directories(dir_ / "folder");
  fs::create_symlink(dir_ / "nowhere.qnf", dir_ / "dangling.qnf");
  fs::create_symlink("loop.qnf", dir_ / "loop.qnf");
  const std::set<std::string> before = entries_of(dir_);
  struct Case {
    fs::path output;
    std::string named;
  };
  const std::vector<Case> cases = {
      {dir_ / "missing" / "x.qnf", "the output folder " + (dir_ / "missing").string() + " does not exist"},
      {dir_ / "file.txt" / "x.qnf", "the output folder " + (dir_ / "file.txt").string() + " is not a folder"},
      {dir_ / "folder", "the output " + (dir_ / "folder").string() + " is a folder"},
      {dir_ / "dangling.qnf", "is a symbolic link to " + (dir_ / "nowhere.qnf").string() + ", which does not exist"},
      {dir_ / "loop.qnf", "the output " + (dir_ / "loop.qnf").string() + " is a symbolic link that leads round in a loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::string out, err;
    EXPECT_EQ(run_cli({model.string(), "-o", c.output.string()}, out, err), kExitUsage);
    EXPECT_THAT(err, ::testing::HasSubstr(c.named));
    EXPECT_THAT(err, ::testing::HasSubstr("choose another output with -o"));
    EXPECT_EQ(entries_of(dir_), before);
  }
}

// A device or a FIFO is written through and stays what it is; a link is followed to its
// target, which receives the file while the link stays a link.
TEST_F(QnfConvertRun, DevicesAndFifosAreWrittenThroughAndLinksFollowed) {
  const fs::path model = write_model("m.tflite", relu_chain());
  std::string out, err;
  ASSERT_EQ(run_cli({model.string(), "-o", (dir_ / "plain.qnf").string()}, out, err), kExitOk) << err;
  const std::vector<char> expected = file_bytes(dir_ / "plain.qnf");

  // A null device of the test's own (where this process may make one), so that a fault
  // here cannot replace the system's /dev/null.
  const fs::path null_device = dir_ / "null";
  if (::mknod(null_device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
    ASSERT_EQ(run_cli({model.string(), "-o", null_device.string()}, out, err), kExitOk) << err;
    EXPECT_TRUE(fs::is_character_file(null_device));
    EXPECT_THAT(out, ::testing::StartsWith("Wrote " + null_device.string() + " ("));
    fs::remove(null_device);
  }

  // The FIFO's reading end is opened first (without waiting for a writer), so the converter
  // need not wait for one, and a converter that replaced the FIFO leaves nothing to read
  // instead of a reader waiting for ever. The file fits in the pipe's buffer.
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_LT(expected.size(), 65536u);
  const int reading_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reading_end, 0);
  EXPECT_EQ(run_cli({model.string(), "-o", fifo.string()}, out, err), kExitOk) << err;
  std::vector<char> received;
  char buffer[4096];
  for (ssize_t n; (n = ::read(reading_end, buffer, sizeof buffer)) > 0;) received.insert(received.end(), buffer, buffer + n);
  ::close(reading_end);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(received, expected);

  std::ofstream(dir_ / "target.qnf") << "old";
  fs::create_symlink("target.qnf", dir_ / "link.qnf");
  ASSERT_EQ(run_cli({model.string(), "-o", (dir_ / "link.qnf").string()}, out, err), kExitOk) << err;
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.qnf"));
  EXPECT_EQ(file_bytes(dir_ / "target.qnf"), expected);
  EXPECT_EQ(entries_of(dir_), (std::set<std::string>{"m.tflite", "plain.qnf", "pipe", "target.qnf", "link.qnf"}));
}

// The file is written under a fresh name beside the output, created exclusively: a link
// planted at the name a temporary file once had is not followed, and the output gets the
// mode a new file gets.
TEST_F(QnfConvertRun, APlantedLinkBesideTheOutputIsNotFollowed) {
  const fs::path model = write_model("m.tflite", relu_chain());
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, dir_ / "m.qnf.part");
  const ::mode_t previous_umask = ::umask(027);
  std::string out, err;
  const int rc = run_cli({model.string(), "-o", (dir_ / "m.qnf").string()}, out, err);
  ::umask(previous_umask);
  ASSERT_EQ(rc, kExitOk) << err;
  EXPECT_EQ(file_bytes(victim), (std::vector<char>{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "m.qnf.part"));
  EXPECT_EQ(fs::status(dir_ / "m.qnf").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries_of(dir_), (std::set<std::string>{"m.tflite", "victim", "m.qnf.part", "m.qnf"}));
}

// Runs the built qnf-convert on `model` with `-o output` and `more`, its standard output
// thrown away and no core file written; `in_child` runs in the new process before the program.
struct ProgramRun {
  int status = 0;
  std::string err;
};
ProgramRun run_program(const fs::path& model, const fs::path& output, const std::vector<std::string>& more,
                       const std::function<void()>& in_child = {}) {
  const std::string program = KQ_QNF_CONVERT;
  std::vector<std::string> args = {"qnf-convert", model.string(), "-o", output.string()};
  args.insert(args.end(), more.begin(), more.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    const struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (in_child) in_child();
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(err_pipe[1], 2);
    ::close(err_pipe[0]);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ProgramRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;) run.err.append(buffer, static_cast<std::size_t>(n));
  ::close(err_pipe[0]);
  ::waitpid(child, &run.status, 0);
  return run;
}

// The same under a file size limit far below the output's size.
ProgramRun run_with_file_size_limit(const fs::path& model, const fs::path& output, bool ignore_sigxfsz,
                                    const std::vector<std::string>& more = {}) {
  return run_program(model, output, more, [ignore_sigxfsz] {
    const struct rlimit limit = {64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, ignore_sigxfsz ? SIG_IGN : SIG_DFL);
  });
}

// A signal that ends the process while the output is written (here SIGXFSZ, from a file
// size limit) removes the temporary file, and the process ends by that signal. With the
// signal ignored, the write fails, the error names the cause, and nothing is left either.
TEST_F(QnfConvertRun, AnEndingSignalOrAFailedWriteLeavesNoTemporaryFile) {
  const fs::path model = write_model("m.tflite", relu_chain());
  const fs::path output = dir_ / "m.qnf";
  const ProgramRun killed = run_with_file_size_limit(model, output, false);
  ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.status << " " << killed.err;
  EXPECT_EQ(WTERMSIG(killed.status), SIGXFSZ);
  EXPECT_EQ(entries_of(dir_), (std::set<std::string>{"m.tflite"}));

  const ProgramRun failed = run_with_file_size_limit(model, output, true);
  ASSERT_TRUE(WIFEXITED(failed.status)) << failed.status;
  EXPECT_EQ(WEXITSTATUS(failed.status), kExitConversionError);
  EXPECT_THAT(failed.err, ::testing::StartsWith("ValueError: cannot write " + dir_.string() + "/m.qnf."));
  EXPECT_THAT(failed.err, ::testing::HasSubstr("File too large"));
  EXPECT_EQ(entries_of(dir_), (std::set<std::string>{"m.tflite"}));
}

// A folder named with a final '/' is made for the picture, in a folder that exists; a
// picture file's folder must exist, as the output's must. Nothing is made when the
// conversion fails or the picture is refused.
TEST_F(QnfConvertRun, TheMemoryMapPictureMakesOnlyTheFolderItNames) {
  std::string out, err;
  const fs::path broken = write_model("broken.tflite", relu_chain("z\nw"));
  EXPECT_EQ(run_cli({broken.string(), "-o", (dir_ / "broken.qnf").string(), "--save-map",
                     (dir_ / "fresh").string() + "/"},
                    out, err),
            kExitConversionError);
  EXPECT_EQ(entries_of(dir_), (std::set<std::string>{"broken.tflite"}));

  const fs::path model = write_model("m.tflite", relu_chain());
  ASSERT_EQ(run_cli({model.string(), "-o", (dir_ / "m.qnf").string(), "--save-map", (dir_ / "maps").string() + "/"},
                    out, err),
            kExitOk)
      << err;
  EXPECT_EQ(entries_of(dir_ / "maps"), (std::set<std::string>{"mem_map.png"}));

  const std::set<std::string> before = entries_of(dir_);
  for (const auto& [save_map, named] :
       {std::pair<std::string, std::string>{(dir_ / "deep" / "er" / "pic.png").string(),
                                            "the memory-map picture's folder " + (dir_ / "deep" / "er").string() +
                                                " does not exist"},
        {(dir_ / "pic" / "m.png").string(), "the memory-map picture's folder " + (dir_ / "pic").string() + " does not exist"},
        {(dir_ / "deep" / "er").string() + "/", "the memory-map picture's folder " + (dir_ / "deep" / "er").string() +
                                                    " cannot be made: " + (dir_ / "deep").string() + " does not exist"}}) {
    SCOPED_TRACE(save_map);
    EXPECT_EQ(run_cli({model.string(), "-o", (dir_ / "n.qnf").string(), "--save-map", save_map}, out, err), kExitUsage);
    EXPECT_THAT(err, ::testing::HasSubstr(named + "; choose another file for --save-map"));
    EXPECT_EQ(progress_, "");
    EXPECT_EQ(entries_of(dir_), before);
  }
}

// --save-map passes the guard -o passes, before the model is read: never one of the model's
// files, never the output file (under any spelling), never a link to nothing or round in a
// loop, never a folder.
TEST_F(QnfConvertRun, TheMemoryMapPictureHasTheOutputsGuard) {
  const fs::path model = write_model("m.tflite", relu_chain());
  std::ofstream(dir_ / "old.qnf") << "old";
  fs::create_directories(dir_ / "net" / "mem_map.png");
  std::ofstream(dir_ / "net" / "graph.nnef") << "version 1.0;\n";
  std::ofstream(dir_ / "net" / "w.dat") << "weights";
  fs::create_symlink("nowhere.png", dir_ / "dangling.png");
  fs::create_symlink("loop.png", dir_ / "loop.png");
  struct Case {
    fs::path model, output;
    std::string save_map, named;
  };
  const std::vector<Case> cases = {
      {model, dir_ / "m.qnf", model.string(), "is the model file " + model.string() + " itself"},
      {dir_ / "net" / "graph.nnef", dir_ / "n.qnf", (dir_ / "net" / "w.dat").string(), "is the model file"},
      {model, dir_ / "z.qnf", (dir_ / "z.qnf").string(), "is the output file " + (dir_ / "z.qnf").string()},
      {model, dir_ / "old.qnf", (dir_ / "." / "old.qnf").string(), "is the output file"},
      {model, dir_ / "m.qnf", (dir_ / "dangling.png").string(), "which does not exist"},
      {model, dir_ / "m.qnf", (dir_ / "loop.png").string(), "leads round in a loop"},
      {model, dir_ / "m.qnf", (dir_ / "net").string(), "the memory-map picture " + (dir_ / "net" / "mem_map.png").string() + " is a folder"},
      {model, dir_ / "m.qnf", (dir_ / "old.qnf" / "x.png").string(), "folder " + (dir_ / "old.qnf").string() + " is not a folder"},
  };
  const std::set<std::string> before = entries_of(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save_map);
    std::string out, err;
    EXPECT_EQ(run_cli({c.model.string(), "-o", c.output.string(), "--save-map", c.save_map}, out, err), kExitUsage);
    EXPECT_THAT(err, ::testing::HasSubstr(c.named));
    EXPECT_THAT(err, ::testing::HasSubstr("choose another file for --save-map"));
    EXPECT_EQ(progress_, "");
    EXPECT_EQ(entries_of(dir_), before);
  }
  EXPECT_EQ(file_bytes(dir_ / "old.qnf"), (std::vector<char>{'o', 'l', 'd'}));
  EXPECT_EQ(file_bytes(dir_ / "net" / "w.dat").size(), 7u);
}

// The picture is written as the output is: through a device node or a FIFO (which stay what
// they are), to a link's target (the link stays), and over a file whose permissions it keeps.
TEST_F(QnfConvertRun, TheMemoryMapPictureIsWrittenAsTheOutputIs) {
  const fs::path model = write_model("m.tflite", relu_chain());
  std::string out, err;
  ASSERT_EQ(run_cli({model.string(), "-o", (dir_ / "m.qnf").string(), "--save-map", (dir_ / "plain.png").string()}, out, err),
            kExitOk)
      << err;
  const std::vector<char> picture = file_bytes(dir_ / "plain.png");
  ASSERT_GT(picture.size(), 8u);

  // A null device of the test's own, where this process may make one.
  const fs::path null_device = dir_ / "null";
  if (::mknod(null_device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
    ASSERT_EQ(run_cli({model.string(), "-o", (dir_ / "m.qnf").string(), "--save-map", null_device.string()}, out, err),
              kExitOk)
        << err;
    EXPECT_TRUE(fs::is_character_file(null_device));
    fs::remove(null_device);
  }

  // A FIFO, read while the converter writes (the picture may not fit in the pipe's buffer).
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reading_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reading_end, 0);
  std::vector<char> received;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(reading_end, buffer, sizeof buffer);
      if (n > 0) {
        received.insert(received.end(), buffer, buffer + n);
      } else if (done) {
        break;
      } else {
        ::usleep(1000);
      }
    }
  });
  const int rc = run_cli({model.string(), "-o", (dir_ / "m.qnf").string(), "--save-map", fifo.string()}, out, err);
  ::usleep(20000);
  done = true;
  reader.join();
  ::close(reading_end);
  EXPECT_EQ(rc, kExitOk) << err;
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(received, picture);

  // A link: its target takes the picture and keeps its mode.
  std::ofstream(dir_ / "target.png") << "old";
  fs::permissions(dir_ / "target.png", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("target.png", dir_ / "link.png");
  ASSERT_EQ(run_cli({model.string(), "-o", (dir_ / "m.qnf").string(), "--save-map", (dir_ / "link.png").string()}, out, err),
            kExitOk)
      << err;
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.png"));
  EXPECT_EQ(file_bytes(dir_ / "target.png"), picture);
  EXPECT_EQ(fs::status(dir_ / "target.png").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries_of(dir_), (std::set<std::string>{"m.tflite", "m.qnf", "plain.png", "pipe", "target.png", "link.png"}));
}

// A replaced output keeps its permission bits (a private file stays private); a file this
// user may not write is refused, as cp refuses it, unless the user is the superuser, who may
// (and whose replacement keeps the file's owner and group too).
TEST_F(QnfConvertRun, AReplacedOutputKeepsItsPermissions) {
  const fs::path model = write_model("m.tflite", relu_chain());
  const fs::path output = dir_ / "m.qnf";
  std::string out, err;
  for (const fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write,
                               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read | fs::perms::owner_exec}) {
    std::ofstream(output) << "old";
    fs::permissions(output, mode);
    const ::mode_t previous_umask = ::umask(0);
    const int rc = run_cli({model.string(), "-o", output.string()}, out, err);
    ::umask(previous_umask);
    ASSERT_EQ(rc, kExitOk) << err;
    EXPECT_GT(file_bytes(output).size(), 3u);
    EXPECT_EQ(fs::status(output).permissions(), mode);
    fs::remove(output);
  }

  std::ofstream(output) << "old";
  fs::permissions(output, fs::perms::owner_read | fs::perms::group_read);
  const int rc = run_cli({model.string(), "-o", output.string()}, out, err);
  if (::geteuid() != 0) {
    EXPECT_EQ(rc, kExitUsage);
    EXPECT_THAT(err, ::testing::HasSubstr("the output " + output.string() + " cannot be written by this user"));
    EXPECT_EQ(file_bytes(output), (std::vector<char>{'o', 'l', 'd'}));
  } else {
    EXPECT_EQ(rc, kExitOk) << err;
    EXPECT_EQ(fs::status(output).permissions(), fs::perms::owner_read | fs::perms::group_read);
    // Another user (nobody) is refused the read-only file.
    int err_pipe[2];
    ASSERT_EQ(::pipe(err_pipe), 0);
    const std::string program = KQ_QNF_CONVERT, model_arg = model.string(), output_arg = output.string();
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(err_pipe[1], 2);
      ::close(err_pipe[0]);
      ::execl(program.c_str(), "qnf-convert", model_arg.c_str(), "-o", output_arg.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    std::string refused;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;) refused.append(buffer, static_cast<std::size_t>(n));
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kExitUsage) << refused;
    EXPECT_THAT(refused, ::testing::HasSubstr("the output " + output.string() + " cannot be written by this user"));
    // Another user's file stays that user's.
    std::ofstream(dir_ / "theirs.qnf") << "old";
    ASSERT_EQ(::chown((dir_ / "theirs.qnf").c_str(), 4321, 4321), 0);
    ASSERT_EQ(run_cli({model.string(), "-o", (dir_ / "theirs.qnf").string()}, out, err), kExitOk) << err;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "theirs.qnf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
}

// An ending signal while the picture is drawn (here SIGXFSZ, from a file size limit) removes
// its scratch folder; with the signal ignored, the failed picture is named by the user's path.
TEST_F(QnfConvertRun, AFailedOrEndedPictureLeavesNoScratchFolder) {
  const fs::path model = write_model("m.tflite", relu_chain());
  const fs::path output = dir_ / "m.qnf";
  const std::vector<std::string> save_map = {"--save-map", (dir_ / "map.png").string()};
  const ProgramRun killed = run_with_file_size_limit(model, output, false, save_map);
  ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.status << " " << killed.err;
  EXPECT_EQ(WTERMSIG(killed.status), SIGXFSZ);
  EXPECT_EQ(entries_of(dir_), (std::set<std::string>{"m.tflite"}));

  const ProgramRun failed = run_with_file_size_limit(model, output, true, save_map);
  ASSERT_TRUE(WIFEXITED(failed.status)) << failed.status;
  EXPECT_EQ(WEXITSTATUS(failed.status), kExitConversionError);
  EXPECT_THAT(failed.err, ::testing::StartsWith("ValueError: Unable to save the memory map image to " +
                                                (dir_ / "map.png").string() + ": "));
  EXPECT_THAT(failed.err, ::testing::Not(::testing::HasSubstr(".qnf-convert-map")));
  EXPECT_THAT(failed.err, ::testing::Not(::testing::HasSubstr("Sanitizer")));
  EXPECT_EQ(entries_of(dir_), (std::set<std::string>{"m.tflite"}));
}

// The program draws the picture and ends with nothing left for a leak checker (the build
// with sanitizers checks; the fonts of the picture's text were reported before).
TEST_F(QnfConvertRun, AProgramThatDrewThePictureEndsClean) {
  const fs::path model = write_model("m.tflite", relu_chain());
  const ProgramRun run = run_program(model, dir_ / "m.qnf", {"--save-map", (dir_ / "map.png").string()});
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status << " " << run.err;
  EXPECT_EQ(WEXITSTATUS(run.status), kExitOk) << run.err;
  EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("Sanitizer")));
  EXPECT_EQ(entries_of(dir_), (std::set<std::string>{"m.tflite", "m.qnf", "map.png"}));
  EXPECT_THAT(file_bytes(dir_ / "map.png"), ::testing::SizeIs(::testing::Gt(8u)));
}

// -o through a link of /proc/self/fd to a pipe (/dev/stdout of a pipeline) writes into the
// pipe, as to a FIFO.
TEST_F(QnfConvertRun, AnOutputLinkToAPipeIsWrittenThrough) {
  const fs::path model = write_model("m.tflite", relu_chain());
  std::string out, err;
  ASSERT_EQ(run_cli({model.string(), "-o", (dir_ / "plain.qnf").string()}, out, err), kExitOk) << err;
  const std::vector<char> expected = file_bytes(dir_ / "plain.qnf");
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  const std::string program = KQ_QNF_CONVERT, model_arg = model.string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out_pipe[1], 1);
    ::close(out_pipe[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(program.c_str(), "qnf-convert", model_arg.c_str(), "-o", "/proc/self/fd/1", nullptr);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  std::vector<char> received;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;) received.insert(received.end(), buffer, buffer + n);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitOk);
  // The progress lines, the file, then the summary: all on standard output.
  EXPECT_NE(std::search(received.begin(), received.end(), expected.begin(), expected.end()), received.end());
  EXPECT_NE(std::string(received.begin(), received.end()).find("Wrote /proc/self/fd/1 ("), std::string::npos);
}

// An ONNX model: input x [1, 3, 8, 8] -> Conv of `filters` k x k filters, padded to keep
// height and width -> y.
ModelBytes onnx_conv(std::int64_t filters, std::int64_t k) {
  namespace ts = testsupport;
  ts::ONNXModelBuilder b;
  b.input("x", onnx::TensorProto::FLOAT, {1, 3, 8, 8});
  b.initializer(ts::tensor<float>("w", {filters, 3, k, k},
                                  std::vector<float>(static_cast<std::size_t>(filters * 3 * k * k), 0.5f)));
  const std::int64_t pad = (k - 1) / 2;
  b.node("Conv", {"x", "w"}, {"y"},
         {ts::attribute("pads", std::vector<std::int64_t>{pad, pad, pad, pad}),
          ts::attribute("kernel_shape", std::vector<std::int64_t>{k, k})});
  b.output("y");
  return b.finish();
}

// x [1, 3, 4, 4] -> Conv -> y, its filter w a DequantizeLinear of int8 weights [8, 3, 1, 1]:
// a filter the model computes, which no panel layout takes.
ModelBytes onnx_dequantised_filter_conv() {
  namespace ts = testsupport;
  ts::ONNXModelBuilder b;
  b.input("x", onnx::TensorProto::FLOAT, {1, 3, 4, 4});
  b.initializer(ts::tensor<std::int8_t>("wq", {8, 3, 1, 1}, std::vector<std::int8_t>(24, 3)));
  b.initializer(ts::tensor<float>("ws", {}, {0.5f}));
  b.initializer(ts::tensor<std::int8_t>("wz", {}, {0}));
  b.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"});
  b.node("Conv", {"x", "w"}, {"y"});
  b.output("y");
  return b.finish();
}

// x [1, 4, 5, 5] -> QuantizeLinear -> DequantizeLinear -> Conv (int8 filter wq [4, 4, 1, 1]
// through a DequantizeLinear of one scale, or of one per output channel) -> QuantizeLinear ->
// DequantizeLinear -> y, the Conv's bias b a float model input or a float constant: a float
// conv, which takes no int32 bias from a float one, so the filter passes find no int8 filter.
ModelBytes onnx_qdq_conv_of_float_bias(bool bias_is_input, bool per_channel) {
  namespace ts = testsupport;
  ts::ONNXModelBuilder b;
  b.input("x", onnx::TensorProto::FLOAT, {1, 4, 5, 5});
  if (bias_is_input) {
    b.input("b", onnx::TensorProto::FLOAT, {4});
  } else {
    b.initializer(ts::tensor<float>("b", {4}, {0.5f, -0.25f, 0.0f, 1.0f}));
  }
  b.initializer(ts::tensor<float>("s", {}, {0.02f}));
  b.initializer(ts::tensor<std::int8_t>("z", {}, {0}));
  b.initializer(ts::tensor<std::int8_t>("wq", {4, 4, 1, 1}, std::vector<std::int8_t>(16, 3)));
  if (per_channel) {
    b.initializer(ts::tensor<float>("ws", {4}, {0.5f, 0.25f, 0.125f, 0.5f}));
    b.initializer(ts::tensor<std::int8_t>("wz", {4}, {0, 0, 0, 0}));
  } else {
    b.initializer(ts::tensor<float>("ws", {}, {0.5f}));
    b.initializer(ts::tensor<std::int8_t>("wz", {}, {0}));
  }
  b.node("QuantizeLinear", {"x", "s", "z"}, {"xq"});
  b.node("DequantizeLinear", {"xq", "s", "z"}, {"xd"});
  b.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"}, {ts::attribute("axis", std::int64_t{0})});
  b.node("Conv", {"xd", "w", "b"}, {"c"});
  b.node("QuantizeLinear", {"c", "s", "z"}, {"cq"});
  b.node("DequantizeLinear", {"cq", "s", "z"}, {"y"});
  b.output("y");
  return b.finish();
}

// x [1, 4, 5, 5] -> QuantizeLinear -> DequantizeLinear -> Conv (an int8 filter of one scale,
// dequantised; no bias) = c -> `op` (Sigmoid, Exp) = y: a float node reads the conv's result.
ModelBytes onnx_qdq_conv_read_in_float(const char* op) {
  namespace ts = testsupport;
  ts::ONNXModelBuilder b;
  b.input("x", onnx::TensorProto::FLOAT, {1, 4, 5, 5});
  b.initializer(ts::tensor<float>("s", {}, {0.02f}));
  b.initializer(ts::tensor<std::int8_t>("z", {}, {0}));
  b.initializer(ts::tensor<std::int8_t>("wq", {4, 4, 1, 1}, std::vector<std::int8_t>(16, 3)));
  b.initializer(ts::tensor<float>("ws", {}, {0.5f}));
  b.node("QuantizeLinear", {"x", "s", "z"}, {"xq"});
  b.node("DequantizeLinear", {"xq", "s", "z"}, {"xd"});
  b.node("DequantizeLinear", {"wq", "ws", "z"}, {"w"});
  b.node("Conv", {"xd", "w"}, {"c"});
  b.node(op, {"c"}, {"y"});
  b.output("y");
  return b.finish();
}

// x [1, 3, H, W] -> Relu -> y, and with `pool` a 2x2 MaxPool after the Relu: with the pool the
// reader takes x as NCHW and lays it out NHWC, without it x keeps the model's order.
ModelBytes onnx_relu(bool pool) {
  namespace ts = testsupport;
  ts::ONNXModelBuilder b;
  b.input("x", onnx::TensorProto::FLOAT, {1, 3, 4, 4});
  b.node("Relu", {"x"}, {pool ? "r" : "y"});
  if (pool) {
    b.node("MaxPool", {"r"}, {"y"},
           {ts::attribute("kernel_shape", std::vector<std::int64_t>{2, 2}),
            ts::attribute("strides", std::vector<std::int64_t>{2, 2})});
  }
  b.output("y");
  return b.finish();
}

// x -> CONV_2D (filter w, 1x1, two channels) -> y beside s -> RELU -> r, where r has the
// filter's shape ([out, kh, kw, in]).
ModelBytes conv_beside_relu() {
  namespace ts = testsupport;
  ts::TFLiteModelBuilder b;
  const int x = b.input("x", ts::TensorType::FLOAT32, {1, 4, 4, 2});
  const int w = b.constant<float>("w", {2, 1, 1, 2}, {1, 2, 3, 4});
  const int y = b.tensor("y", ts::TensorType::FLOAT32, {1, 4, 4, 2});
  tflite_schema::Conv2DOptionsT o;
  o.stride_w = o.stride_h = 1;
  b.op(ts::BuiltinOperator::CONV_2D, {x, w, -1}, {y}, o);
  const int s = b.input("s", ts::TensorType::FLOAT32, {2, 1, 1, 2});
  const int r = b.tensor("r", ts::TensorType::FLOAT32, {2, 1, 1, 2});
  b.op(ts::BuiltinOperator::RELU, {s}, {r});
  b.output(y);
  b.output(r);
  return b.finish();
}

// An int8 model: x -> TRANSPOSE_CONV (an int8 filter, stride 2) -> y.
ModelBytes int8_transposed_conv() {
  namespace ts = testsupport;
  ts::TFLiteModelBuilder b;
  const int x = b.input("x", ts::TensorType::INT8, {1, 4, 4, 2}, ts::Quant::per_tensor(0.5f, 0));
  const int sizes = b.constant<std::int32_t>("sizes", {4}, {1, 8, 8, 2});
  std::vector<std::int8_t> weights;
  for (int i = 0; i < 2 * 3 * 3 * 2; ++i) weights.push_back(static_cast<std::int8_t>(i % 7 - 3));
  const int w = b.constant<std::int8_t>("w", {2, 3, 3, 2}, weights, ts::Quant::per_tensor(0.25f, 0));
  const int y = b.tensor("y", ts::TensorType::INT8, {1, 8, 8, 2}, ts::Quant::per_tensor(1.0f, 0));
  tflite_schema::TransposeConvOptionsT o;
  o.padding = tflite_schema::Padding::SAME;
  o.stride_h = o.stride_w = 2;
  b.op(ts::BuiltinOperator::TRANSPOSE_CONV, {sizes, w, x}, {y}, o);
  b.output(y);
  return b.finish();
}

// After "Wrote", one line per model input and output: the name, shape and element type the
// file holds, and the layout where an NCHW tensor of the source became NHWC.
TEST_F(QnfConvertRun, TheSummaryNamesEachInputAndOutputWithItsLayout) {
  const fs::path model = write_model("conv.onnx", onnx_conv(4, 3));
  const fs::path out_file = dir_ / "conv.qnf";
  std::string out, err;
  ASSERT_EQ(run_cli({model.string(), "-o", out_file.string()}, out, err), kExitOk) << err;
  EXPECT_THAT(out, ::testing::MatchesRegex("Wrote .*conv\\.qnf \\([0-9]+ bytes, [0-9]+ layers\\)\n"
                                           "  input x: \\[1, 8, 8, 3\\] float32, NHWC \\(source NCHW\\)\n"
                                           "  output y: \\[1, 8, 8, 4\\] float32, NHWC \\(source NCHW\\)\n"));
}

// Each panel target the option takes is one the panel pass knows: a filter of 32 output
// channels is laid out in panels of that target's widest width.
TEST_F(QnfConvertRun, EachPanelTargetLaysFiltersOutInItsOwnWidth) {
  const fs::path model = write_model("conv.onnx", onnx_conv(32, 1));
  for (const auto& [target, width] : {std::pair{"armv7", 8}, {"armv8", 16}, {"avx2", 32}}) {
    SCOPED_TRACE(target);
    const fs::path out_file = dir_ / "conv.qnf";
    std::string out, err;
    ASSERT_EQ(run_cli({model.string(), "-o", out_file.string(), "--panel-shuffle", target}, out, err), kExitOk)
        << err;
    const std::vector<char> bytes = file_bytes(out_file);
    const auto* m = kestrova::qnfx::GetModel(bytes.data());
    std::vector<int> panels;
    for (const auto* layer : *m->Layers()) {
      if (layer->PanelSize()) panels.push_back(*layer->PanelSize());
    }
    EXPECT_EQ(panels, std::vector<int>{width});
  }
}

// Every option a user gives is honoured, refused or said. Refused: at parsing (exit 2) where
// the value alone shows the converter cannot honour it, else as a conversion error naming the
// option (exit 1); said: a line on standard error where the file is exactly as asked and the
// option had nothing to do (the file written without it, byte for byte). Honoured: the file
// is another than without the option, and nothing says the option changes nothing. A file is
// written only with exit 0.
TEST_F(QnfConvertRun, EveryOptionIsHonouredRefusedOrSaid) {
  const fs::path model = write_model("relus.tflite", relu_chain());
  const fs::path onnx_model = write_model("conv.onnx", onnx_conv(4, 3));
  const fs::path onnx_relu_model = write_model("relu.onnx", onnx_relu(false));
  const fs::path onnx_pool_model = write_model("pool.onnx", onnx_relu(true));
  const fs::path onnx_dq_filter_model = write_model("dq_filter.onnx", onnx_dequantised_filter_conv());
  const fs::path qdq_bias_input = write_model("qdq_bias_input.onnx", onnx_qdq_conv_of_float_bias(true, false));
  const fs::path qdq_float_bias = write_model("qdq_float_bias.onnx", onnx_qdq_conv_of_float_bias(false, false));
  const fs::path qdq_read_by_exp = write_model("qdq_read_by_exp.onnx", onnx_qdq_conv_read_in_float("Exp"));
  const fs::path qdq_read_by_sigmoid = write_model("qdq_read_by_sigmoid.onnx", onnx_qdq_conv_read_in_float("Sigmoid"));
  const fs::path qdq_float_bias_per_channel =
      write_model("qdq_float_bias_per_channel.onnx", onnx_qdq_conv_of_float_bias(false, true));
  const fs::path conv_model = write_model("conv.tflite", conv_beside_relu());
  const fs::path int8_model = write_model("tconv.tflite", int8_transposed_conv());
  // 800 relus: more planned layers than the memory-map picture draws.
  testsupport::TFLiteModelBuilder long_chain;
  int previous = long_chain.input("x", testsupport::TensorType::FLOAT32, {1, 4});
  for (int i = 0; i < 800; ++i) {
    const int next = long_chain.tensor("r" + std::to_string(i), testsupport::TensorType::FLOAT32, {1, 4});
    long_chain.op(testsupport::BuiltinOperator::RELU, {previous}, {next});
    previous = next;
  }
  long_chain.output(previous);
  const fs::path long_model = write_model("long.tflite", long_chain.finish());
  const fs::path five_labels = dir_ / "labels.txt";
  std::ofstream(five_labels) << "a\nb\nc\nd\ne\n";
  const fs::path map = dir_ / "map.png";

  // With exit 0: the file compared with the one written without the option, from the
  // model and `kept` (the case's other options).
  enum class File { unchecked, same, other };
  struct Case {
    std::vector<std::string> args;  // after the model; -o is added unless the case gives one
    int exit;
    std::string message;  // on standard error; "" for an option honoured without a word
    fs::path model_path = {};
    File file = File::unchecked;
    std::vector<std::string> kept = {};
  };
  constexpr File kSame = File::same;
  constexpr File kOther = File::other;
  const std::vector<Case> cases = {
      // Refused while the command line is read: the value alone shows it.
      {{"-o", ""}, kExitUsage, "--output: the value is empty"},
      {{"-o", "-"}, kExitUsage, "'-' is not a destination"},
      {{"--subgraph-outputs", ""}, kExitUsage, "--subgraph-outputs: the value is empty"},
      {{"--subgraph-inputs", ""}, kExitUsage, "--subgraph-inputs: the value is empty"},
      {{"--samples", ""}, kExitUsage, "--samples: the value is empty"},
      {{"--default-shape", ""}, kExitUsage, "--default-shape: the value is empty"},
      {{"--subgraph-inputs", "x,x"}, kExitUsage, "'x,x' names x twice"},
      {{"--subgraph-outputs", "y,y"}, kExitUsage, "'y,y' names y twice"},
      {{"--default-shape", "0"}, kExitUsage, "'0' has 1 entries; an input shape is given as N,H,W,C"},
      {{"--default-shape=-1"}, kExitUsage, "'-1' has 1 entries"},
      {{"--default-shape", "1,2,3,4,5"}, kExitUsage, "'1,2,3,4,5' has 5 entries"},
      {{"--default-shape", "1,0,5,3"}, kExitUsage, "'1,0,5,3' holds 0; every entry is a size of at least 1"},
      {{"--num-samples", "0"}, kExitUsage, "--num-samples: '0' is no count of samples; give 1 or more"},
      {{"--num-samples", "-3"}, kExitUsage, "--num-samples: '-3' is no count of samples"},
      {{"--ext-constant", "k="}, kExitUsage, "'k=' gives the constant no values"},
      {{"--ext-constant", "k=1", "--ext-constant", "k=2"}, kExitUsage, "the constant k is given twice"},
      {{"--ext-constant", "kx=1e39"}, kExitUsage, "--ext-constant: the constant kx takes the value 1e39, which lies beyond float32"},
      {{"--save-map", map.string(), "--no-mem-map"}, kExitUsage, "--save-map: the picture draws the memory plan"},
      {{"--output-names", "zz,"}, kExitUsage, "'zz,' holds an empty name"},
      {{"--input-names", "a,a"}, kExitUsage, "'a,a' names a twice"},
      {{"--skip-optimizations", "conv_mul4,transpose_conv_rotate"}, kExitUsage,
       "transpose_conv_rotate cannot be skipped: a transposed-convolution layer stores its kernel"},
      // Refused by the conversion, naming the option: the file would be another than asked.
      {{"--copy-layers", "nope:x"}, kExitConversionError,
       "copy_layers (--copy-layers nope:x) cannot be applied: the model has no layer named nope"},
      {{"--copy-layers", "y:z"}, kExitConversionError, "the target z is a relu layer"},
      {{"--save-layers", "y,nope"}, kExitConversionError,
       "save_layers (--save-layers) cannot be applied: the model has no layer named nope"},
      {{"--input-names", "a,b"}, kExitConversionError, "it gives 2 names and the model has 1 inputs"},
      {{"--output-names", "y"}, kExitConversionError, "the model has a layer named y already"},
      {{"--ext-constant", "y=1"}, kExitConversionError,
       "ext_constants (--ext-constant y=...) cannot be applied: the model has a layer of that name"},
      {{"--output-type", "uint8"}, kExitConversionError,
       "output_type (--output-type uint8) cannot be applied to the model output z"},
      {{"--save-map", map.string()}, kExitConversionError, "draws at most 768 planned layers, and this model plans 801",
       long_model},
      // Said: the file is as asked, the option had nothing to do.
      {{"--labels", five_labels.string()}, kExitOk, "--labels gives 5 labels, but the output z has 3 classes"},
      {{"--quant-norm", "unsigned"}, kExitOk, "--quant-norm unsigned is the default normalisation", {}, kSame},
      {{"--num-samples", "10"}, kExitOk, "--num-samples 10 is the default count", {}, kSame},
      {{"--input-type", "none"}, kExitOk, "--input-type none is the default input type", {}, kSame},
      {{"--transpose-conv-filter-datatype", "none"}, kExitOk,
       "--transpose-conv-filter-datatype none is the default filter type", {}, kSame},
      {{"--onnx-input-format", "none"}, kExitOk, "--onnx-input-format none is the default input layout", onnx_model,
       kSame},
      {{"--quant-tensor"}, kExitOk, "quant_tensor (--quant-tensor) changes nothing", {}, kSame},
      {{"--quant-channel"}, kExitOk, "quant_channel (--quant-channel) changes nothing", {}, kSame},
      // A QDQ conv whose bias is float computes in float: said naming the bias that keeps it so.
      {{"--quant-channel"}, kExitOk,
       "quant_channel (--quant-channel) changes nothing: the convolution 'c' reads the int8 filter 'wq' (one scale) "
       "dequantised and computes in float, because its bias 'b' is a model input, where a quantised convolution "
       "takes int32 bias values on the grid of its input and filter",
       qdq_bias_input, kSame},
      {{"--quant-channel"}, kExitOk,
       "quant_channel (--quant-channel) changes nothing: the convolution 'c' reads the int8 filter 'wq' (one scale) "
       "dequantised and computes in float, because its bias 'b' is a float32 constant, where",
       qdq_float_bias, kSame},
      {{"--quant-tensor"}, kExitOk,
       "quant_tensor (--quant-tensor) changes nothing: the convolution 'c' reads the int8 filter 'wq' (one scale "
       "per output channel) dequantised and computes in float, because its bias 'b' is a float32 constant, where",
       qdq_float_bias_per_channel, kSame},
      // A QDQ conv whose result a float node reads computes in float: said naming that node
      // (a Sigmoid the conv takes over: the conv, under the Sigmoid's name, is the float output).
      {{"--quant-channel"}, kExitOk,
       "quant_channel (--quant-channel) changes nothing: the convolution 'c' reads the int8 filter 'wq' (one scale) "
       "dequantised and computes in float, because the float node 'y' (op exp) reads its result, where a quantised "
       "convolution gives its result to one quantisation node alone",
       qdq_read_by_exp, kSame},
      {{"--quant-channel"}, kExitOk,
       "quant_channel (--quant-channel) changes nothing: the convolution 'y' (its sigmoid activation fused) reads the "
       "int8 filter 'wq' (one scale) dequantised and computes in float, because the model delivers its result as an "
       "output, in float, where",
       qdq_read_by_sigmoid, kSame},
      {{"--force-quant-tensor"}, kExitOk, "--force-quant-tensor changes nothing without --quant-tensor", {}, kSame},
      {{"--activation-datatype", "uint8"}, kExitOk, "activation_datatype (--activation-datatype uint8) changes nothing",
       {}, kSame},
      {{"--transpose-conv-filter-datatype", "uint8"}, kExitOk,
       "transpose_conv_filter_datatype (--transpose-conv-filter-datatype uint8) changes nothing: the model has no "
       "int8 transposed-convolution filter",
       {}, kSame},
      {{"--transpose-conv-filter-datatype", "uint8"}, kExitOk,
       "transpose_conv_filter_datatype (--transpose-conv-filter-datatype uint8) changes nothing", onnx_model, kSame},
      {{"--input-type", "float32"}, kExitOk,
       "input_type (--input-type float32) changes nothing: every model input is float32 already", {}, kSame},
      {{"--output-type", "float32"}, kExitOk,
       "output_type (--output-type float32) changes nothing: every model output is float32 already", {}, kSame},
      {{"--input-type", "int8"}, kExitOk, "input_type (--input-type int8) changes nothing: every model input is int8",
       int8_model, kSame},
      {{"--onnx-input-format", "nchw"}, kExitOk, "onnx_input_format (--onnx-input-format nchw) changes nothing",
       onnx_model, kSame},
      // A Conv reads its input as NCHW, whatever the input is said to be: laid out as without the option.
      {{"--onnx-input-format", "nhwc"}, kExitOk, "onnx_input_format (--onnx-input-format nhwc) changes nothing",
       onnx_model, kSame},
      {{"--panel-shuffle", "avx2"}, kExitOk,
       "panel_shuffle (--panel-shuffle avx2) changes nothing: the model has no conv filter", {}, kSame},
      // Eight output channels, which panels of 8 or 4 divide: the filter is computed, and said so.
      {{"--panel-shuffle", "avx2"}, kExitOk,
       "panel_shuffle (--panel-shuffle avx2) changes nothing: the model has no conv filter it lays out in panels (a "
       "filter of four axes whose last extent 32, 16, 8 or 4 divides); the filter 'w' of conv 'y' is computed by the "
       "model (op dequant), not a constant",
       onnx_dq_filter_model, kSame},
      {{"--model-input-type", "int8"}, kExitOk, "model_input_type (--model-input-type) changes nothing on the TFLite route",
       {}, kSame},
      {{"--onnx-input-format", "nchw"}, kExitOk, "onnx_input_format (--onnx-input-format) changes nothing on the TFLite",
       {}, kSame},
      {{"--nnef-format", "nchw"}, kExitOk, "nnef_format (--nnef-format) changes nothing on the TFLite route", {}, kSame},
      {{"--default-shape", "1,4,4,3"}, kExitOk, "default_shape (--default-shape) changes nothing on the TFLite route",
       {}, kSame},
      {{"--default-shape", "1,8,8,3"}, kExitOk,
       "default_shape (--default-shape 1,8,8,3) changes nothing: every input of the model has a shape of its own",
       onnx_model, kSame},
      {{"--model-input-type", "uint8"}, kExitOk, "model_input_type (--model-input-type) changes nothing on the ONNX",
       onnx_model, kSame},
      {{"--output-names", "z"}, kExitOk, "output_names (--output-names): every name given is the model's own", {},
       kSame},
      {{"--save-layers", "y", "--no-mem-map"}, kExitOk, "--save-layers changes nothing with --no-mem-map", {}, kSame,
       {"--no-mem-map"}},
      // Said, and the file is the one asked for: the copy's target loses the values it held.
      {{"--copy-layers", "r:w"}, kExitOk,
       "copy_layers (--copy-layers r:w): the constant w becomes a variable that starts as zeros; its own values are "
       "not kept, and y reads zeros from it until a run has copied r into it",
       conv_model, kOther},
      // Honoured: the same options where they have something to do.
      {{"--transpose-conv-filter-datatype", "uint8"}, kExitOk, "", int8_model, kOther},
      {{"--input-type", "float32"}, kExitOk, "", int8_model, kOther},
      {{"--output-type", "float32"}, kExitOk, "", int8_model, kOther},
      {{"--onnx-input-format", "nchw"}, kExitOk, "", onnx_relu_model, kOther},
      {{"--onnx-input-format", "nhwc"}, kExitOk, "", onnx_pool_model, kOther},
  };
  const fs::path out_file = dir_ / "out.qnf";
  for (const auto& c : cases) {
    std::vector<std::string> args{(c.model_path.empty() ? model : c.model_path).string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (std::find(c.args.begin(), c.args.end(), "-o") == c.args.end()) {
      args.insert(args.end(), {"-o", out_file.string()});
    }
    SCOPED_TRACE(::testing::PrintToString(args));
    fs::remove(out_file);
    fs::remove(map);
    std::string out, err;
    const int rc = run_cli(args, out, err);
    EXPECT_EQ(rc, c.exit) << err << warnings_;
    // qnf-convert prints both on standard error.
    EXPECT_THAT(err + warnings_, ::testing::HasSubstr(c.message));
    if (c.message.empty()) {
      EXPECT_THAT(err + warnings_, ::testing::Not(::testing::HasSubstr("changes nothing")));
    }
    EXPECT_EQ(fs::exists(out_file), rc == kExitOk);
    EXPECT_FALSE(fs::exists(map));
    EXPECT_FALSE(fs::exists("-"));
    if (c.file == File::unchecked || rc != kExitOk) continue;
    const std::vector<char> written = file_bytes(out_file);
    std::vector<std::string> without{(c.model_path.empty() ? model : c.model_path).string(), "-o", out_file.string()};
    without.insert(without.end(), c.kept.begin(), c.kept.end());
    ASSERT_EQ(run_cli(without, out, err), kExitOk) << err;
    EXPECT_EQ(written == file_bytes(out_file), c.file == File::same);
  }
}

}  // namespace
}  // namespace kestrova_qnf::cli
