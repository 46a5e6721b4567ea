// Fused activations without a QNF form (RELU_N1_TO_1, SIGN_BIT, a code TFLite does not
// define) are refused by every operator that carries one, on float, int8 and uint8 models,
// naming the operator, its output tensor and the activation, with the cut in front of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

namespace ts = tflite_schema;
using ::testing::HasSubstr;

struct Operator {
  BuiltinOperator code;
  const char* name;
};

constexpr Operator kOperators[] = {
    {BuiltinOperator::CONV_2D, "CONV_2D"},
    {BuiltinOperator::DEPTHWISE_CONV_2D, "DEPTHWISE_CONV_2D"},
    {BuiltinOperator::FULLY_CONNECTED, "FULLY_CONNECTED"},
    {BuiltinOperator::TRANSPOSE_CONV, "TRANSPOSE_CONV"},
    {BuiltinOperator::AVERAGE_POOL_2D, "AVERAGE_POOL_2D"},
    {BuiltinOperator::MAX_POOL_2D, "MAX_POOL_2D"},
    {BuiltinOperator::ADD, "ADD"},
    {BuiltinOperator::SUB, "SUB"},
    {BuiltinOperator::MUL, "MUL"},
    {BuiltinOperator::DIV, "DIV"},
    {BuiltinOperator::CONCATENATION, "CONCATENATION"},
};

// x [1, 2, 2, 2] -> (RELU -> a, when `behind_relu`) -> the operator with fused activation
// `code` -> y. Quantised models hold int8 tensors and weights on per-tensor grids. The model's
// output is y, or a (`side_branch`, behind a RELU), which leaves the operator on a branch
// that no output needs.
ModelBytes model(BuiltinOperator code, std::int32_t activation, TensorType type, bool behind_relu,
                 bool side_branch = false) {
  TFLiteModelBuilder b;
  const bool quantised = type != TensorType::FLOAT32;
  const auto grid = [&](float scale) {
    return quantised ? std::optional<Quant>(Quant::per_tensor(scale, 0)) : std::nullopt;
  };
  const auto weights = [&](const std::string& name, std::vector<std::int32_t> shape) {
    std::int32_t n = 1;
    for (const auto d : shape) n *= d;
    if (quantised) {
      return b.constant<std::int8_t>(name, shape, std::vector<std::int8_t>(static_cast<std::size_t>(n), 3),
                                     Quant::per_tensor(0.25f, 0));
    }
    return b.constant<float>(name, shape, std::vector<float>(static_cast<std::size_t>(n), 0.5f));
  };
  const int x = b.input("x", type, {1, 2, 2, 2}, grid(0.5f));
  int a = x;
  if (behind_relu) {
    a = b.tensor("a", type, {1, 2, 2, 2}, grid(0.5f));
    b.op(BuiltinOperator::RELU, {x}, {a});
  }
  const auto act = static_cast<ts::ActivationFunctionType>(activation);
  int y = -1;
  switch (code) {
    case BuiltinOperator::CONV_2D: {
      const int w = weights("w", {3, 1, 1, 2});
      y = b.tensor("y", type, {1, 2, 2, 3}, grid(1.0f));
      ts::Conv2DOptionsT o;
      o.stride_h = o.stride_w = 1;
      o.fused_activation_function = act;
      b.op(code, {a, w, -1}, {y}, o);
      break;
    }
    case BuiltinOperator::DEPTHWISE_CONV_2D: {
      const int w = weights("w", {1, 1, 1, 2});
      y = b.tensor("y", type, {1, 2, 2, 2}, grid(1.0f));
      ts::DepthwiseConv2DOptionsT o;
      o.stride_h = o.stride_w = 1;
      o.depth_multiplier = 1;
      o.fused_activation_function = act;
      b.op(code, {a, w, -1}, {y}, o);
      break;
    }
    case BuiltinOperator::FULLY_CONNECTED: {
      const int w = weights("w", {3, 8});
      y = b.tensor("y", type, {1, 3}, grid(1.0f));
      ts::FullyConnectedOptionsT o;
      o.fused_activation_function = act;
      b.op(code, {a, w, -1}, {y}, o);
      break;
    }
    case BuiltinOperator::TRANSPOSE_CONV: {
      const int sizes = b.constant<std::int32_t>("sizes", {4}, {1, 2, 2, 3});
      const int w = weights("w", {3, 1, 1, 2});
      y = b.tensor("y", type, {1, 2, 2, 3}, grid(1.0f));
      ts::TransposeConvOptionsT o;
      o.stride_h = o.stride_w = 1;
      o.padding = ts::Padding::VALID;
      o.fused_activation_function = act;
      b.op(code, {sizes, w, a}, {y}, o);
      break;
    }
    case BuiltinOperator::AVERAGE_POOL_2D:
    case BuiltinOperator::MAX_POOL_2D: {
      y = b.tensor("y", type, {1, 1, 1, 2}, grid(0.5f));
      ts::Pool2DOptionsT o;
      o.filter_height = o.filter_width = o.stride_h = o.stride_w = 2;
      o.padding = ts::Padding::VALID;
      o.fused_activation_function = act;
      b.op(code, {a}, {y}, o);
      break;
    }
    case BuiltinOperator::ADD: {
      y = b.tensor("y", type, {1, 2, 2, 2}, grid(1.0f));
      ts::AddOptionsT o;
      o.fused_activation_function = act;
      b.op(code, {a, a}, {y}, o);
      break;
    }
    case BuiltinOperator::SUB: {
      y = b.tensor("y", type, {1, 2, 2, 2}, grid(1.0f));
      ts::SubOptionsT o;
      o.fused_activation_function = act;
      b.op(code, {a, a}, {y}, o);
      break;
    }
    case BuiltinOperator::MUL: {
      y = b.tensor("y", type, {1, 2, 2, 2}, grid(1.0f));
      ts::MulOptionsT o;
      o.fused_activation_function = act;
      b.op(code, {a, a}, {y}, o);
      break;
    }
    case BuiltinOperator::DIV: {
      y = b.tensor("y", type, {1, 2, 2, 2}, grid(1.0f));
      ts::DivOptionsT o;
      o.fused_activation_function = act;
      b.op(code, {a, a}, {y}, o);
      break;
    }
    case BuiltinOperator::CONCATENATION: {
      y = b.tensor("y", type, {1, 2, 2, 4}, grid(0.5f));
      ts::ConcatenationOptionsT o;
      o.axis = 3;
      o.fused_activation_function = act;
      b.op(code, {a, a}, {y}, o);
      break;
    }
    default:
      ADD_FAILURE() << "no model for this operator";
  }
  b.output(side_branch ? a : y);
  return b.finish();
}

