// Fuzz target: a ZIdud IR graph file (prefix + ".pb", no weights file) through the driver,
// the passes and the writer.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova_qnf;
  const std::string graph = fuzz::scratch_file("model.pb", data, size);
  const std::string prefix = graph.substr(0, graph.size() - 3);
  return fuzz::convert_and_check(
      [&] { return std::make_unique<KestrovaOptimizer>(ModelArgument(prefix)); });
}
