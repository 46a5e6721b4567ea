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

// ---- nodes that move the input's values in front of its QuantizeLinear ----

// A step from x towards its QuantizeLinear: a Transpose (perm), a Reshape (the result's shape),
// or a Relu, which computes.
struct Step {
  std::string op;
  std::vector<std::int64_t> arg;
};

// x -> steps v0, v1, ... -> QuantizeLinear (0.02, 3) -> DequantizeLinear = y; now and then a
// Sigmoid of v0 (= sg), placed right behind v0 or last, and v0 a model output too.
struct Chain {
  std::vector<std::int64_t> in;
  std::vector<Step> steps;
  bool sigmoid_of_first = false;
  bool first_is_output = false;
};

const Grid kChainGrid{0.02f, 3};

std::vector<std::int64_t> step_shape(const std::vector<std::int64_t>& in, const Step& s) {
  if (s.op == "Relu") return in;
  if (s.op == "Reshape") return s.arg;
  std::vector<std::int64_t> out;
  for (const auto a : s.arg) out.push_back(in.at(static_cast<std::size_t>(a)));
  return out;
}

ModelBytes onnx_chain(const Chain& c, bool sigmoid_last) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {c.in.begin(), c.in.end()});
  b.initializer(tensor<float>("s", {}, {kChainGrid.scale}));
  b.initializer(tensor<std::int8_t>("z", {}, {static_cast<std::int8_t>(kChainGrid.zero)}));
  std::string at = "x";
  for (std::size_t k = 0; k < c.steps.size(); ++k) {
    const Step& s = c.steps[k];
    const std::string v = "v" + std::to_string(k);
    if (s.op == "Transpose") {
      b.node("Transpose", {at}, {v}, {attribute("perm", s.arg)});
    } else if (s.op == "Reshape") {
      b.initializer(tensor<std::int64_t>("shape" + std::to_string(k), {static_cast<std::int64_t>(s.arg.size())}, s.arg));
      b.node("Reshape", {at, "shape" + std::to_string(k)}, {v});
    } else {
      b.node(s.op, {at}, {v});
    }
    if (k == 0 && c.sigmoid_of_first && !sigmoid_last) b.node("Sigmoid", {"v0"}, {"sg"});
    at = v;
  }
  b.node("QuantizeLinear", {at, "s", "z"}, {"q"});
  b.node("DequantizeLinear", {"q", "s", "z"}, {"y"});
  if (c.sigmoid_of_first && sigmoid_last) b.node("Sigmoid", {"v0"}, {"sg"});
  b.output("y");
  if (c.sigmoid_of_first) b.output("sg");
  if (c.first_is_output) b.output("v0");
  return b.finish();
}

ModelBytes tflite_chain(const Chain& c, bool sigmoid_last) {
  namespace ts = tflite_schema;
  const auto dims = [](const std::vector<std::int64_t>& d) { return std::vector<std::int32_t>(d.begin(), d.end()); };
  TFLiteModelBuilder b;
  int at = b.input("x", TensorType::FLOAT32, dims(c.in));
  std::vector<std::int64_t> shape = c.in;
  int first = -1;
  const auto sigmoid = [&] {
    const int sg = b.tensor("sg", TensorType::FLOAT32, dims(step_shape(c.in, c.steps.front())));
    b.op(BuiltinOperator::LOGISTIC, {first}, {sg});
    return sg;
  };
  int sg = -1;
  for (std::size_t k = 0; k < c.steps.size(); ++k) {
    const Step& s = c.steps[k];
    shape = step_shape(shape, s);
    const int v = b.tensor("v" + std::to_string(k), TensorType::FLOAT32, dims(shape));
    if (s.op == "Transpose") {
      b.op(BuiltinOperator::TRANSPOSE, {at, b.constant<std::int32_t>("perm" + std::to_string(k), {static_cast<std::int32_t>(s.arg.size())}, dims(s.arg))}, {v});
    } else if (s.op == "Reshape") {
      b.op(BuiltinOperator::RESHAPE, {at, b.constant<std::int32_t>("shape" + std::to_string(k), {static_cast<std::int32_t>(s.arg.size())}, dims(s.arg))}, {v},
           ts::ReshapeOptionsT());
    } else {
      b.op(BuiltinOperator::RELU, {at}, {v});
    }
    if (k == 0) first = v;
    if (k == 0 && c.sigmoid_of_first && !sigmoid_last) sg = sigmoid();
    at = v;
  }
  const int q = b.tensor("q", TensorType::INT8, dims(shape), Quant::per_tensor(kChainGrid.scale, kChainGrid.zero));
  const int y = b.tensor("y", TensorType::FLOAT32, dims(shape));
  b.op(BuiltinOperator::QUANTIZE, {at}, {q});
  b.op(BuiltinOperator::DEQUANTIZE, {q}, {y});
  if (c.sigmoid_of_first && sigmoid_last) sg = sigmoid();
  b.output(y);
  if (c.sigmoid_of_first) b.output(sg);
  if (c.first_is_output) b.output(first);
  return b.finish();
}

