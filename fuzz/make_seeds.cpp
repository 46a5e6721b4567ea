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
  return 0;
}
