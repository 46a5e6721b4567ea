// QNF seeds: small example models converted. The float ones read back whole; the int8 one
// and the operator example stop at the first layer type the QNF reader does not read.
#include <sstream>

#include "fuzz/seeds.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"
#include "testsupport/example_models.hpp"

namespace kestrova_qnf::fuzz {
namespace {

// The QNF file that the converter writes for a TFLite model.
std::vector<std::uint8_t> converted(const ModelBytes& tflite) {
  std::ostringstream quiet;
  std::ostream* previous = set_console(&quiet);
  KestrovaOptimizer driver(tflite);
  KestrovaExporter writer(driver, "seed");
  const FileBytes file = writer.run();
  set_console(previous);
  return {file.data(), file.data() + file.size()};
}

void write_qnf_seeds(const std::filesystem::path& root) {
  namespace ts = testsupport;
  const auto dir = root / "qnf";
  const ts::MobileNetConfig tiny{.alpha = 0.01f, .resolution = 32, .classes = 10};
  write_seed(dir, "seed_mobilenet_float.qnf", converted(ts::mobilenet_v1(tiny)));
  ts::MobileNetConfig tiny_int8 = tiny;
  tiny_int8.int8 = true;
  write_seed(dir, "seed_mobilenet_int8.qnf", converted(ts::mobilenet_v1(tiny_int8)));
  write_seed(dir, "seed_conv_stack.qnf",
             converted(ts::conv_stack({.channels = 4, .depth = 3, .spatial = 8})));
  write_seed(dir, "seed_all_operators.qnf", converted(ts::all_operators_model()));
}

KQ_FUZZ_SEEDS("qnf", write_qnf_seeds);

}  // namespace
}  // namespace kestrova_qnf::fuzz
