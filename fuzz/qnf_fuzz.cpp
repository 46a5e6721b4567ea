// Fuzz target: QNF file bytes through the driver's ".qnf" route (the QNF reader), the
// passes and the writer. The reader takes a path, so each input is written to a scratch
// file of this process first.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova_qnf;
  const std::string path = fuzz::scratch_file("model.qnf", data, size);
  return fuzz::convert_and_check([&] { return std::make_unique<KestrovaOptimizer>(path); });
}
