// Long chains of layers that move data only (a small file each) convert in time that grows
// with their length, not with its square, and the written file still computes the model:
// the clean-ups that collapse such chains one layer at a time must not walk back to the
// chain's start after each step.
#include <gtest/gtest.h>

#include <functional>

#include "testsupport/chain_models.hpp"
#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/cpu_time.hpp"

namespace kestrova_qnf {
namespace {

using namespace testsupport;

constexpr int kLength = 20000;

TEST(LongChains, ConvertInBoundedTimeAndPassTheInputOn) {
  struct Case {
    const char* what;
    std::function<std::string(const TempDir&)> write;  // returns the model path
  };
  const std::vector<Case> cases = {
      {"ONNX Identity chain",
       [](const TempDir& dir) {
         const ModelBytes bytes = onnx_identity_chain(kLength);
         return dir.file("chain.onnx", std::string(bytes->begin(), bytes->end()));
       }},
      {"NNEF reshape chain",
       [](const TempDir& dir) {
         dir.file("chain/graph.nnef", nnef_reshape_chain(kLength));
         return dir / "chain";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string model = c.write(dir);
    const double start = testsupport::process_cpu_seconds();
    const ConvertedModel converted = convert_model(model);
    const double seconds =
        testsupport::process_cpu_seconds() - start;
    ASSERT_TRUE(converted.converted) << converted.error;
    // In the sanitizer build a walk back to the chain's start after each step takes about
    // 40 s per chain here, one step per layer a few seconds.
    EXPECT_LT(seconds, 20.0);

    QnfEvaluator e(converted.file);
    const NdArray x = NdArray::from_vector<float>({0.5f, -1.25f, 3.0f, 7.5f}, Shape{1, 4});
    const auto out = e.run({{e.inputs().at(0).name, x}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(compare_arrays("output", out.begin()->second.real, x, {}), "");
  }
}

}  // namespace
}  // namespace kestrova_qnf
