// Two orders of one model's nodes give one file: what the readers' clean-up steps and the passes
// decide (a tensor's grid, which layer keeps a shared constant and which reads a copy, the names
// of the copies, which constants are split, which output takes a layer's name) follows from the
// graph, never from the reader found first. Each model is converted in two orders of its nodes
// (both valid: nodes that read one another keep their order); the two files hold the same
// layers, each with the same operands, grid and parameters, and compute the model's numbers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "convert_test_support.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using namespace testsupport;
namespace ts = tflite_schema;
using TP = onnx::TensorProto;

// The builder's nodes in reverse order (for models whose nodes read only model inputs and
// initializers).
void reverse_nodes(ONNXModelBuilder& b) {
  auto* nodes = b.graph().mutable_node();
  for (int i = 0, j = nodes->size() - 1; i < j; ++i, --j) nodes->SwapElements(i, j);
}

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

// Each of the two files evaluated on the same seeded inputs: `check` gets the conversion, the
// inputs and the outputs.
using Feed = std::map<std::string, NdArray>;
using Outputs = std::map<std::string, EvalValue>;
void check_each(const BothOrders& both, std::uint64_t seed,
                const std::function<void(const ConvertedModel&, const Feed&, const Outputs&)>& check) {
  for (const ConvertedModel* converted : {&both.first, &both.second}) {
    if (!converted->converted) continue;
    QnfEvaluator e(converted->file);
    const Feed feed = seeded_inputs(e, seed);
    check(*converted, feed, e.run(feed));
  }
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

// ---- shared constants of convolutions --------------------------------------------------------

// x [1, 2, 3, 3] (v [2]) read by 1x1 convolutions and an Add:
// - c1 (w, bias b) and c2 (w, bias b2, strides 2) share the filter w;
// - the bias b is read by c1 and by the Add bv = b + v, b2 by c2 and c3 (filter w3);
// - wt is read by the conv c4 and the transposed conv t, which lay it out two ways.
// Names sort as c1 < c2 < c3 < c4 < t.
const std::vector<float> kW = {0.5f, -1, 2, 0.25f}, kW3 = {1, 1, -1, 0.5f}, kWt = {-0.5f, 1.5f, 1, -2};
const std::vector<float> kB = {0.1f, -0.2f}, kB2 = {1, -1};

ModelBytes shared_constants_model(bool reversed) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 2, 3, 3});
  b.input("v", TP::FLOAT, {2});
  b.initializer(tensor<float>("w", {2, 2, 1, 1}, kW));
  b.initializer(tensor<float>("w3", {2, 2, 1, 1}, kW3));
  b.initializer(tensor<float>("wt", {2, 2, 1, 1}, kWt));
  b.initializer(tensor<float>("b", {2}, kB));
  b.initializer(tensor<float>("b2", {2}, kB2));
  b.node("Conv", {"x", "w", "b"}, {"c1"});
  b.node("Add", {"b", "v"}, {"bv"});
  b.node("Conv", {"x", "w", "b2"}, {"c2"}, {attribute("strides", std::vector<std::int64_t>{2, 2})});
  b.node("Conv", {"x", "w3", "b2"}, {"c3"});
  b.node("Conv", {"x", "wt"}, {"c4"});
  b.node("ConvTranspose", {"x", "wt"}, {"t"});
  if (reversed) reverse_nodes(b);
  for (const char* y : {"c1", "c2", "c3", "c4", "t", "bv"}) b.output(y);
  return b.finish();
}

TEST(NodeOrder, SharedConvolutionConstantsGiveOneFileWhateverTheOrder) {
  TempDir dir;
  const BothOrders both =
      convert_both_orders(dir, "shared.onnx", shared_constants_model(false), shared_constants_model(true));
  check_each(both, 11, [](const ConvertedModel& converted, const Feed& feed, const Outputs& out) {
    // The file reads x as the reader laid it out.
    NdArray x = feed.at("x");
    const bool nhwc = converted.input_layouts.at("x") == Layout::nhwc_of_nchw;
    if (nhwc) x = transpose(x, {0, 3, 1, 2});
    const std::map<std::string, NdArray> want = {
        {"c1", pointwise_conv(x, kW, kB, false, 1)},   {"c2", pointwise_conv(x, kW, kB2, false, 2)},
        {"c3", pointwise_conv(x, kW3, kB2, false, 1)}, {"c4", pointwise_conv(x, kWt, {}, false, 1)},
        {"t", pointwise_conv(x, kWt, {}, true, 1)},
    };
    for (const auto& [name, values] : want) {
      const bool laid_out = converted.output_layouts.at(name) == Layout::nhwc_of_nchw;
      EXPECT_EQ(compare_arrays(name, out.at(name).real, laid_out ? transpose(values, {0, 2, 3, 1}) : values, {}), "");
    }
    const NdArray v = feed.at("v");
    std::vector<double> bv;
    for (std::size_t i = 0; i < 2; ++i) bv.push_back(static_cast<double>(kB[i]) + v.get_double(static_cast<std::int64_t>(i)));
    EXPECT_EQ(compare_arrays("bv", out.at("bv").real, doubles(bv, {2}), {}), "");
  });
}

