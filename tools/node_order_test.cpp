// Two orders of one model's nodes give one file: what the readers' clean-up steps decide (here a
// tensor's grid) follows from the graph, never from the reader found first. Each model is
// converted in two orders of its nodes (both valid: nodes that read one another keep their
// order); the two files hold the same layers, each with the same operands, grid and
// parameters, and compute the model's numbers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "convert_test_support.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using namespace testsupport;
using TP = onnx::TensorProto;

// The model converted in both orders with `args`: the two conversions, whose files must hold
// the same layers (expect_one_file); the tests evaluate each.
struct BothOrders {
  ConvertedModel first, second;
};
BothOrders convert_both_orders(const TempDir& dir, const std::string& file, const ModelBytes& model,
                               const ModelBytes& reversed, const std::vector<std::string>& args = {}) {
  BothOrders both{convert_model(write_bytes(dir / ("a_" + file), model), args),
                  convert_model(write_bytes(dir / ("b_" + file), reversed), args)};
  EXPECT_TRUE(both.first.converted) << both.first.error;
  EXPECT_TRUE(both.second.converted) << both.second.error;
  if (both.first.converted && both.second.converted) expect_one_file(both.first.file, both.second.file);
  return both;
}

NdArray doubles(std::vector<double> values, Shape shape) { return NdArray::from_vector(values, std::move(shape)); }

// ---- an int8 initializer that DequantizeLinears read on two grids ---------------------------

const std::vector<std::int8_t> kStored = {10, -20, 30};
constexpr float kScaleA = 0.01f;
constexpr float kX = 0.05f, kY = 0.05f;  // the grids of x and of the sums in the quantised form

// w [1, 3] int8 (a model output) read by DequantizeLinear d_a (scale 0.01) and d_b (`scale_b`);
// y_k = x + d_k. In the quantised form x and each sum go through a QuantizeLinear and
// DequantizeLinear pair (x on 0.05, the sums on 0.05), so that each Add folds into a quantised
// add that reads w on its grid.
ModelBytes two_grids_model(float scale_b, bool quantised, bool reversed) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3});
  b.initializer(tensor<std::int8_t>("w", {1, 3}, kStored));
  b.initializer(tensor<std::int8_t>("z", {}, {0}));
  b.initializer(tensor<float>("s_a", {}, {kScaleA}));
  b.initializer(tensor<float>("s_b", {}, {scale_b}));
  b.initializer(tensor<float>("sx", {}, {kX}));
  b.initializer(tensor<float>("sy", {}, {kY}));
  std::string x = "x";
  if (quantised) {
    b.node("QuantizeLinear", {"x", "sx", "z"}, {"xq"});
    b.node("DequantizeLinear", {"xq", "sx", "z"}, {"xd"});
    x = "xd";
  }
  for (const std::string k : {"a", "b"}) {
    b.node("DequantizeLinear", {"w", "s_" + k, "z"}, {"d_" + k});
    if (!quantised) {
      b.node("Add", {x, "d_" + k}, {"y_" + k});
      continue;
    }
    b.node("Add", {x, "d_" + k}, {"sum_" + k});
    b.node("QuantizeLinear", {"sum_" + k, "sy", "z"}, {"q_" + k});
    b.node("DequantizeLinear", {"q_" + k, "sy", "z"}, {"y_" + k});
  }
  if (reversed) {
    // The two DequantizeLinears of w (and what reads them) in the other order; x's pair first.
    auto* nodes = b.graph().mutable_node();
    const int front = quantised ? 2 : 0, half = (nodes->size() - front) / 2;
    for (int i = 0; i < half; ++i) nodes->SwapElements(front + i, front + half + i);
  }
  b.output("w", TP::INT8, {1, 3});
  b.output("y_a");
  b.output("y_b");
  return b.finish();
}

// The one value a float x gives on a grid of `scale` (zero point 0, int8).
double on_grid(double v, double scale) { return scale * std::clamp(std::nearbyint(v / scale), -128.0, 127.0); }

TEST(NodeOrder, AnInitializerDequantizedOnTwoGridsKeepsTheModelsIntegersWhateverTheOrder) {
  struct Case {
    const char* what;
    float scale_b;
    bool quantised;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"two grids", 0.05f, false, {}},
      {"two grids, --output-type float32", 0.05f, false, {"--output-type", "float32"}},
      {"two grids, quantised adds", 0.05f, true, {}},
      {"two grids, quantised adds, --output-type float32", 0.05f, true, {"--output-type", "float32"}},
      {"one grid", kScaleA, false, {}},
      {"one grid, --output-type float32", kScaleA, false, {"--output-type", "float32"}},
      {"one grid, quantised adds", kScaleA, true, {}},
  };
  const NdArray x = doubles({0.2, -0.4, 0.6}, {1, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const BothOrders both = convert_both_orders(dir, "w.onnx", two_grids_model(c.scale_b, c.quantised, false),
                                                two_grids_model(c.scale_b, c.quantised, true), c.args);
    for (const ConvertedModel* converted : {&both.first, &both.second}) {
      if (!converted->converted) continue;
      QnfEvaluator e(converted->file);
      const auto out = e.run({{"x", x}});
      const bool one_grid = c.scale_b == kScaleA;
      const bool float_output = !c.args.empty();
      // w: the model's integers. Read on the one grid that every DequantizeLinear reads it on,
      // they keep that grid; on several grids they have none of their own.
      const EvalValue& w = out.at("w");
      std::vector<double> stored(kStored.begin(), kStored.end()), real = stored;
      if (one_grid) {
        for (double& v : real) v *= static_cast<double>(kScaleA);
      }
      EXPECT_EQ(compare_arrays("w", w.real, doubles(real, {1, 3}), {}), "");
      EXPECT_EQ(w.grid.has_value(), one_grid && !float_output);
      if (!float_output) {
        EXPECT_EQ(w.stored().to_doubles(), stored);
      }
      for (const auto& [k, scale] : std::map<std::string, float>{{"a", kScaleA}, {"b", c.scale_b}}) {
        std::vector<double> y(3);
        for (std::size_t i = 0; i < 3; ++i) {
          const double d = static_cast<double>(kStored[i]) * static_cast<double>(scale);
          const double xi = x.get_double(static_cast<std::int64_t>(i));
          y[i] = c.quantised ? on_grid(on_grid(xi, kX) + d, kY) : xi + d;
        }
        EXPECT_EQ(compare_arrays("y_" + k, out.at("y_" + k).real, doubles(y, {1, 3}), {}), "");
      }
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf
