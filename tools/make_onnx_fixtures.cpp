// Writes the ONNX fixtures' models and inputs: make-onnx-fixtures DIR [NAME ...]
//   DIR/<name>/model.onnx
//   DIR/<name>/test_data_set_0/input_K.pb    (TensorProto, raw_data, named after input K)
// for every fixture of the tables, or only the named ones. The outputs (output_K.pb) come
// from ONNX Runtime (scripts/onnx_reference.js) and are never written or removed here;
// input files beyond the fixture's inputs are removed.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testsupport/onnx_fixture.hpp"

namespace fs = std::filesystem;
using namespace kestrova_qnf;

namespace {

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_fixture(const fs::path& root, const testsupport::OnnxFixture& fixture) {
  const fs::path dir = root / fixture.name;
  const fs::path data = dir / "test_data_set_0";
  fs::create_directories(data);
  const ModelBytes model = fixture.model();
  write(dir / "model.onnx", std::string(model->begin(), model->end()));
  const auto inputs = fixture.inputs();
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    std::string bytes;
    if (!inputs[k].SerializeToString(&bytes))
      throw std::runtime_error(fixture.name + ": cannot serialise input " + inputs[k].name());
    write(data / ("input_" + std::to_string(k) + ".pb"), bytes);
  }
  // Inputs the fixture no longer has.
  static const std::regex input_file(R"(input_(\d+)\.pb)");
  for (const auto& entry : fs::directory_iterator(data)) {
    std::smatch m;
    const std::string file = entry.path().filename().string();
    if (std::regex_match(file, m, input_file) && std::stoull(m[1].str()) >= inputs.size())
      fs::remove(entry.path());
  }
  std::cout << "  " << dir.string() << " (model " << model->size() << " bytes, " << inputs.size()
            << (inputs.size() == 1 ? " input)\n" : " inputs)\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: make-onnx-fixtures DIR [NAME ...]\n";
    return 2;
  }
  try {
    const auto fixtures = testsupport::all_onnx_fixtures();
    std::map<std::string, const testsupport::OnnxFixture*> by_name;
    for (const auto& f : fixtures) by_name[f.name] = &f;
    std::vector<const testsupport::OnnxFixture*> chosen;
    if (argc == 2) {
      for (const auto& f : fixtures) chosen.push_back(&f);
    } else {
      for (int i = 2; i < argc; ++i) {
        const auto it = by_name.find(argv[i]);
        if (it == by_name.end()) {
          std::cerr << "make-onnx-fixtures: no fixture named '" << argv[i] << "'\n";
          return 2;
        }
        chosen.push_back(it->second);
      }
    }
    const fs::path root(argv[1]);
    std::cout << "ONNX fixtures:\n";
    for (const auto* f : chosen) write_fixture(root, *f);
  } catch (const std::exception& e) {
    std::cerr << "make-onnx-fixtures: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