// x [1, 2, 3, 3] on the grid 0.05 read by the 1x1 convolutions c1 (filter q1) and c2 (filter q2),
// int8 filters on the grid 0.1 that share the int32 bias qb (on 0.005), their results y1 and y2
// on the grid 0.1. --quant-channel stretches
// each filter's channels on their own, and the bias follows each filter: one filter's convs read
// the bias itself, the other's a copy, the filter whose conv's name sorts first taking the copy
// (c1 < c2), whatever the order of the nodes.
const std::vector<std::int8_t> kQ1 = {5, -10, 20, 3}, kQ2 = {-7, 12, 1, 9};
const std::vector<std::int32_t> kQb = {20, -40};

ModelBytes shared_bias_model(bool reversed) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 2, 3, 3});
  b.initializer(tensor<float>("sx", {}, {0.05f}));
  b.initializer(tensor<std::int8_t>("zx", {}, {0}));
  b.initializer(tensor<float>("sw", {}, {0.1f}));
  b.initializer(tensor<std::int8_t>("zw", {}, {0}));
  b.initializer(tensor<float>("sb", {}, {0.005f}));
  b.initializer(tensor<std::int8_t>("q1", {2, 2, 1, 1}, kQ1));
  b.initializer(tensor<std::int8_t>("q2", {2, 2, 1, 1}, kQ2));
  b.initializer(tensor<std::int32_t>("qb", {2}, kQb));
  b.node("QuantizeLinear", {"x", "sx", "zx"}, {"xq"});
  b.node("DequantizeLinear", {"xq", "sx", "zx"}, {"xd"});
  b.node("DequantizeLinear", {"q1", "sw", "zw"}, {"w1"});
  b.node("DequantizeLinear", {"q2", "sw", "zw"}, {"w2"});
  b.node("DequantizeLinear", {"qb", "sb"}, {"bd"});
  b.initializer(tensor<float>("sy", {}, {0.1f}));
  b.node("Conv", {"xd", "w1", "bd"}, {"c1"});
  b.node("Conv", {"xd", "w2", "bd"}, {"c2"});
  b.node("QuantizeLinear", {"c1", "sy", "zx"}, {"q_c1"});
  b.node("DequantizeLinear", {"q_c1", "sy", "zx"}, {"y1"});
  b.node("QuantizeLinear", {"c2", "sy", "zx"}, {"q_c2"});
  b.node("DequantizeLinear", {"q_c2", "sy", "zx"}, {"y2"});
  if (reversed) {
    // Each node after its operands, the second conv's first.
    auto* nodes = b.graph().mutable_node();
    nodes->SwapElements(5, 6);
    nodes->SwapElements(2, 3);
    nodes->SwapElements(7, 9);
    nodes->SwapElements(8, 10);
  }
  b.output("y1");
  b.output("y2");
  return b.finish();
}

TEST(NodeOrder, ABiasConvolutionsOfTwoRequantisedFiltersShareGivesOneFileWhateverTheOrder) {
  for (const char* flag : {"--quant-channel", "--quant-tensor"}) {
    SCOPED_TRACE(flag);
    TempDir dir;
    const BothOrders both = convert_both_orders(dir, "bias.onnx", shared_bias_model(false), shared_bias_model(true),
                                                {flag, "--skip-optimizations", "shared_const_split"});
    check_each(both, 12, [](const ConvertedModel& converted, const Feed& feed, const Outputs& out) {
      NdArray x = feed.at("x");
      if (converted.input_layouts.at("x") == Layout::nhwc_of_nchw) x = transpose(x, {0, 3, 1, 2});
      std::vector<double> xq = x.to_doubles();
      for (auto& v : xq) v = on_grid(v, 0.05);
      const NdArray xg = doubles(xq, x.shape());
      const auto real = [](const auto& q, double scale) {
        std::vector<float> v;
        for (const auto e : q) v.push_back(static_cast<float>(e * scale));
        return v;
      };
      const std::map<std::string, NdArray> want = {
          {"y1", pointwise_conv(xg, real(kQ1, 0.1), real(kQb, 0.005), false, 1)},
          {"y2", pointwise_conv(xg, real(kQ2, 0.1), real(kQb, 0.005), false, 1)}};
      for (const auto& [name, values] : want) {
        const bool laid_out = converted.output_layouts.at(name) == Layout::nhwc_of_nchw;
        // (Within one step of the results' grid, 0.1.)
        EXPECT_EQ(compare_arrays(name, out.at(name).real, laid_out ? transpose(values, {0, 2, 3, 1}) : values,
                                 {.absolute = 0.1001, .relative = 0}),
                  "");
      }
    });
  }
}

