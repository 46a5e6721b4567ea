// Writes the seed inputs of the fuzz targets into fuzz/corpus/<format>/ (run from the
// repository root after a build; the files are checked in). Small models made with the
// test model builders, so the fuzzer starts from inputs that convert (the QNF seeds are such
// models converted), and the models of past findings (testsupport/fuzz_findings.hpp), which
// the corpus replay keeps fixed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/optimizer/kestrova_optimizer.hpp"
#include "testsupport/example_models.hpp"
#include "testsupport/fuzz_findings.hpp"
#include "testsupport/onnx_model_builder.hpp"

namespace {
void write_seed(const std::filesystem::path& dir, const std::string& name,
                const kestrova_qnf::ModelBytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes->data()),
            static_cast<std::streamsize>(bytes->size()));
  std::printf("%s (%zu bytes)\n", (dir / name).string().c_str(), bytes->size());
}
// The QNF file that the converter writes for a TFLite model.
kestrova_qnf::ModelBytes converted(const kestrova_qnf::ModelBytes& tflite) {
  using namespace kestrova_qnf;
  std::ostringstream quiet;
  std::ostream* previous = set_console(&quiet);
  KestrovaOptimizer driver(tflite);
  KestrovaExporter writer(driver, "seed");
  const FileBytes file = writer.run();
  set_console(previous);
  return std::make_shared<const std::vector<std::uint8_t>>(file.data(), file.data() + file.size());
}

// Small ONNX models: element-wise chains over inputs and initializers of several storage
// forms, a five-dimension constant, an add of two constants, an unsupported node.
void write_onnx_seeds(const std::filesystem::path& dir) {
  namespace ts = kestrova_qnf::testsupport;
  using TP = onnx::TensorProto;
  {
    ts::ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {"N", 3, 4, 4});
    b.initializer(ts::tensor<float>("bias", {1, 3, 1, 1}, {0.5f, -1.0f, 2.0f}));
    b.initializer(ts::tensor<float>("scale", {3, 1, 1}, {2, 2, 2}, ts::Storage::typed));
    b.node("Add", {"x", "bias"}, {"sum"});
    b.node("Mul", {"sum", "scale"}, {"scaled"});
    b.node("Relu", {"scaled"}, {"rectified"});
    b.node("Sigmoid", {"rectified"}, {"y"});
    b.node("Tanh", {"scaled"}, {"t"});
    b.output("y");
    b.output("t");
    write_seed(dir, "seed_elementwise.onnx", b.finish());
  }
  {
    ts::ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {"N", 4});
    b.initializer(ts::tensor<std::int64_t>("i64", {2}, {1, 2}, ts::Storage::typed));
    b.initializer(ts::tensor<std::int8_t>("i8", {2}, {-1, 1}, ts::Storage::typed));
    b.initializer(ts::tensor<bool>("flags", {2}, {true, false}));
    b.initializer(ts::tensor<float>("five", {1, 1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}));
    b.initializer(ts::tensor<float>("a", {2}, {1, 2}));
    b.initializer(ts::tensor<float>("b", {2}, {10, 20}));
    b.node("Add", {"a", "b"}, {"ab"});
    b.node("Exp", {"five"}, {"e"});
    b.node("Pow", {"x", "ab"}, {"p"});
    b.node("Div", {"p", "x"}, {"d"});
    b.node("Log", {"d"}, {"l"});
    b.node("Sub", {"l", "ab"}, {"s"});
    b.node("Elu", {"s"}, {"elu"});
    b.output("s");
    b.output("e");
    write_seed(dir, "seed_constants.onnx", b.finish());
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace ts = kestrova_qnf::testsupport;
  const std::filesystem::path root = argc > 1 ? argv[1] : "fuzz/corpus";
  const auto tflite = root / "tflite";
  write_seed(tflite, "seed_all_operators.tflite", ts::all_operators_model());
  write_seed(tflite, "seed_mobilenet_int8.tflite",
             ts::mobilenet_v1({.alpha = 0.25f, .resolution = 32, .classes = 10, .int8 = true}));
  write_seed(tflite, "seed_conv_stack.tflite",
             ts::conv_stack({.channels = 4, .depth = 3, .spatial = 8}));
  for (const auto& finding : ts::tflite_fuzz_findings()) {
    write_seed(tflite, finding.file, finding.bytes);
  }
  // Converted models: the float ones read back whole; the int8 one and the operator example
  // stop at the first layer type the reader does not read.
  const auto qnf = root / "qnf";
  const ts::MobileNetConfig tiny{.alpha = 0.01f, .resolution = 32, .classes = 10};
  write_seed(qnf, "seed_mobilenet_float.qnf", converted(ts::mobilenet_v1(tiny)));
  ts::MobileNetConfig tiny_int8 = tiny;
  tiny_int8.int8 = true;
  write_seed(qnf, "seed_mobilenet_int8.qnf", converted(ts::mobilenet_v1(tiny_int8)));
  write_seed(qnf, "seed_conv_stack.qnf",
             converted(ts::conv_stack({.channels = 4, .depth = 3, .spatial = 8})));
  write_seed(qnf, "seed_all_operators.qnf", converted(ts::all_operators_model()));
  write_onnx_seeds(root / "onnx");
  return 0;
}
