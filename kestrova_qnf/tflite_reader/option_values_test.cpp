// Option values that the format does not define, or that describe no computation, and axes
// outside the operands' rank, are refused naming the operator (index and output) and the
// value, whichever operator reads them; so are results of constant operands that no array
// can hold. A FULLY_CONNECTED whose weights are stored shuffled is refused where the outputs
// need it and left out elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

namespace ts = tflite_schema;
using ::testing::HasSubstr;

// x [1, 4, 4, 2] (and the constants a case adds) -> the case's operator -> y.
struct Case {
  const char* what;
  std::function<void(TFLiteModelBuilder&, int x, int y)> build;
  std::vector<std::int32_t> y_shape;
  std::string message;
};

int floats(TFLiteModelBuilder& b, const std::string& name, std::vector<std::int32_t> shape) {
  std::size_t n = 1;
  for (const auto d : shape) n *= static_cast<std::size_t>(d);
  return b.constant<float>(name, shape, std::vector<float>(n, 0.5f));
}

template <class Options>
std::function<void(TFLiteModelBuilder&, int, int)> one(BuiltinOperator code, Options options) {
  return [code, options](TFLiteModelBuilder& b, int x, int y) { b.op(code, {x}, {y}, options); };
}

TEST(OptionValuesTest, ValuesOutOfRangeAreRefusedNamingTheOperator) {
  ts::TransposeConvOptionsT tconv;
  tconv.stride_h = 1;
  tconv.stride_w = 0;
  ts::TransposeConvOptionsT tconv_padding;
  tconv_padding.stride_h = tconv_padding.stride_w = 1;
  tconv_padding.padding = static_cast<ts::Padding>(2);
  ts::TransposeConvOptionsT tconv_stride;
  tconv_stride.stride_h = tconv_stride.stride_w = 2147483647;
  ts::FullyConnectedOptionsT fc;
  fc.weights_format = static_cast<ts::FullyConnectedOptionsWeightsFormat>(5);
  ts::FullyConnectedOptionsT fc_bias;
  fc_bias.quantized_bias_type = static_cast<ts::TensorType>(-3);
  ts::ConcatenationOptionsT concat;
  concat.axis = 9;
  ts::PackOptionsT pack;
  pack.axis = -6;
  ts::UnpackOptionsT unpack;
  unpack.axis = 4;
  ts::SqueezeOptionsT squeeze;
  squeeze.squeeze_dims = {-5};
  const auto transpose_conv = [](const ts::TransposeConvOptionsT& o) {
    return [o](TFLiteModelBuilder& b, int x, int y) {
      const int sizes = b.constant<std::int32_t>("sizes", {4}, {1, 4, 4, 3});
      b.op(BuiltinOperator::TRANSPOSE_CONV, {sizes, floats(b, "w", {3, 1, 1, 2}), x}, {y}, o);
    };
  };
  const auto fully_connected = [](const ts::FullyConnectedOptionsT& o) {
    return [o](TFLiteModelBuilder& b, int x, int y) {
      b.op(BuiltinOperator::FULLY_CONNECTED, {x, floats(b, "w", {3, 32}), -1}, {y}, o);
    };
  };
  const auto with_int = [](BuiltinOperator code, std::int32_t value, bool first) {
    return [code, value, first](TFLiteModelBuilder& b, int x, int y) {
      const int k = b.constant<std::int32_t>("k", {1}, {value});
      if (code == BuiltinOperator::MEAN) {
        b.op(code, {x, k}, {y}, ts::ReducerOptionsT());
      } else {
        b.op(code, first ? std::vector<std::int32_t>{k, x} : std::vector<std::int32_t>{x, k}, {y});
      }
    };
  };
  const std::vector<Case> cases = {
      {"TRANSPOSE_CONV stride 0", transpose_conv(tconv), {1, 4, 4, 3},
       "TRANSPOSE_CONV (operator 0, output 'y'): its TransposeConvOptions table gives stride_w 0, which describe "
       "no window"},
      {"TRANSPOSE_CONV padding 2", transpose_conv(tconv_padding), {1, 4, 4, 3},
       "TRANSPOSE_CONV (operator 0, output 'y'): its TransposeConvOptions table holds padding 2, which TFLite "
       "does not define (it defines SAME 0, VALID 1)"},
      {"TRANSPOSE_CONV stride 2^31 - 1", transpose_conv(tconv_stride), {1, 4, 4, 3},
       "TRANSPOSE_CONV (operator 0, output 'y'): its window's head [0, 0, 0, 0] and tail [0, 6442450938, "
       "6442450938, 0] (the padding, or a transposed convolution's crop, before and after the data) leave the "
       "32-bit amounts a QNF layer holds"},
      {"FULLY_CONNECTED weights format 5", fully_connected(fc), {1, 3},
       "FULLY_CONNECTED (operator 0, output 'y'): its FullyConnectedOptions table holds weights_format 5, which "
       "TFLite does not define (it defines DEFAULT 0, SHUFFLED4x16INT8 1)"},
      {"FULLY_CONNECTED bias type -3", fully_connected(fc_bias), {1, 3},
       "FULLY_CONNECTED (operator 0, output 'y'): its FullyConnectedOptions table holds quantized_bias_type -3, "
       "which TFLite does not define (it defines the codes 0 to 22)"},
      {"CONCATENATION axis 9",
       [&](TFLiteModelBuilder& b, int x, int y) { b.op(BuiltinOperator::CONCATENATION, {x, x}, {y}, concat); },
       {1, 4, 4, 4},
       "CONCATENATION (operator 0, output 'y'): axis 9 is out of range for input 0 [1, 4, 4, 2] of rank 4 (the "
       "range is [-4, 3])"},
      {"PACK axis -6", one(BuiltinOperator::PACK, pack), {1, 1, 4, 4, 2},
       "PACK (operator 0, output 'y'): axis -6 is out of range for the inputs [1, 4, 4, 2] of rank 4 (the range "
       "is [-5, 4])"},
      {"UNPACK axis 4", one(BuiltinOperator::UNPACK, unpack), {1, 4, 4},
       "UNPACK (operator 0, output 'y'): axis 4 is out of range for the input [1, 4, 4, 2] of rank 4 (the range "
       "is [-4, 3])"},
      {"SQUEEZE dimension -5", one(BuiltinOperator::SQUEEZE, squeeze), {4, 4, 2},
       "SQUEEZE (operator 0, output 'y'): squeeze dimension -5 is out of range for the input [1, 4, 4, 2] of "
       "rank 4 (the range is [-4, 3])"},
      {"SPLIT axis 4", with_int(BuiltinOperator::SPLIT, 4, true), {1, 4, 4, 2},
       "SPLIT (operator 0, output 'y'): axis 4 is out of range for the input [1, 4, 4, 2] of rank 4 (the range "
       "is [-4, 3])"},
      {"MEAN axis -5", with_int(BuiltinOperator::MEAN, -5, false), {1, 4, 2},
       "MEAN (operator 0, output 'y'): axis -5 is out of range for the input [1, 4, 4, 2] of rank 4 (the range "
       "is [-4, 3])"},
      {"EXPAND_DIMS axis 5", with_int(BuiltinOperator::EXPAND_DIMS, 5, false), {1, 4, 4, 2, 1},
       "EXPAND_DIMS (operator 0, output 'y'): axis 5 is out of range for the input [1, 4, 4, 2] of rank 4 (the "
       "range is [-5, 4])"},
      {"TRANSPOSE permutation entry 4",
       [](TFLiteModelBuilder& b, int x, int y) {
         b.op(BuiltinOperator::TRANSPOSE, {x, b.constant<std::int32_t>("perm", {4}, {0, 4, 1, 2})}, {y});
       },
       {1, 4, 4, 2},
       "TRANSPOSE (operator 0, output 'y'): permutation entry 4 is out of range for the input [1, 4, 4, 2] of "
       "rank 4 (the range is [-4, 3])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
    const int y = b.tensor("y", TensorType::FLOAT32, c.y_shape);
    c.build(b, x, y);
    b.output(y);
    EXPECT_EQ(import_refusal(b.finish()), std::make_pair(std::string("ValueError"), c.message));
  }
}

// x -> RELU -> a -> FULLY_CONNECTED with SHUFFLED4x16INT8 weights -> y; the output is y, or a
// (the FULLY_CONNECTED on a branch no output needs).
ModelBytes shuffled_weights(bool output_needs_it) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 8});
  const int a = b.tensor("a", TensorType::FLOAT32, {1, 8});
  b.op(BuiltinOperator::RELU, {x}, {a});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
  ts::FullyConnectedOptionsT o;
  o.weights_format = ts::FullyConnectedOptionsWeightsFormat::SHUFFLED4x16INT8;
  b.op(BuiltinOperator::FULLY_CONNECTED, {a, floats(b, "w", {4, 8}), -1}, {y}, o);
  b.output(output_needs_it ? y : a);
  return b.finish();
}

