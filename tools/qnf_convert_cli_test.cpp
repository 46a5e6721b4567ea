#include "qnf_convert_cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kestrova_qnf/core/console.hpp"
#include "qnf_generated.h"
#include "testsupport/tflite_model_builder.hpp"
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
                        "--default-shape", "1,96,96,3", "--panel-shuffle", "arm", "--quantize",
                        "--input-type", "uint8", "--output-type", "float32", "--num-samples", "4",
                        "--model-input-type", "int8", "--subgraph-inputs", "a,b",
                        "--subgraph-outputs", "c", "--quant-tensor", "--quant-channel",
                        "--force-quant-tensor", "--quant-norm", "signed",
                        "--activation-datatype", "uint8", "--transpose-conv-filter-datatype",
                        "int8", "--onnx-input-format", "nchw", "--nnef-format", "nchw",
                        "--name", "net", "--no-mem-map", "--no-opt-map", "--save-map", "map.png",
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
  EXPECT_EQ(d.panel_shuffle.as_text(), "arm");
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
  EXPECT_EQ(d.transpose_conv_filter_datatype, "int8");
  EXPECT_EQ(d.onnx_input_format, "nchw");
  EXPECT_EQ(d.nnef_format, "nchw");
  EXPECT_FALSE(w.mem_map);
  EXPECT_FALSE(w.opt_map);
  EXPECT_EQ(*w.save_map, "map.png");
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
      {"m.tflite", "--no-such-option"},
  };
  for (const auto& args : bad) {
    const auto o = parse(args, nullptr, &err);
    EXPECT_FALSE(o.request);
    EXPECT_EQ(o.exit_code, kExitUsage) << (args.empty() ? "" : args.back());
    EXPECT_NE(err.find("--help"), std::string::npos);
  }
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
    return rc;
  }
  fs::path dir_;
  std::string progress_;  // the converter's progress lines of the last run
};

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
                     " bytes, 1 layers)\n");
  std::ifstream in(out_file, std::ios::binary);
  char head[8] = {};
  in.read(head, 8);
  EXPECT_EQ(std::string(head + 4, 4), "QNFx");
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
  EXPECT_EQ(run_cli({(dir_ / "missing.xyz").string()}, out, err), kExitConversionError);
  EXPECT_NE(err.find("Incorrect model format or file not found"), std::string::npos) << err;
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
  EXPECT_EQ(progress_.rfind("Warning! No weights were found. Converting without weights.\n"
                            "Model imported successfully\n", 0), 0u) << progress_;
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
  EXPECT_FALSE(fs::exists(out_file));
}

}  // namespace
}  // namespace kestrova_qnf::cli
