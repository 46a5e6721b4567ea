#include "fuzz/fuzz_support.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <exception>
#include <new>
#include <sstream>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "qnf_generated.h"

namespace kestrova_qnf::fuzz {

namespace {
[[noreturn]] void finding(const char* what, const char* detail) {
  std::fprintf(stderr, "fuzz finding: %s: %s\n", what, detail);
  std::abort();
}
}  // namespace

namespace {
struct ScratchDir {
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kq_fuzz_XXXXXX").string();
    if (!mkdtemp(pattern.data())) finding("set-up", "cannot create a scratch directory");
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};
}  // namespace

std::string scratch_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
  static const ScratchDir dir;
  const std::string path = dir.path + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) finding("set-up", "cannot write a scratch file");
  return path;
}

ModelBytes model_bytes(const std::uint8_t* data, std::size_t size) {
  return std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
}

int convert_and_check(const std::function<std::unique_ptr<KestrovaOptimizer>()>& make_driver) {
  std::ostringstream sink;
  std::ostream* previous = set_console(&sink);
  try {
    std::unique_ptr<KestrovaOptimizer> driver = make_driver();
    KestrovaExporter writer(*driver, "fuzz");
    const FileBytes file = writer.run();
    flatbuffers::Verifier verifier(file.data(), file.size());
    if (!kestrova::qnfx::VerifyModelBuffer(verifier)) finding("written file", "fails the QNF verifier");
  } catch (const Error&) {
    // A clear error of the converter's own kinds: the expected end of a bad model.
  } catch (const ExitRequest&) {
    // The one documented request to end the process.
  } catch (const std::bad_alloc&) {
    finding("std::bad_alloc", "an allocation was not bounded by the conversion budget");
  } catch (const std::exception& e) {
    finding("uncaught exception", e.what());
  }
  set_console(previous);
  return 0;
}

}  // namespace kestrova_qnf::fuzz