// The model's values of x's real values `x` moved by `steps`.
NdArray moved(NdArray x, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (s.op == "Transpose") {
      x = transpose(x, s.arg).copy();
    } else if (s.op == "Reshape") {
      x = reshape(x, Shape(s.arg.begin(), s.arg.end()));
    } else {
      std::vector<double> v = x.to_doubles();
      for (auto& e : v) e = std::max(e, 0.0);
      x = NdArray::from_doubles(dtypes::float64, v, x.shape());
    }
  }
  return x;
}

// A float input takes the grid of a QuantizeLinear (TFLite: QUANTIZE) that reads it through nodes
// that only move its values, to any shape (a Transpose that moves axes of more than one entry, a
// Reshape that does not give the input's shape back), whatever else reads those nodes (a Sigmoid,
// the model output one of them is), whatever the order of the nodes: the file computes the
// model's numbers on the input's stored integers. A Relu on the way leaves the fixed grid.
TEST(InputGrid, AQuantizeBehindNodesThatMoveTheInputsValuesGivesItsGrid) {
  struct Case {
    const char* what;
    Chain chain;
    bool lends;
  };
  const std::vector<Case> cases = {
      {"a Transpose of axes of more than one entry", {{2, 3}, {{"Transpose", {1, 0}}}}, true},
      {"a 4-D Transpose that keeps no extent in place", {{1, 3, 1, 4}, {{"Transpose", {2, 0, 3, 1}}}}, true},
      {"a Reshape to another shape", {{2, 3}, {{"Reshape", {3, 2}}}}, true},
      {"a 4-D Reshape to another shape", {{1, 1, 4, 3}, {{"Reshape", {1, 4, 3, 1}}}}, true},
      {"a Reshape, then a Transpose", {{2, 3}, {{"Reshape", {3, 2}}, {"Transpose", {1, 0}}}}, true},
      {"a Transpose a Sigmoid reads too, then a Reshape",
       {{2, 3}, {{"Transpose", {1, 0}}, {"Reshape", {6}}}, true}, true},
      {"a Reshape that is a model output too", {{2, 3}, {{"Reshape", {6}}}, false, true}, true},
      {"a Transpose, then a Relu", {{2, 3}, {{"Transpose", {1, 0}}, {"Relu", {}}}}, false},
  };
  struct Form {
    const char* name;
    const char* file;
    std::function<ModelBytes(const Chain&, bool)> build;
  };
  for (const Form& form : {Form{"ONNX", "m.onnx", onnx_chain}, Form{"TFLite", "m.tflite", tflite_chain}}) {
    for (const Case& c : cases) {
      std::vector<std::uint8_t> first_file;
      for (const bool sigmoid_last : {false, true}) {
        if (sigmoid_last && !c.chain.sigmoid_of_first) continue;
        SCOPED_TRACE(std::string(form.name) + ", " + c.what + (sigmoid_last ? ", the Sigmoid last" : ""));
        TempDir dir;
        const ConvertedModel converted =
            convert_each_pass_skipped(write_bytes(dir / form.file, form.build(c.chain, sigmoid_last)), {"--input-type", "int8"});
        ASSERT_TRUE(converted.converted) << converted.error;
        for (const auto& [name, layout] : converted.output_layouts) ASSERT_EQ(layout, Layout::as_is) << name;
        QnfEvaluator e(converted.file);
        ASSERT_EQ(e.inputs().size(), 1u);
        const auto& input = e.inputs().front();
        ASSERT_EQ(input.shape, c.chain.in);
        ASSERT_TRUE(input.grid.has_value());
        const Grid taken = c.lends ? kChainGrid : Grid{0.0078125f, 0};
        EXPECT_EQ(input.grid->type, "int8");
        EXPECT_EQ(input.grid->scale, std::vector<double>{static_cast<double>(taken.scale)});
        EXPECT_EQ(input.grid->zero, std::vector<std::int64_t>{taken.zero});
        // Every stored integer, each value where the model holds it.
        const Shape shape(c.chain.in.begin(), c.chain.in.end());
        std::vector<std::int64_t> stored;
        for (std::int64_t i = 0; i < checked_numel(shape); ++i) stored.push_back((i * 23) % 256 - 128);
        const NdArray q = NdArray::from_ints(dtypes::int8, stored, shape);
        std::vector<double> real;
        for (const auto v : stored) real.push_back(static_cast<double>(taken.scale) * static_cast<double>(v - taken.zero));
        const NdArray x = NdArray::from_doubles(dtypes::float64, real, shape);
        const auto out = e.run({{"x", q}});
        const NdArray y = moved(x, c.chain.steps), first = moved(x, {c.chain.steps.front()});
        ASSERT_EQ(out.at("y").real.shape(), y.shape());
        for (std::int64_t i = 0; i < y.size(); ++i) {
          EXPECT_NEAR(out.at("y").real.get_double(i), kChainGrid.requantised(y.get_double(i)), 1e-6) << "y at " << i;
          if (c.chain.sigmoid_of_first) {
            EXPECT_NEAR(out.at("sg").real.get_double(i), sigmoid(first.get_double(i)), 1e-6) << "sg at " << i;
          }
          if (c.chain.first_is_output) {
            EXPECT_NEAR(out.at("v0").real.get_double(i), first.get_double(i), 1e-6) << "v0 at " << i;
          }
        }
        if (!sigmoid_last) {
          first_file = converted.file;
        } else {
          expect_one_file(first_file, converted.file);
        }
      }
    }
  }
}

