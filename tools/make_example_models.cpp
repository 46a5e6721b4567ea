// Writes the bundled example models (TFLite) into a directory, for `make demo`.

#include <filesystem>
#include <fstream>
#include <iostream>

#include "testsupport/example_models.hpp"

namespace fs = std::filesystem;
using namespace kestrova_qnf;

namespace {
void write(const fs::path& path, const ModelBytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  // A failed open leaves the stream in a failed state that the write keeps, so this one test
  // covers both; main turns the exception into exit status 1.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  std::cout << "  " << path.string() << " (" << bytes->size() << " bytes)\n";
}
}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is accepted; a wrong count exits with 2, a failure while writing with 1.
  if (argc != 2) {
    std::cerr << "usage: make-example-models OUTDIR\n";
    return 2;
  }
  try {
    const fs::path dir(argv[1]);
    // Creates missing parents too and accepts an existing directory, so a rerun replaces the files
    // in place.
    fs::create_directories(dir);
    std::cout << "Example models:\n";
    testsupport::MobileNetConfig config;
    write(dir / "mobilenet_v1_float.tflite", testsupport::mobilenet_v1(config));
    // The config is reused, so the float model has to be written before this flag is set.
    config.int8 = true;
    write(dir / "mobilenet_v1_int8.tflite", testsupport::mobilenet_v1(config));
    write(dir / "all_operators.tflite", testsupport::all_operators_model());
  } catch (const std::exception& e) {
    std::cerr << "make-example-models: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
