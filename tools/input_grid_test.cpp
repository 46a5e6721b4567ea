// The grid --input-type int8 gives a float model input that a QuantizeLinear (TFLite: QUANTIZE)
// reads beside float nodes: the grid of that QuantizeLinear, whatever the order of the nodes in
// the file, so that the values it holds (here beyond -1 and 1) can be fed; of QuantizeLinears on
// several grids, the one of the largest scale. The float readers compute on the values fed,
// and the two orders of one model give one file.
#include <fmt/format.h>
#include <fmt/ranges.h>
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
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using namespace testsupport;
using TP = onnx::TensorProto;

double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

// An int8 grid of one scale.
struct Grid {
  float scale;
  std::int64_t zero;
  // The value a QuantizeLinear onto this grid and a DequantizeLinear give back.
  double requantised(double real) const {
    const double q = std::clamp(std::nearbyint(real / static_cast<double>(scale)) + static_cast<double>(zero), -128.0,
                                127.0);
    return static_cast<double>(scale) * (q - static_cast<double>(zero));
  }
};

// x [1, 6], read by a QuantizeLinear onto each grid of `grids` (its result dequantised: the
// output "y<k>"; each reads x through `identities` Identity nodes) and by a Sigmoid (the output
// "sg"); the Sigmoid comes first in the file, or last. The outputs are listed in one order
// either way.
ModelBytes onnx_model(const std::vector<Grid>& grids, bool sigmoid_first, int identities) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 6});
  if (sigmoid_first) b.node("Sigmoid", {"x"}, {"sg"});
  for (std::size_t k = 0; k < grids.size(); ++k) {
    const std::string n = std::to_string(k);
    b.initializer(tensor<float>("s" + n, {}, {grids[k].scale}));
    b.initializer(tensor<std::int8_t>("z" + n, {}, {static_cast<std::int8_t>(grids[k].zero)}));
    std::string read = "x";
    for (int i = 0; i < identities; ++i) {
      b.node("Identity", {read}, {fmt::format("i{}_{}", n, i)});
      read = fmt::format("i{}_{}", n, i);
    }
    b.node("QuantizeLinear", {read, "s" + n, "z" + n}, {"q" + n});
    b.node("DequantizeLinear", {"q" + n, "s" + n, "z" + n}, {"y" + n});
  }
  if (!sigmoid_first) b.node("Sigmoid", {"x"}, {"sg"});
  for (std::size_t k = 0; k < grids.size(); ++k) b.output("y" + std::to_string(k));
  b.output("sg");
  return b.finish();
}

// The TFLite form: QUANTIZE and DEQUANTIZE for each grid, and a LOGISTIC (no Identity).
ModelBytes tflite_model(const std::vector<Grid>& grids, bool sigmoid_first, int /*identities*/) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 6});
  const int sg = b.tensor("sg", TensorType::FLOAT32, {1, 6});
  if (sigmoid_first) b.op(BuiltinOperator::LOGISTIC, {x}, {sg});
  std::vector<int> ys;
  for (std::size_t k = 0; k < grids.size(); ++k) {
    const std::string n = std::to_string(k);
    const int q = b.tensor("q" + n, TensorType::INT8, {1, 6}, Quant::per_tensor(grids[k].scale, grids[k].zero));
    ys.push_back(b.tensor("y" + n, TensorType::FLOAT32, {1, 6}));
    b.op(BuiltinOperator::QUANTIZE, {x}, {q});
    b.op(BuiltinOperator::DEQUANTIZE, {q}, {ys.back()});
  }
  if (!sigmoid_first) b.op(BuiltinOperator::LOGISTIC, {x}, {sg});
  for (const int y : ys) b.output(y);
  b.output(sg);
  return b.finish();
}

// The stored integers fed to x: with (0.02, 3) they stand for -2.6 to 2.5.
NdArray stored_input() {
  return NdArray::from_ints(dtypes::int8, {-127, -60, -2, 3, 51, 127}, Shape{1, 6});
}

TEST(InputGrid, AnInputTakesTheGridOfItsQuantizeWhateverTheNodeOrder) {
  struct Case {
    const char* what;
    std::vector<Grid> grids;
    Grid taken;
    int identities = 0;  // between x and each QuantizeLinear (the ONNX form alone)
  };
  const std::vector<Case> cases = {
      {"one QuantizeLinear", {{0.02f, 3}}, {0.02f, 3}},
      {"QuantizeLinears on two grids: the larger scale", {{0.02f, 3}, {0.05f, -1}}, {0.05f, -1}},
      {"QuantizeLinears on two grids, the larger scale first", {{0.05f, -1}, {0.02f, 3}}, {0.05f, -1}},
      {"two QuantizeLinears on one grid", {{0.02f, 3}, {0.02f, 3}}, {0.02f, 3}},
      {"one QuantizeLinear behind an Identity", {{0.02f, 3}}, {0.02f, 3}, 1},
      {"QuantizeLinears on two grids, each behind two Identities", {{0.02f, 3}, {0.05f, -1}}, {0.05f, -1}, 2},
  };
  struct Form {
    const char* name;
    const char* file;
    std::function<ModelBytes(const std::vector<Grid>&, bool, int)> build;
  };
  for (const Form& form : {Form{"ONNX", "m.onnx", onnx_model}, Form{"TFLite", "m.tflite", tflite_model}}) {
    for (const Case& c : cases) {
      if (c.identities > 0 && std::string(form.name) != "ONNX") continue;
      std::vector<std::uint8_t> first_file;
      for (const bool sigmoid_first : {true, false}) {
        SCOPED_TRACE(std::string(form.name) + ", " + c.what + (sigmoid_first ? ", the Sigmoid first" : ", the Sigmoid last"));
        TempDir dir;
        const ConvertedModel converted =
            convert_each_pass_skipped(write_bytes(dir / form.file, form.build(c.grids, sigmoid_first, c.identities)), {"--input-type", "int8"});
        ASSERT_TRUE(converted.converted) << converted.error;
        QnfEvaluator e(converted.file);
        ASSERT_EQ(e.inputs().size(), 1u);
        const auto& grid = e.inputs().front().grid;
        ASSERT_TRUE(grid.has_value());
        EXPECT_EQ(grid->type, "int8");
        EXPECT_EQ(grid->scale, std::vector<double>{static_cast<double>(c.taken.scale)});
        EXPECT_EQ(grid->zero, std::vector<std::int64_t>{c.taken.zero});
        const NdArray q = stored_input();
        const auto out = e.run({{"x", q}});
        for (std::int64_t i = 0; i < q.size(); ++i) {
          const double real = static_cast<double>(c.taken.scale) * (q.get_double(i) - static_cast<double>(c.taken.zero));
          for (std::size_t k = 0; k < c.grids.size(); ++k) {
            EXPECT_NEAR(out.at("y" + std::to_string(k)).real.get_double(i), c.grids[k].requantised(real), 1e-6)
                << "y" << k << " at " << i;
          }
          EXPECT_NEAR(out.at("sg").real.get_double(i), sigmoid(real), 1e-6) << "sg at " << i;
        }
        // The two orders give one file.
        if (sigmoid_first) {
          first_file = converted.file;
        } else {
          expect_one_file(first_file, converted.file);
        }
      }
    }
  }
}