// x [1, 2, 1, 6] is a model input and a model output, read by a QuantizeLinear (TFLite: QUANTIZE)
// onto (0.02, 3) directly, by one onto (0.05, -1) through an Identity (TFLite: a RESHAPE that
// keeps its shape), or by both, in either order; in the ONNX form a GlobalAveragePool reads each
// dequantised result (quantised again onto its grid), so that the reader lays the QuantizeLinears
// out NHWC while x, an output, keeps its layout (seed 2155195). Under --input-type uint8 --output-type uint8 the input takes
// the grid of the largest scale, whatever the order, and delivers the output x; each
// QuantizeLinear computes its grid's values of x.
TEST(InputGrid, AnInputThatIsAnOutputTakesTheLargestGridOfItsQuantizesInEitherOrder) {
  const std::vector<std::int64_t> dims{1, 2, 1, 6};
  const Grid direct{0.02f, 3}, behind{0.05f, -1};
  struct Case {
    const char* what;
    bool direct, identity;
    Grid taken;
  };
  const std::vector<Case> cases = {
      {"the QuantizeLinear behind an Identity alone", false, true, behind},
      {"both QuantizeLinears", true, true, behind},
      {"the direct QuantizeLinear alone", true, false, direct},
  };
  const auto onnx_form = [&](const Case& c, bool identity_first) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {dims.begin(), dims.end()});
    for (const auto& [n, g] : {std::pair{"d", direct}, std::pair{"i", behind}}) {
      b.initializer(tensor<float>(std::string("s") + n, {}, {g.scale}));
      b.initializer(tensor<std::int8_t>(std::string("z") + n, {}, {static_cast<std::int8_t>(g.zero)}));
    }
    const auto direct_branch = [&] {
      b.node("QuantizeLinear", {"x", "sd", "zd"}, {"qd"});
      b.node("DequantizeLinear", {"qd", "sd", "zd"}, {"dd"});
      b.node("GlobalAveragePool", {"dd"}, {"pd"});
      b.node("QuantizeLinear", {"pd", "sd", "zd"}, {"yd"});
    };
    const auto identity_branch = [&] {
      b.node("Identity", {"x"}, {"xi"});
      b.node("QuantizeLinear", {"xi", "si", "zi"}, {"qi"});
      b.node("DequantizeLinear", {"qi", "si", "zi"}, {"di"});
      b.node("GlobalAveragePool", {"di"}, {"pi"});
      b.node("QuantizeLinear", {"pi", "si", "zi"}, {"yi"});
    };
    if (c.identity && identity_first) identity_branch();
    if (c.direct) direct_branch();
    if (c.identity && !identity_first) identity_branch();
    if (c.direct) b.output("yd");
    if (c.identity) b.output("yi");
    b.output("x");
    return b.finish();
  };
  const auto tflite_form = [&](const Case& c, bool identity_first) {
    namespace ts = tflite_schema;
    const std::vector<std::int32_t> d32(dims.begin(), dims.end());
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, d32);
    int yd = -1, yi = -1;
    const auto direct_branch = [&] {
      const int q = b.tensor("qd", TensorType::INT8, d32, Quant::per_tensor(direct.scale, direct.zero));
      yd = b.tensor("yd", TensorType::FLOAT32, d32);
      b.op(BuiltinOperator::QUANTIZE, {x}, {q});
      b.op(BuiltinOperator::DEQUANTIZE, {q}, {yd});
    };
    const auto identity_branch = [&] {
      const int xi = b.tensor("xi", TensorType::FLOAT32, d32);
      b.op(BuiltinOperator::RESHAPE, {x, b.constant<std::int32_t>("shape", {4}, d32)}, {xi}, ts::ReshapeOptionsT());
      const int q = b.tensor("qi", TensorType::INT8, d32, Quant::per_tensor(behind.scale, behind.zero));
      yi = b.tensor("yi", TensorType::FLOAT32, d32);
      b.op(BuiltinOperator::QUANTIZE, {xi}, {q});
      b.op(BuiltinOperator::DEQUANTIZE, {q}, {yi});
    };
    if (c.identity && identity_first) identity_branch();
    if (c.direct) direct_branch();
    if (c.identity && !identity_first) identity_branch();
    if (c.direct) b.output(yd);
    if (c.identity) b.output(yi);
    b.output(x);
    return b.finish();
  };
  struct Form {
    const char* name;
    const char* file;
    std::function<ModelBytes(const Case&, bool)> build;
    bool pooled;  // each yk the mean of its values over a channel's 6 entries, on its grid
  };
  for (const Form& form : {Form{"ONNX", "m.onnx", onnx_form, true}, Form{"TFLite", "m.tflite", tflite_form, false}}) {
    for (const Case& c : cases) {
      std::vector<std::uint8_t> first_file;
      for (const bool identity_first : {true, false}) {
        if (!identity_first && !(c.direct && c.identity)) continue;
        SCOPED_TRACE(std::string(form.name) + ", " + c.what + (identity_first ? "" : ", the direct one first"));
        TempDir dir;
        const ConvertedModel converted = convert_each_pass_skipped(write_bytes(dir / form.file, form.build(c, identity_first)),
                                                                   {"--input-type", "uint8", "--output-type", "uint8"});
        ASSERT_TRUE(converted.converted) << converted.error;
        QnfEvaluator e(converted.file);
        ASSERT_EQ(e.inputs().size(), 1u);
        const auto& input = e.inputs().front();
        ASSERT_EQ(input.shape, dims);
        ASSERT_TRUE(input.grid.has_value());
        EXPECT_EQ(input.grid->type, "uint8");
        EXPECT_EQ(input.grid->scale, std::vector<double>{static_cast<double>(c.taken.scale)});
        EXPECT_EQ(input.grid->zero, std::vector<std::int64_t>{c.taken.zero + 128});
        std::vector<std::int64_t> stored;
        for (std::int64_t i = 0; i < 12; ++i) stored.push_back((i * 23) % 256);
        const auto out = e.run({{"x", NdArray::from_ints(dtypes::uint8, stored, Shape(dims.begin(), dims.end()))}});
        std::vector<double> yd, yi;  // by entry, or by channel where pooled
        for (std::size_t i = 0; i < stored.size(); ++i) {
          const double real = static_cast<double>(c.taken.scale) * static_cast<double>(stored[i] - c.taken.zero - 128);
          EXPECT_NEAR(out.at("x").real.get_double(static_cast<std::int64_t>(i)), real, 1e-6) << "x at " << i;
          const std::size_t at = form.pooled ? i / 6 : i;
          yd.resize(std::max(yd.size(), at + 1));
          yi.resize(std::max(yi.size(), at + 1));
          yd[at] += direct.requantised(real) / (form.pooled ? 6 : 1);
          yi[at] += behind.requantised(real) / (form.pooled ? 6 : 1);
        }
        for (std::size_t i = 0; i < yd.size(); ++i) {
          const auto at = static_cast<std::int64_t>(i);
          if (c.direct) {
            EXPECT_NEAR(out.at("yd").real.get_double(at), form.pooled ? direct.requantised(yd[i]) : yd[i], 1e-6) << "yd at " << i;
          }
          if (c.identity) {
            EXPECT_NEAR(out.at("yi").real.get_double(at), form.pooled ? behind.requantised(yi[i]) : yi[i], 1e-6) << "yi at " << i;
          }
        }
        if (identity_first) {
          first_file = converted.file;
        } else {
          expect_one_file(first_file, converted.file);
        }
      }
    }
  }
}