// The TFLite form: the filter w of CONV_2D c1 and c2 (strides 2) is also a model output, so the
// convolutions read a copy laid out for them, named after the first of them by name; they share
// the bias b too.
ModelBytes tflite_shared_filter_model(bool reversed) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 3, 3, 2});
  const int w = b.constant<float>("w", {2, 1, 1, 2}, kW);
  const int bias = b.constant<float>("b", {2}, kB);
  const auto conv = [&](const std::string& name, int stride) {
    const int y = b.tensor(name, TensorType::FLOAT32, {1, stride == 1 ? 3 : 2, stride == 1 ? 3 : 2, 2});
    ts::Conv2DOptionsT o;
    o.stride_h = o.stride_w = stride;
    o.padding = ts::Padding::VALID;
    b.op(BuiltinOperator::CONV_2D, {x, w, bias}, {y}, o);
    return y;
  };
  int c1 = 0, c2 = 0;
  if (reversed) {
    c2 = conv("c2", 2);
    c1 = conv("c1", 1);
  } else {
    c1 = conv("c1", 1);
    c2 = conv("c2", 2);
  }
  b.output(c1);
  b.output(c2);
  b.output(w);
  return b.finish();
}

TEST(NodeOrder, ATFLiteFilterCopyIsNamedWhateverTheOrder) {
  TempDir dir;
  const BothOrders both = convert_both_orders(dir, "shared.tflite", tflite_shared_filter_model(false),
                                              tflite_shared_filter_model(true));
  check_each(both, 12, [](const ConvertedModel&, const Feed& feed, const Outputs& out) {
    const NdArray x = transpose(feed.at("x"), {0, 3, 1, 2});
    EXPECT_EQ(compare_arrays("c1", out.at("c1").real, transpose(pointwise_conv(x, kW, kB, false, 1), {0, 2, 3, 1}), {}), "");
    EXPECT_EQ(compare_arrays("c2", out.at("c2").real, transpose(pointwise_conv(x, kW, kB, false, 2), {0, 2, 3, 1}), {}), "");
    EXPECT_EQ(compare_arrays("w", out.at("w").real, doubles({kW.begin(), kW.end()}, {2, 1, 1, 2}), {}), "");
  });
}

// ---- nodes a reader makes for the node that reads a shared tensor ---------------------------

// x [2, 3] stacked twice by two PACKs, ap along axis 0 and zp along the last axis: each PACK
// reads x through a reshape of its own ([1, 2, 3] and [2, 3, 1]), named after it.
ModelBytes two_packs_model(bool reversed) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {2, 3});
  const int ap = b.tensor("ap", TensorType::FLOAT32, {2, 2, 3});
  const int zp = b.tensor("zp", TensorType::FLOAT32, {2, 3, 2});
  const auto pack = [&](int y, int axis) {
    ts::PackOptionsT o;
    o.values_count = 2;
    o.axis = axis;
    b.op(BuiltinOperator::PACK, {x, x}, {y}, o);
  };
  if (reversed) {
    pack(zp, -1);
    pack(ap, 0);
  } else {
    pack(ap, 0);
    pack(zp, -1);
  }
  b.output(ap);
  b.output(zp);
  return b.finish();
}

// The model input x of rank 0 plus and times the scalar constant s: each reads s through a copy
// of rank 0 of its own (so that its result keeps rank 0), named after it.
ModelBytes scalar_readers_model(bool reversed) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {});
  const int s = b.constant<float>("s", {}, {0.5f});
  const int a = b.tensor("a", TensorType::FLOAT32, {});
  const int m = b.tensor("m", TensorType::FLOAT32, {});
  const auto add = [&] { b.op(BuiltinOperator::ADD, {x, s}, {a}, ts::AddOptionsT()); };
  const auto mul = [&] { b.op(BuiltinOperator::MUL, {x, s}, {m}, ts::MulOptionsT()); };
  if (reversed) {
    mul();
    add();
  } else {
    add();
    mul();
  }
  b.output(a);
  b.output(m);
  return b.finish();
}