// A 4-D input read by a QuantizeLinear in front of a conv and by a Sigmoid, in either order:
// x [1, 2, 3, 3] -> QuantizeLinear (0.02, 3) -> DequantizeLinear -> 1x1 Conv ->
// GlobalAveragePool = y; Sigmoid -> GlobalAveragePool = s.
TEST(InputGrid, AFourDimensionalInputTakesTheGridOfItsQuantizeBesideASigmoid) {
  const std::vector<float> w{1.0f, -1.0f, 0.5f, 2.0f};  // [out, in]
  std::vector<std::uint8_t> first_file;
  for (const bool sigmoid_first : {true, false}) {
    SCOPED_TRACE(sigmoid_first ? "the Sigmoid first" : "the Sigmoid last");
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 2, 3, 3});
    b.initializer(tensor<float>("xs", {}, {0.02f}));
    b.initializer(tensor<std::int8_t>("xz", {}, {3}));
    b.initializer(tensor<float>("w", {2, 2, 1, 1}, w));
    const auto sigmoid_branch = [&] {
      b.node("Sigmoid", {"x"}, {"sg"});
      b.node("GlobalAveragePool", {"sg"}, {"s"});
    };
    if (sigmoid_first) sigmoid_branch();
    b.node("QuantizeLinear", {"x", "xs", "xz"}, {"xq"});
    b.node("DequantizeLinear", {"xq", "xs", "xz"}, {"xd"});
    b.node("Conv", {"xd", "w"}, {"c"});
    b.node("GlobalAveragePool", {"c"}, {"y"});
    if (!sigmoid_first) sigmoid_branch();
    b.output("y");
    b.output("s");
    TempDir dir;
    const ConvertedModel converted = convert_each_pass_skipped(write_bytes(dir / "m.onnx", b.finish()), {"--input-type", "int8"});
    ASSERT_TRUE(converted.converted) << converted.error;
    QnfEvaluator e(converted.file);
    const auto& input = e.inputs().front();
    ASSERT_TRUE(input.grid.has_value());
    EXPECT_EQ(input.grid->scale, std::vector<double>{static_cast<double>(0.02f)});
    EXPECT_EQ(input.grid->zero, std::vector<std::int64_t>{3});
    // Stored integers from -128 to 124 (-2.62 to 2.42), in the input's own layout.
    const bool nhwc = input.shape == std::vector<std::int64_t>{1, 3, 3, 2};
    ASSERT_TRUE(nhwc || input.shape == (std::vector<std::int64_t>{1, 2, 3, 3}));
    std::vector<std::int64_t> stored;
    for (std::int64_t i = 0; i < 18; ++i) stored.push_back((i * 29) % 253 - 128);
    const auto out = e.run({{input.name, NdArray::from_ints(dtypes::int8, stored, Shape(input.shape.begin(), input.shape.end()))}});
    // The real values by channel.
    std::vector<std::vector<double>> x(2);
    for (std::int64_t i = 0; i < 18; ++i) {
      const std::size_t channel = static_cast<std::size_t>(nhwc ? i % 2 : i / 9);
      x[channel].push_back(static_cast<double>(0.02f) * static_cast<double>(stored[static_cast<std::size_t>(i)] - 3));
    }
    for (std::size_t o = 0; o < 2; ++o) {
      double conv = 0, sig = 0;
      for (std::size_t p = 0; p < 9; ++p) {
        conv += static_cast<double>(w[o * 2]) * x[0][p] + static_cast<double>(w[o * 2 + 1]) * x[1][p];
        sig += sigmoid(x[o][p]);
      }
      EXPECT_NEAR(out.at("y").real.get_double(static_cast<std::int64_t>(o)), conv / 9, 1e-5) << o;
      EXPECT_NEAR(out.at("s").real.get_double(static_cast<std::int64_t>(o)), sig / 9, 1e-6) << o;
    }
    if (sigmoid_first) {
      first_file = converted.file;
    } else {
      expect_one_file(first_file, converted.file);
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf
