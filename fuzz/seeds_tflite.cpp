// TFLite seeds: the example models in small sizes, and the models of past findings
// (testsupport/fuzz_findings.hpp).
#include "fuzz/seeds.hpp"
#include "testsupport/example_models.hpp"
#include "testsupport/fuzz_findings.hpp"

namespace kestrova_qnf::fuzz {
namespace {

void write_tflite_seeds(const std::filesystem::path& root) {
  namespace ts = testsupport;
  const auto dir = root / "tflite";
  write_seed(dir, "seed_all_operators.tflite", ts::all_operators_model());
  write_seed(dir, "seed_mobilenet_int8.tflite",
             ts::mobilenet_v1({.alpha = 0.25f, .resolution = 32, .classes = 10, .int8 = true}));
  write_seed(dir, "seed_conv_stack.tflite",
             ts::conv_stack({.channels = 4, .depth = 3, .spatial = 8}));
  for (const auto& finding : ts::tflite_fuzz_findings()) {
    write_seed(dir, finding.file, finding.bytes);
  }
}

KQ_FUZZ_SEEDS("tflite", write_tflite_seeds);

}  // namespace
}  // namespace kestrova_qnf::fuzz
