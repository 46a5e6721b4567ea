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
#include "kestrova_qnf/core/logger.hpp"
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
// This process's scratch directory, made on first use and removed with what it holds when the
// process ends. It is also the temporary directory (TMPDIR) of the conversions, so that the
// logs of unsupported operations that the ZIdud and NNEF readers write, one per input, and
// the readers' own temporary folders stay in it rather than in the user's.
struct ScratchDir {
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kq_fuzz_XXXXXX").string();
    if (!mkdtemp(pattern.data())) finding("set-up", "cannot create a scratch directory");
    path = pattern;
    if (::setenv("TMPDIR", path.c_str(), 1) != 0) finding("set-up", "cannot set TMPDIR");
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

const std::string& scratch_dir() {
  static const ScratchDir dir;
  return dir.path;
}
}  // namespace

std::string scratch_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::string path = scratch_dir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) finding("set-up", "cannot write a scratch file");
  return path;
}

ModelBytes model_bytes(const std::uint8_t* data, std::size_t size) {
  return std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
}

int convert_and_check(const std::function<std::unique_ptr<KestrovaOptimizer>()>& make_driver) {
  static_cast<void>(scratch_dir());  // before a reader sets its log up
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
  // The input's log of unsupported operations, where its reader wrote one.
  std::error_code ec;
  std::filesystem::remove(current_log_path(), ec);
  return 0;
}

}  // namespace kestrova_qnf::fuzz
