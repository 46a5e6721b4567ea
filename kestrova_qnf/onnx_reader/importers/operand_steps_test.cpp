// The quantisation-parameter lengths that the QLinear importers check (operand_steps), on
// models run through the reader.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

// A model around one quantised operator whose parameters named `varied` ("w", "x", "b", "a"
// or "q") hold `scale` and `zero_point` shapes; all others hold one value. Operands: x
// [1, 8, 4, 4] and w [8, 8, 1, 1] for QLinearConv, a [5, 8] and b [8, 4] (or [4, 8] under
// transB) for QLinearMatMul and QGemm, x [1, 8, 4, 4] for QuantizeLinear and
// DequantizeLinear (whose parameters are "q").
struct LengthCase {
  const char* what;
  const char* op_type;
  // Compared with the prefixes used below; it may also be "y", the parameters of the result.
  const char* varied;
  Ints scale, zero_point;  // zero_point empty: omitted where the operator allows
  std::vector<onnx::AttributeProto> attrs;
  // A piece of the message to look for, not the whole of it.
  const char* error;       // nullptr: imported
  // Unused in refused cases, where the loop moves on before reading it.
  const char* carrier;     // the node whose quant_axis is checked when imported
  std::int64_t quant_axis;
};

// Builds a one-node model in which the parameters under one prefix take the case's shapes. The
// input list follows the operator's positional order, so the order of the calls below matters.
ModelBytes length_model(const LengthCase& c) {
  ONNXModelBuilder b;
  const std::string op = c.op_type;
  // Adds the scale and zero point for a prefix and returns their names. An omitted zero point
  // gives an empty name instead of no entry, which keeps the later inputs in their places.
  const auto params = [&](const std::string& prefix) {
    const bool varied = prefix == c.varied;
    const Ints scale = varied ? c.scale : Ints{1};
    const Ints zp = varied ? c.zero_point : Ints{1};
    // The values are arbitrary, as the checks under test look at lengths and shapes.
    b.initializer(tensor<float>(prefix + "_scale", scale, std::vector<float>(count_of(scale), 0.5f)));
    if (!zp.empty()) {
      b.initializer(tensor<std::int8_t>(prefix + "_zp", zp, std::vector<std::int8_t>(count_of(zp), 0)));
    }
    return std::vector<std::string>{prefix + "_scale", zp.empty() ? "" : prefix + "_zp"};
  };
  const auto ints8 = [&](const std::string& name, const Ints& shape) {
    b.initializer(tensor<std::int8_t>(name, shape, std::vector<std::int8_t>(count_of(shape), 1)));
  };
  std::vector<std::string> inputs;
  // Appends an operand followed by its scale and zero point, the grouping these operators use.
  const auto operand_with = [&](const std::string& operand, const std::string& prefix) {
    inputs.push_back(operand);
    for (auto& n : params(prefix)) inputs.push_back(n);
  };
  // The order is x, w and then the result, which makes eight inputs with scales and zero points.
  // The filter's first dimension gives the 8 output channels.
  if (op == "QLinearConv") {
    b.input("x", TP::INT8, {1, 8, 4, 4});
    ints8("w", {8, 8, 1, 1});
    operand_with("x", "x");
    operand_with("w", "w");
    for (auto& n : params("y")) inputs.push_back(n);
  } else if (op == "QLinearMatMul" || op == "QGemm") {
    // Any attribute is taken to be transB, which holds for the matmul and gemm cases in the table.
    // Stored as [4, 8], b still multiplies as [8, 4], so the result has 4 columns either way.
    const bool trans_b = !c.attrs.empty();
    b.input("a", TP::INT8, {5, 8});
    ints8("b", trans_b ? Ints{4, 8} : Ints{8, 4});
    operand_with("a", "a");
    operand_with("b", "b");
    // QGemm gets no parameters for its result, so its input list ends with those of b.
    if (op == "QLinearMatMul") {
      for (auto& n : params("y")) inputs.push_back(n);
    }
  } else {
    b.input("x", op == "QuantizeLinear" ? TP::FLOAT : TP::INT8, {1, 8, 4, 4});
    // Empty names at the end are then dropped, so a DequantizeLinear without a zero point has two
    // inputs. In the convolution an empty name in the middle has to stay.
    operand_with("x", "q");
    while (!inputs.empty() && inputs.back().empty()) inputs.pop_back();
  }
  b.node(op, inputs, {"y"}, c.attrs);
  b.output("y");
  return b.finish();
}

