#include "fuzz/fuzz_support.hpp"

#include <flatbuffers/flatbuffers.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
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

ModelBytes model_bytes(const std::uint8_t* data, std::size_t size) {
  return std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
}

namespace {
struct ScratchDirectory {
  std::filesystem::path path;
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kq_fuzz_XXXXXX").string();
    if (!mkdtemp(pattern.data())) finding("scratch directory", "mkdtemp failed");
    path = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

std::string scratch_path(const std::string& relative) {
  static const ScratchDirectory dir;
  return (dir.path / relative).string();
}

std::string scratch_file(const std::string& relative, const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = scratch_path(relative);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) finding("scratch file", path.c_str());
  return path.string();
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
