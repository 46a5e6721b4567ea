// Fuzz target: TFLite model bytes through the driver, the passes and the writer.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova_qnf;
  return fuzz::convert_and_check([&] {
    return std::make_unique<KestrovaOptimizer>(ModelArgument(fuzz::model_bytes(data, size)));
  });
}