// x [1, 2, 3, 3] read by two ConvTransposes of the 1x1 filter w with dilations [2, 2] (which
// the layer lacks: each reads an expanded copy of w, here of w's own values), t2 with the bias b.
ModelBytes dilated_transposes_model(bool reversed) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 2, 3, 3});
  b.initializer(tensor<float>("w", {2, 2, 1, 1}, kW));
  b.initializer(tensor<float>("b", {2}, kB));
  b.node("ConvTranspose", {"x", "w"}, {"t1"}, {attribute("dilations", std::vector<std::int64_t>{2, 2})});
  b.node("ConvTranspose", {"x", "w", "b"}, {"t2"}, {attribute("dilations", std::vector<std::int64_t>{2, 2})});
  if (reversed) reverse_nodes(b);
  b.output("t1");
  b.output("t2");
  return b.finish();
}

// The node a reader makes for one reader of a shared tensor is named after that reader, so the
// name (which --save-layers takes) is the same tensor in either order of the nodes.
TEST(NodeOrder, NodesMadeForOneReaderOfASharedTensorAreNamedAfterIt) {
  TempDir dir;
  {
    SCOPED_TRACE("two PACKs of one input");
    const BothOrders both = convert_both_orders(dir, "packs.tflite", two_packs_model(false), two_packs_model(true),
                                                {"--save-layers", "ap_ks_pack_reshape,zp_ks_pack_reshape"});
    for (const ConvertedModel* converted : {&both.first, &both.second}) {
      if (!converted->converted) continue;
      QnfEvaluator e(converted->file);
      const NdArray x = doubles({0.5, -1, 2, 3.5, -4, 6}, {2, 3});
      const auto out = e.run({{"x", x}});
      EXPECT_EQ(compare_arrays("ap", out.at("ap").real, stack({x, x}, 0), {}), "");
      EXPECT_EQ(compare_arrays("zp", out.at("zp").real, stack({x, x}, 2), {}), "");
      EXPECT_EQ(compare_arrays("ap_ks_pack_reshape", e.value("ap_ks_pack_reshape").real, reshape(x, {1, 2, 3}), {}),
                "");
      EXPECT_EQ(compare_arrays("zp_ks_pack_reshape", e.value("zp_ks_pack_reshape").real, reshape(x, {2, 3, 1}), {}),
                "");
    }
  }
  {
    SCOPED_TRACE("two readers of one scalar");
    const BothOrders both =
        convert_both_orders(dir, "scalar.tflite", scalar_readers_model(false), scalar_readers_model(true));
    check_each(both, 16, [](const ConvertedModel&, const Feed& feed, const Outputs& out) {
      const double x = feed.at("x").get_double(0);
      EXPECT_EQ(compare_arrays("a", out.at("a").real, NdArray::scalar(dtypes::float64, x + 0.5), {}), "");
      EXPECT_EQ(compare_arrays("m", out.at("m").real, NdArray::scalar(dtypes::float64, x * 0.5), {}), "");
    });
  }
  {
    SCOPED_TRACE("two dilated ConvTransposes of one filter");
    const BothOrders both = convert_both_orders(dir, "transposes.onnx", dilated_transposes_model(false),
                                                dilated_transposes_model(true));
    check_each(both, 15, [](const ConvertedModel& converted, const Feed& feed, const Outputs& out) {
      NdArray x = feed.at("x");
      if (converted.input_layouts.at("x") == Layout::nhwc_of_nchw) x = transpose(x, {0, 3, 1, 2});
      const std::map<std::string, NdArray> want = {{"t1", pointwise_conv(x, kW, {}, true, 1)},
                                                   {"t2", pointwise_conv(x, kW, kB, true, 1)}};
      for (const auto& [name, values] : want) {
        const bool laid_out = converted.output_layouts.at(name) == Layout::nhwc_of_nchw;
        EXPECT_EQ(compare_arrays(name, out.at(name).real, laid_out ? transpose(values, {0, 2, 3, 1}) : values, {}),
                  "");
      }
    });
  }
}

// ---- transposes that undo a transpose -------------------------------------------------------

