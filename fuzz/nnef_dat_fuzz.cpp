// Fuzz target: NNEF tensor data files. The input is the weight file of one variable in a
// model folder whose graph declares the variable with the extents and the type that the
// file's header names (where it has one), so that the data are read and converted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.hpp"

namespace {
std::uint32_t u32_at(const std::uint8_t* data, std::size_t size, std::size_t offset) {
  std::uint32_t v = 0;
  if (offset + 4 <= size) std::memcpy(&v, data + offset, 4);
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova_qnf;
  const std::uint32_t rank = std::min<std::uint32_t>(u32_at(data, size, 8), 8);
  std::string shape;
  for (std::uint32_t i = 0; i < rank; ++i) {
    shape += (i ? ", " : "") + std::to_string(u32_at(data, size, 12 + 4 * i));
  }
  const std::uint32_t item_type = u32_at(data, size, 48);
  const char* type = item_type == 1 || item_type == 4 ? "<integer>" : item_type == 5 ? "<logical>" : "";
  const std::string graph = std::string("version 1.0;\ngraph G( x ) -> ( y )\n{\n") +
                            "  x = external(shape = [1, 2, 2, 2]);\n  w = variable" + type +
                            "(shape = [" + shape + "], label = 'w');\n" +
                            "  y = tile(w, repeats = [1]);\n}\n";
  // The scratch directory is the model folder.
  const std::string graph_path = fuzz::scratch_file(
      "graph.nnef", reinterpret_cast<const std::uint8_t*>(graph.data()), graph.size());
  fuzz::scratch_file("w.dat", data, size);
  const std::string folder = graph_path.substr(0, graph_path.rfind('/'));
  return fuzz::convert_and_check(
      [&] { return std::make_unique<KestrovaOptimizer>(ModelArgument(folder)); });
}
