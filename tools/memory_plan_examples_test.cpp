// The activation memory plan of every example model, as the writer chooses it and with
// each placement strategy, checked against the liveness that the converted graph's edges
// imply: no two layers alive at one step share a block, and no plan has fewer blocks than
// one step needs.
#include <gtest/gtest.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/model_writer/memory/plan_test_support.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"
#include "qnf_generated.h"
#include "testsupport/example_models.hpp"
#include "testsupport/memory_plan_check.hpp"

namespace kestrova_qnf {
namespace {

namespace qnfx = kestrova::qnfx;

struct PlanExample {
  const char* name;
  ModelBytes (*make)();
  std::vector<TextList> copy_layers;
};

ModelBytes float_mobilenet() { return testsupport::mobilenet_v1({}); }
ModelBytes int8_mobilenet() {
  testsupport::MobileNetConfig c;
  c.int8 = true;
  return testsupport::mobilenet_v1(c);
}
ModelBytes conv_stack() { return testsupport::conv_stack({}); }

class ExamplePlans : public ::testing::TestWithParam<PlanExample> {};

TEST_P(ExamplePlans, AreValidWithTheChosenAndEachStrategy) {
  const PlanExample& ex = GetParam();
  ConsoleCapture quiet;
  KestrovaOptimizer driver(ex.make());
  ExporterOptions options;
  options.copy_layers = ex.copy_layers;
  KestrovaExporter writer(driver, "example", options);
  const FileBytes bytes = writer.run();
  const qnfx::Model* m = qnfx::GetModel(bytes.data());
  ASSERT_TRUE(m->BlockCount().has_value());

  const auto chosen = testsupport::check_memory_plan(driver.kx_nx_graph, writer.output_layers,
                                                     writer.save_layers, *m->BlockCount());
  EXPECT_EQ(chosen.faults, std::vector<std::string>{});
  EXPECT_GT(chosen.layers, 5u);
  for (const auto& each : memory_plan_test::check_each_strategy(
           driver.kx_nx_graph, writer.output_layers, writer.save_layers)) {
    EXPECT_EQ(each.check.faults, std::vector<std::string>{}) << each.strategy;
    EXPECT_GE(each.block_count, static_cast<std::int64_t>(*m->BlockCount())) << each.strategy;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , ExamplePlans,
    ::testing::Values(
        PlanExample{"mobilenet_v1_float", &float_mobilenet, {}},
        PlanExample{"mobilenet_v1_int8", &int8_mobilenet, {}},
        PlanExample{"conv_stack", &conv_stack, {}},
        PlanExample{"all_operators", &testsupport::all_operators_model, {}},
        // The fill result becomes a variable that lives at every step; the operator example
        // has layers named "elu" and "relu", words that other layers hold as values.
        PlanExample{"all_operators_copy_x_to_filled", &testsupport::all_operators_model,
                    {{"x", "filled"}}}),
    [](const ::testing::TestParamInfo<PlanExample>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova_qnf