TEST(ONNXQuantisationParameters, LengthsFitTheChannels) {
  // The expected counts come from the shapes. For a [5, 8] and b [8, 4], a takes 5 scales along
  // axis 0 and b takes 4 along axis 1, or along axis 0 once b is stored transposed as [4, 8]. The
  // quantize cases have 8 channels on axis 1 of [1, 8, 4, 4], where axis -3 counts from the end to
  // the same place: 4 - 3 = 1.
  const std::vector<LengthCase> cases = {
      {"conv: one filter scale per output channel", "QLinearConv", "w", {8}, {8}, {}, nullptr,
       "w", 0},
      {"conv: per-channel filter scale, zero point omitted", "QLinearConv", "w", {8}, {}, {},
       nullptr, "w", 0},
      {"conv: 5 filter scales for 8 output channels", "QLinearConv", "w", {5}, {5}, {},
       "one per channel (8)", nullptr, 0},
      {"conv: zero points that do not match the scales", "QLinearConv", "w", {8}, {3}, {},
       "holds 3 values where its scale holds 8", nullptr, 0},
      {"conv: a two-dimensional filter scale", "QLinearConv", "w", {8, 1}, {8, 1}, {},
       "of shape [8, 1]", nullptr, 0},
      {"conv: the input takes one scale", "QLinearConv", "x", {8}, {8}, {}, "takes one value",
       nullptr, 0},
      {"matmul: one scale per column of b", "QLinearMatMul", "b", {4}, {4}, {}, nullptr, "b",
       1},
      {"matmul: one scale per row of b", "QLinearMatMul", "b", {8}, {8}, {},
       "one per channel (4)", nullptr, 0},
      {"matmul: one scale per row of a", "QLinearMatMul", "a", {5}, {5}, {}, nullptr, "a", 0},
      {"matmul: one scale per column of a", "QLinearMatMul", "a", {8}, {8}, {},
       "one per channel (5)", nullptr, 0},
      {"matmul: per-column output scales", "QLinearMatMul", "y", {4}, {4}, {},
       "takes one value", nullptr, 0},
      {"gemm: per-column scales of a transposed B", "QGemm", "b", {4}, {4},
       {attribute("transB", 1)}, nullptr, "b", 0},
      {"gemm: per-column scales of B", "QGemm", "b", {4}, {4}, {}, nullptr, "b", 1},
      {"gemm: 8 scales for 4 columns", "QGemm", "b", {8}, {8}, {attribute("transB", 1)},
       "one per channel (4)", nullptr, 0},
      {"quantize: one scale per channel of axis 1", "QuantizeLinear", "q", {8}, {8}, {}, nullptr,
       "y", 1},
      {"quantize: a negative axis", "QuantizeLinear", "q", {8}, {8}, {attribute("axis", -3)},
       nullptr, "y", 1},
      {"quantize: 4 scales for 8 channels", "QuantizeLinear", "q", {4}, {4}, {},
       "one per channel (8)", nullptr, 0},
      {"quantize: per-channel scales along an axis past the shape", "QuantizeLinear", "q", {8},
       {8}, {attribute("axis", 4)}, "axis 4 is outside the 4 dimensions", nullptr, 0},
      {"dequantize: per-channel scales without a zero point", "DequantizeLinear", "q", {4}, {},
       {attribute("axis", 2)}, nullptr, "y", 2},
      {"dequantize: per-channel zero points for one scale", "DequantizeLinear", "q", {1}, {8},
       {}, "holds 8 values where its scale holds 1", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The convolution is imported with the nchw options, the other operators with the default
    // ones.
    const ReaderOptions options = std::string(c.op_type) == "QLinearConv" ? nchw() : ReaderOptions{};
    if (c.error != nullptr) {
      const std::string error = import_error<ValueError>(length_model(c), options);
      // The message must name the operator and the node as well as the reason, so that a user can
      // find the place in a large model.
      EXPECT_NE(error.find(std::string(c.op_type) + " node 'y_node' (output 'y')"), std::string::npos) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    AsImported m(length_model(c), options);
    // The grid sits on the operand for convolution, matmul and gemm, and on the result y for
    // quantize and dequantize. Its length must match the case, so that a per-channel list is not
    // cut down to one value.
    EXPECT_EQ(m.node(c.carrier).at("quant_scale").as_array().size(), count_of(c.scale));
    EXPECT_EQ(m.node(c.carrier).at("quant_axis").as_int(), c.quant_axis);
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
