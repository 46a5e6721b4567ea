// Fuzz target: ONNX model bytes through the driver's ONNX route, the passes and the writer.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova_qnf;
  return fuzz::convert_and_check([&] {
    // The ".onnx" route with a reader over the input bytes in place of the file.
    DriverEnvironment environment;
    environment.readers.onnx = [&](const std::string&, const std::string& input_format,
                                   const IntList& default_shape,
                                   std::optional<SubgraphNames> subgraph_names,
                                   DType model_input_type) -> ReaderPtr {
      return std::make_unique<ReaderAdapter<ONNXImporter>>(
          fuzz::model_bytes(data, size), input_format, 1, default_shape,
          std::move(subgraph_names), model_input_type);
    };
    return std::make_unique<KestrovaOptimizer>(ModelArgument("fuzz_input.onnx"),
                                               OptimizerOptions{}, std::move(environment));
  });
}