// x [6] -> Reshape [2, 3] -> Reshape [6] -> QuantizeLinear of one scale per entry (axis 0): a
// reshape read by nothing but another reshape counts as one with it, so the pair keeps the axis
// whole and x takes the grid of six scales. Where a Sigmoid reads the first reshape too, that
// reshape splits the axis on its own, and x takes the fixed grid.
TEST(InputGrid, AGridOfOneScalePerEntryGoesThroughReshapesThatKeepItsAxisWholeTogether) {
  const std::vector<float> scales{0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f};
  const std::vector<std::int8_t> zeros{0, 1, 2, 3, 4, 5};
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "the first Reshape also read by a Sigmoid" : "two Reshapes");
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {6});
    b.initializer(tensor<std::int64_t>("rows", {2}, {2, 3}));
    b.initializer(tensor<std::int64_t>("flat", {1}, {6}));
    b.initializer(tensor<float>("s", {6}, scales));
    b.initializer(tensor<std::int8_t>("z", {6}, zeros));
    b.node("Reshape", {"x", "rows"}, {"r1"});
    b.node("Reshape", {"r1", "flat"}, {"r2"});
    b.node("QuantizeLinear", {"r2", "s", "z"}, {"q"}, {attribute("axis", 0)});
    b.node("DequantizeLinear", {"q", "s", "z"}, {"y"}, {attribute("axis", 0)});
    b.output("y");
    if (shared) {
      b.node("Sigmoid", {"r1"}, {"sg"});
      b.output("sg");
    }
    TempDir dir;
    const ConvertedModel converted = convert_each_pass_skipped(write_bytes(dir / "m.onnx", b.finish()), {"--input-type", "int8"});
    ASSERT_TRUE(converted.converted) << converted.error;
    QnfEvaluator e(converted.file);
    const auto& input = e.inputs().front();
    ASSERT_TRUE(input.grid.has_value());
    const std::vector<double> taken = shared ? std::vector<double>{0.0078125}
                                             : std::vector<double>(scales.begin(), scales.end());
    EXPECT_EQ(input.grid->scale, taken);
    const std::vector<std::int64_t> stored{-128, -50, -1, 0, 77, 127};
    const auto out = e.run({{"x", NdArray::from_ints(dtypes::int8, stored, Shape{6})}});
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const std::size_t k = shared ? 0 : i;
      const double real = taken[k] * static_cast<double>(stored[i] - (shared ? 0 : zeros[k]));
      const Grid on{scales[i], zeros[i]};
      EXPECT_NEAR(out.at("y").real.get_double(static_cast<std::int64_t>(i)), on.requantised(real), 1e-6) << i;
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf
