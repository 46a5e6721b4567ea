// Fuzz target: NNEF graph files, read without weights, through the driver, the passes and
// the writer. The input is the graph file; odd-sized inputs are read as NCHW models.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "kestrova_qnf/core/random.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova_qnf;
  const std::string path = fuzz::scratch_file("model.nnef", data, size);
  seed_global_random(0);  // the made-up weights, the same for every run of an input
  return fuzz::convert_and_check([&] {
    OptimizerOptions options;
    options.nnef_format = size % 2 == 0 ? "nhwc" : "nchw";
    return std::make_unique<KestrovaOptimizer>(ModelArgument(path), options);
  });
}
