// Writes the seed inputs of the fuzz targets into fuzz/corpus/<format>/ (run from the
// repository root after a build; the files are checked in). Small models made with the
// test model builders, so the fuzzer starts from inputs that convert, and the models of
// past findings (testsupport/fuzz_findings.hpp), which the corpus replay keeps fixed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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
  return 0;
}
