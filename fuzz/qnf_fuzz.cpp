// Fuzz target: QNF file bytes through the driver's ".qnf" route (the QNF reader), the
// passes and the writer. The reader takes a path, so each input is written to one scratch
// file of this process first.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.hpp"

namespace {

// The scratch file, removed when the process ends.
struct ScratchFile {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("kq_qnf_fuzz_" + std::to_string(::getpid()) + ".qnf"))
                         .string();
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

const std::string& scratch_path() {
  static const ScratchFile file;
  return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova_qnf;
  {
    std::ofstream out(scratch_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  return fuzz::convert_and_check([&] { return std::make_unique<KestrovaOptimizer>(scratch_path()); });
}