// y = Relu(x), x [1, 2, 3]; t = Transpose(y) and o1, o2 = two Transposes of t that undo it, both
// model outputs: the pair folds away, one output takes the Relu's layer (the first by name) and
// the other an identity copy of it, whichever Transpose comes first.
ModelBytes undone_transposes_model(bool reversed) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 2, 3});
  b.node("Relu", {"x"}, {"y"});
  b.node("Transpose", {"y"}, {"t"}, {attribute("perm", std::vector<std::int64_t>{0, 2, 1})});
  for (const char* o : reversed ? std::vector<const char*>{"o2", "o1"} : std::vector<const char*>{"o1", "o2"}) {
    b.node("Transpose", {"t"}, {o}, {attribute("perm", std::vector<std::int64_t>{0, 2, 1})});
  }
  b.output("o1");
  b.output("o2");
  return b.finish();
}

TEST(NodeOrder, TransposesUndoingOneTransposeGiveOneFileWhateverTheOrder) {
  TempDir dir;
  const BothOrders both =
      convert_both_orders(dir, "undo.onnx", undone_transposes_model(false), undone_transposes_model(true));
  check_each(both, 13, [](const ConvertedModel&, const Feed& feed, const Outputs& out) {
    const NdArray& x = feed.at("x");
    std::vector<double> y;
    for (std::int64_t i = 0; i < x.size(); ++i) y.push_back(std::max(0.0, x.get_double(i)));
    for (const char* o : {"o1", "o2"}) EXPECT_EQ(compare_arrays(o, out.at(o).real, doubles(y, {1, 2, 3}), {}), "");
  });
}


// ---- an NNEF constant read in two forms ------------------------------------------------------

// k [1, 2, 1, 2] is read by an add of the input (held NHWC under --nnef-format nchw, so the add
// reads k NHWC) and by a reshape (which reads it in the model's element order): one of the two
// reads k laid out in place, the other a copy, the same for either order of the statements.
const std::vector<float> kK = {1, 2, 3, 4};

std::string nnef_two_forms_model(const TempDir& dir, bool reversed) {
  const std::string add = "  a = add(input, k);\n", reshape = "  r = reshape(k, shape = [1, 4]);\n";
  const std::string graph = std::string("version 1.0;\ngraph net( input ) -> ( a, r )\n{\n") +
                            "  input = external(shape = [1, 2, 3, 2]);\n" +
                            "  k = variable(shape = [1, 2, 1, 2], label = 'k');\n" +
                            (reversed ? reshape + add : add + reshape) + "}\n";
  const std::string folder = dir / (reversed ? "reversed" : "net");
  write_nnef_folder(folder, graph, {{"k", NdArray::from_vector(kK, Shape{1, 2, 1, 2})}});
  return folder;
}

TEST(NodeOrder, AnNNEFConstantReadInTwoFormsGivesOneFileWhateverTheOrder) {
  TempDir dir;
  const std::vector<std::string> args{"--nnef-format", "nchw"};
  BothOrders both{convert_model(nnef_two_forms_model(dir, false), args),
                  convert_model(nnef_two_forms_model(dir, true), args)};
  ASSERT_TRUE(both.first.converted) << both.first.error;
  ASSERT_TRUE(both.second.converted) << both.second.error;
  expect_one_file(both.first.file, both.second.file);
  check_each(both, 14, [](const ConvertedModel& converted, const Feed& feed, const Outputs& out) {
    // a[0, c, h, w] = input[0, c, h, w] + k[0, c, 0, w], compared in the file's layout.
    NdArray input = feed.at("input");
    if (converted.input_layouts.at("input") == Layout::nhwc_of_nchw) input = transpose(input, {0, 3, 1, 2});
    std::vector<double> a;
    for (std::int64_t i = 0; i < input.size(); ++i) {
      const std::int64_t channel = i / 6, column = i % 2;
      a.push_back(input.get_double(i) + static_cast<double>(kK[static_cast<std::size_t>(channel * 2 + column)]));
    }
    NdArray want = doubles(a, {1, 2, 3, 2});
    if (converted.output_layouts.at("a") == Layout::nhwc_of_nchw) want = transpose(want, {0, 2, 3, 1});
    EXPECT_EQ(compare_arrays("a", out.at("a").real, want, {}), "");
    EXPECT_EQ(compare_arrays("r", out.at("r").real, doubles({kK.begin(), kK.end()}, {1, 4}), {}), "");
  });
}

}  // namespace
}  // namespace kestrova_qnf