TEST(OptionValuesTest, ShuffledWeightsAreRefusedWhereTheOutputsNeedThem) {
  EXPECT_EQ(import_refusal(shuffled_weights(true)),
            std::make_pair(std::string("ValueError"),
                           std::string("FULLY_CONNECTED (operator 1, output 'y') stores its weights in the shuffled "
                                       "form SHUFFLED4x16INT8 (weights_format 1), which the TFLite reader does not "
                                       "read: read as a matrix of output features by input features, they would "
                                       "compute something else. Convert the part of the model in front of it with "
                                       "--subgraph-outputs a")));
  ConsoleCapture capture;
  TFLiteImporter reader(shuffled_weights(false));
  const ReaderResult result = reader.run();
  EXPECT_FALSE(result.graph.has_node("y"));
  EXPECT_THAT(capture.warnings_text(),
              HasSubstr("FULLY_CONNECTED 'y' (operator 1) stores its weights in the shuffled form SHUFFLED4x16INT8 "
                        "(weights_format 1), which the TFLite reader does not read: left out"));
}

// Constant operands are computed at import. An empty constant (a FILL with an extent 0) may
// have other extents whose product passes 64 bits: its own array, or the broadcast of two
// such constants, cannot be addressed, and the operator that would compute it is named (a
// RESHAPE to such a shape keeps no element count).
TEST(OptionValuesTest, ConstantResultsNoArrayCanHoldAreRefusedNamingTheOperator) {
  constexpr std::int32_t kHuge = 2147483647;
  const auto fill = [](TFLiteModelBuilder& b, const std::string& name, std::vector<std::int32_t> dims) {
    const int shape = b.constant<std::int32_t>(name + "_dims", {static_cast<std::int32_t>(dims.size())}, dims);
    const int value = b.constant<float>(name + "_value", {}, {1.0f});
    const int t = b.tensor(name, TensorType::FLOAT32, dims);
    b.op(BuiltinOperator::FILL, {shape, value}, {t});
    return t;
  };
  {
    TFLiteModelBuilder b;
    const int p = fill(b, "p", {kHuge, kHuge, 1, 1, 0});
    const int q = fill(b, "q", {1, 1, kHuge, kHuge, 0});
    const int y = b.tensor("y", TensorType::FLOAT32, {kHuge, kHuge, kHuge, kHuge, 0});
    b.op(BuiltinOperator::ADD, {p, q}, {y}, ts::AddOptionsT());
    b.output(y);
    EXPECT_EQ(import_refusal(b.finish()),
              std::make_pair(std::string("ValueError"),
                             std::string("ADD (operator 2, output 'y'): the broadcast shape of its constant operands "
                                         "[2147483647, 2147483647, 2147483647, 2147483647, 0] cannot be held as an "
                                         "array: its extents multiply past 64 bits (an empty extent counted as 1), "
                                         "so no position in it can be addressed")));
  }
  {
    TFLiteModelBuilder b;
    const int y = fill(b, "y", {kHuge, kHuge, kHuge, kHuge, 0});
    b.output(y);
    const auto [kind, message] = import_refusal(b.finish());
    EXPECT_EQ(kind, "ValueError");
    EXPECT_THAT(message, HasSubstr("FILL (operator 0, output 'y'): its result [2147483647, 2147483647, 2147483647, "
                                   "2147483647, 0] cannot be held as an array"));
  }
  {
    TFLiteModelBuilder b;
    const int p = fill(b, "p", {1, 1, 1, 1, 0});
    const int shape = b.constant<std::int32_t>("shape", {5}, {kHuge, kHuge, kHuge, kHuge, 0});
    const int y = b.tensor("y", TensorType::FLOAT32, {kHuge, kHuge, kHuge, kHuge, 0});
    b.op(BuiltinOperator::RESHAPE, {p, shape}, {y});
    b.output(y);
    const auto [kind, message] = import_refusal(b.finish());
    EXPECT_EQ(kind, "ValueError");
    EXPECT_THAT(message, HasSubstr("RESHAPE (operator 1, output 'y'): Improper Reshape of the input [1, 1, 1, 1, 0] "
                                   "to [2147483647, 2147483647, 2147483647, 2147483647, 0]: the product of its "
                                   "entries passes 64 bits"));
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