TEST(FusedActivationTest, CodesWithoutAQnfFormAreRefusedByEveryOperator) {
  for (const Operator& op : kOperators) {
    for (const TensorType type : {TensorType::FLOAT32, TensorType::INT8, TensorType::UINT8}) {
      // The codes QNF has a form for convert (a control that the model itself is sound).
      for (const std::int32_t code : {0, 1, 3, 4}) {
        SCOPED_TRACE(std::string(op.name) + " " + ts::EnumNameTensorType(type) + " code " + std::to_string(code));
        EXPECT_EQ(import_refusal(model(op.code, code, type, true)).first, "");
      }
      for (const auto& [code, activation] : std::vector<std::pair<std::int32_t, std::string>>{
               {2, "RELU_N1_TO_1 (code 2)"},
               {5, "SIGN_BIT (code 5)"},
               {6, "of code 6, which TFLite does not define"},
               {100, "of code 100, which TFLite does not define"}}) {
        SCOPED_TRACE(std::string(op.name) + " " + ts::EnumNameTensorType(type) + " code " + std::to_string(code));
        // Behind a RELU the model can be cut in front of the operator; reading the model's
        // input, it cannot.
        EXPECT_EQ(import_refusal(model(op.code, code, type, true)),
                  std::make_pair(std::string("ValueError"),
                                 std::string(op.name) + " (operator 1, output 'y') fuses the activation " +
                                     activation +
                                     ", which no QNF layer computes: the converted model would "
                                     "compute something else. Convert the part of the model in "
                                     "front of it with --subgraph-outputs a"));
        const auto [kind, message] = import_refusal(model(op.code, code, type, false));
        EXPECT_EQ(kind, "ValueError");
        EXPECT_THAT(message, HasSubstr(std::string(op.name) + " (operator 0, output 'y') fuses the activation " +
                                       activation));
        EXPECT_THAT(message, HasSubstr("Nothing in front of it can be converted on its own"));
      }
    }
  }
}

// On a branch no output needs, such an operator is left out and said, as an operator
// without importer is: the model converts.
TEST(FusedActivationTest, OperatorsNoOutputNeedsAreLeftOutAndSaid) {
  for (const Operator& op : kOperators) {
    for (const TensorType type : {TensorType::FLOAT32, TensorType::INT8, TensorType::UINT8}) {
      SCOPED_TRACE(std::string(op.name) + " " + ts::EnumNameTensorType(type));
      ConsoleCapture capture;
      TFLiteImporter reader(model(op.code, 2, type, true, true));
      const ReaderResult result = reader.run();
      EXPECT_FALSE(result.graph.has_node("y"));
      EXPECT_TRUE(result.graph.has_node("a"));
      EXPECT_THAT(capture.warnings_text(),
                  HasSubstr(std::string(op.name) + " 'y' (operator 1) fuses the activation RELU_N1_TO_1 (code 2), "
                                                   "which no QNF layer computes: left out, as nothing the model's "
                                                   "outputs need reads it"));
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
