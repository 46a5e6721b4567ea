// FULLY_CONNECTED: the "linear" node, the zero bias of each element type, the output shape
// of inputs of any rank, the fold of constant operands, activations and errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "kestrova_qnf/tflite_reader/importers/spatial_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;

// The weights format stays at its default, the plain matrix layout, which is the only one the
// importer goes on with; the callers below vary just the activation and keep_num_dims. They pass
// activation codes 0 for linear, 1 for relu, 3 for relu6 and 4 for tanh.
ts::FullyConnectedOptionsT fc_options(int activation = 0, bool keep_num_dims = false) {
  ts::FullyConnectedOptionsT o;
  o.fused_activation_function = activation_code(activation);
  o.keep_num_dims = keep_num_dims;
  return o;
}

// A (input "a") times B (input "w") -> y, without bias.
ModelBytes fc_model(TensorType type, const Shape32& a, const Shape32& w, int activation = 0,
                    bool keep_num_dims = false) {
  TFLiteModelBuilder b;
  // Both operands are model inputs and not constants, so nothing can be multiplied out and the
  // walk leaves a "linear" node to inspect.
  const int a_index = b.input("a", type, a);
  const int w_index = b.input("w", type, w);
  // The declared shape stays [1, 1] whatever the operands are. The importer works out the node's
  // output_shape from the operand shapes, so a test that expects [10, 10] also shows that the
  // declared shape is not copied.
  const int y = b.tensor("y", type, {1, 1});
  // The third index of -1 marks the bias as absent, which makes the importer create its constant
  // of zeros.
  b.op(BuiltinOperator::FULLY_CONNECTED, {a_index, w_index, -1}, {y},
       fc_options(activation, keep_num_dims));
  b.output(y);
  return b.finish();
}

TEST(TFLiteSpatialDense, ZeroBiasOfEachElementType) {
  struct Case {
    TensorType type;
    DType dtype;
    bool quantised;
  };
  // The quantised flag follows the branch in zero_bias: INT8, UINT8 and INT32 get a scale, zero
  // point and axis. INT16 is an integer type too, but its bias is expected without them.
  const std::vector<Case> cases = {
      {TensorType::FLOAT32, dtypes::float32, false}, {TensorType::INT8, dtypes::int8, true},
      {TensorType::UINT8, dtypes::uint8, true},      {TensorType::INT32, dtypes::int32, true},
      {TensorType::INT16, dtypes::int16, false},     {TensorType::FLOAT16, dtypes::float16, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dtype.name());
    Walk w(fc_model(c.type, {1, 64}, {10, 64}));
    w.walk();
    EXPECT_THAT(w.printed, ElementsAre());
    const std::string bias = "y_ks_linear_zeros_bias";
    // The order matters here: the importer adds the made bias just before the linear node, so that
    // the node's operands are in the graph when it is added.
    EXPECT_THAT(w.graph().nodes(), ElementsAre("a", "w", bias, "y"));
    Record expected{{"op", "constant"},
                    {"datatype", c.dtype},
                    {"output_shape", IntList{10}},
                    {"np_tensor", NdArray::zeros(c.dtype, {10})}};
    // The three quantisation keys are set only for the types that carry them, so a float or INT16
    // bias with a stray scale fails the comparison of whole records.
    if (c.quantised) {
      expected.set("quant_scale", NdArray::from_vector(std::vector<float>{1.0f}));
      expected.set("zero_point", NdArray::from_ints(c.dtype, {0}));
      expected.set("quant_axis", 0);
    }
    EXPECT_EQ(w.node(bias), expected);
    // The element type is checked on its own, so the test does not depend on how closely the
    // equality of records compares the types of arrays.
    EXPECT_EQ(w.node(bias).at("np_tensor").as_array().dtype(), c.dtype);
    if (c.quantised) {
      EXPECT_EQ(w.node(bias).at("zero_point").as_array().dtype(), c.dtype);
    }
    // A holds 64 values and a row of the weights takes 64, which gives one row of 10 outputs.
    EXPECT_EQ(w.node("y"), (Record{{"op", "linear"},
                                   {"A", "a"},
                                   {"B", "w"},
                                   {"bias", bias},
                                   {"activation", "linear"},
                                   {"datatype", c.dtype},
                                   {"output_shape", IntList{1, 10}}}));
    EXPECT_THAT(w.graph().predecessors("y"), ElementsAre("a", "w", bias));
    // The made bias belongs to no tensor of the model, so it is added to the graph by name and
    // must not take an entry in the tensor map.
    EXPECT_EQ(w.reader->tensor_map.size(), 3u);  // a, w and y only
  }
}

// The input is read as rows of the weights' features, as the operator does.
TEST(TFLiteSpatialDense, OutputShape) {
  // Without keep_num_dims the row count is the number of input values divided by the weights'
  // second dimension: [2, 5, 64] holds 640 values, so 640 / 64 = 10 rows, and [1, 7, 7, 64] holds
  // 3136, one row of 3136. An unknown dimension rules out this count, so the first dimension, -1,
  // is passed on. With keep_num_dims only the last dimension is replaced.
  struct Case {
    Shape32 a, w;
    bool keep_num_dims;
    IntList expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{1, 64}, {10, 64}, false, {1, 10}},
      {{4, 64}, {16, 64}, false, {4, 16}},
      {{-1, 64}, {16, 64}, false, {-1, 16}},
      {{1, 1, 1, 1024}, {1000, 1024}, false, {1, 1000}},
      {{1, 7, 7, 64}, {10, 3136}, false, {1, 10}},
      {{2, 5, 64}, {10, 64}, false, {10, 10}},
      {{2, 5, 64}, {10, 64}, true, {2, 5, 10}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + (c.keep_num_dims ? " keep" : ""));
    Walk w(fc_model(TensorType::FLOAT32, c.a, c.w, 0, c.keep_num_dims));
    w.walk();
    EXPECT_EQ(w.node("y").at("output_shape"), Value(c.expected));
    EXPECT_EQ(w.node("y").at("A"), Value("a"));  // the input itself, never reshaped
  }
}

// Tensor 0 is the bias here: index 0 counts as present.
TEST(TFLiteSpatialDense, BiasOperand) {
  for (const int slot : {0, -1, -2}) {  // -2: no third input at all
    SCOPED_TRACE(slot);
    TFLiteModelBuilder b;
    // The bias has to be created before the other tensors to get index 0. Moved below them it
    // would get another index, and the test would no longer catch a presence check that takes 0
    // for absent.
    const int bias = zeros_constant(b, "bias", {10});
    const int a = b.input("a", TensorType::FLOAT32, {1, 64});
    const int w = b.input("w", TensorType::FLOAT32, {10, 64});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 10});
    std::vector<std::int32_t> inputs{a, w};
    // Slot -1 pushes an explicit -1, while slot -2 leaves the operator with two inputs; both must
    // lead to the same made bias.
    if (slot > -2) inputs.push_back(slot == 0 ? bias : -1);
    b.op(BuiltinOperator::FULLY_CONNECTED, inputs, {y}, fc_options());
    b.output(y);
    b.output(bias);  // keeps the constant reachable
    Walk walk(b);
    walk.walk();
    const std::string expected = slot == 0 ? "bias" : "y_ks_linear_zeros_bias";
    EXPECT_EQ(walk.node("y").at("bias"), Value(expected));
    // A zero constant is made only when the operator brings no bias, so with slot 0 no unused one
    // may be left in the graph.
    EXPECT_EQ(walk.graph().has_node("y_ks_linear_zeros_bias"), slot != 0);
    EXPECT_THAT(walk.graph().predecessors("y"), ElementsAre("a", "w", expected));
  }
}

// A fold needs all the operands the model gives to be constant. A made zero bias is not counted
// among them, so the layer without a bias still folds, while a bias or weights read from a model
// input prevent it.
TEST(TFLiteSpatialDense, ConstantOperandsAreMultipliedOut) {
  struct Case {
    std::string name;
    Shape32 a_shape;
    std::vector<float> a;
    bool constant_weights;
    int bias;  // 1 constant, 0 a model input, -1 none
    bool keep_num_dims;
    std::vector<float> expected;  // empty: no fold
    IntList shape;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"all constant", {1, 2}, {1, 2}, true, 1, false, {11, 22, 33}, {1, 3}},
      {"zero bias", {1, 2}, {1, 2}, true, -1, false, {1, 2, 3}, {1, 3}},
      {"rows of a 3-D input", {2, 1, 2}, {1, 2, 3, 4}, true, -1, true, {1, 2, 3, 3, 4, 7},
       {2, 1, 3}},
      {"bias not constant", {1, 2}, {1, 2}, true, 0, false, {}, {1, 3}},
      {"weights not constant", {1, 2}, {1, 2}, false, 1, false, {}, {1, 3}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFLiteModelBuilder b;
    const int a = b.constant<float>("a", c.a_shape, c.a);
    // The three rows of weights pick the first feature, the second, and their sum: [1, 2] gives
    // [1, 2, 3], and [11, 22, 33] with the bias. The rows [1, 2] and [3, 4] of the 3-D input give
    // [1, 2, 3] and [3, 4, 7].
    const int w = c.constant_weights ? b.constant<float>("w", {3, 2}, {1, 0, 0, 1, 1, 1})
                                     : b.input("w", TensorType::FLOAT32, {3, 2});
    const int bias = c.bias == 1   ? b.constant<float>("b", {3}, {10, 20, 30})
                     : c.bias == 0 ? b.input("b", TensorType::FLOAT32, {3})
                                   : -1;
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 3});
    // The activation is relu, which changes none of these values since they are all positive; the
    // cases test the product and the bias alone.
    b.op(BuiltinOperator::FULLY_CONNECTED, {a, w, bias}, {y}, fc_options(1, c.keep_num_dims));
    b.output(y);
    Walk walk(b);
    walk.walk();
    EXPECT_THAT(walk.printed, ElementsAre());
    const Record& node = walk.node("y");
    EXPECT_EQ(node.at("output_shape"), Value(c.shape));
    EXPECT_EQ(node.contains("np_tensor"), !c.expected.empty());
    if (!c.expected.empty()) {
      const NdArray& v = node.at("np_tensor").as_array();
      // The folded array takes the node's shape: the matrix product of the 3-D case is [2, 3] and
      // is reshaped to [2, 1, 3].
      EXPECT_EQ(v.shape(), Shape(c.shape.begin(), c.shape.end()));
      EXPECT_EQ(v.to_doubles(), std::vector<double>(c.expected.begin(), c.expected.end()));
      // The value is stored on the node after it has been added, so its key comes behind all the
      // others.
      EXPECT_EQ(node.keys().back(), "np_tensor");
    }
  }
}

// A fold gives what the operator computes: its fused activation applied, in the output's
// element type; quantised constants are multiplied out on the real values they stand for and
// stored on the output's grid.
TEST(TFLiteSpatialDense, FoldsApplyTheActivationAndTheOutputType) {
  struct Case {
    std::string name;
    int activation;
    TensorType a_type;  // of A and the weights; FLOAT32 or INT8 (quantised)
    TensorType out_type;
    std::vector<double> expected;
    DType dtype;
  };
  // A, the weights and the output share this scale in the quantised case, so a stored 1 stands for
  // 0.5.
  const Quant q = Quant::per_tensor(0.5f, 0);
  // A = [1, 2], B = [[1, 0], [0, 1], [1, 1]], bias [10, -20, 30]: [11, -18, 33].
  // clang-format off
  const std::vector<Case> cases = {
      {"linear", 0, TensorType::FLOAT32, TensorType::FLOAT32, {11, -18, 33}, dtypes::float32},
      {"relu", 1, TensorType::FLOAT32, TensorType::FLOAT32, {11, 0, 33}, dtypes::float32},
      {"relu6", 3, TensorType::FLOAT32, TensorType::FLOAT32, {6, 0, 6}, dtypes::float32},
      {"tanh", 4, TensorType::FLOAT32, TensorType::FLOAT32,
       {std::tanh(11.0), std::tanh(-18.0), std::tanh(33.0)}, dtypes::float32},
      {"float16 output", 0, TensorType::FLOAT32, TensorType::FLOAT16, {11, -18, 33},
       dtypes::float16},
      // Quantised constants: A [0.5, 1], B [[0.5, 0], [0, 0.5], [0.5, 0.5]] and the bias
      // [2.5, -5, 7.5] give [2.75, -4.5, 8.25], stored on 0.5 as [6, -9, 17].
      {"quantised constants", 0, TensorType::INT8, TensorType::INT8, {6, -9, 17}, dtypes::int8},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool int8 = c.a_type == TensorType::INT8;
    // Float cases carry no quantisation at all, neither on the operands nor on the output tensor.
    const std::optional<Quant> quant = int8 ? std::optional<Quant>(q) : std::nullopt;
    TFLiteModelBuilder b;
    const int a = int8 ? b.constant<std::int8_t>("a", {1, 2}, {1, 2}, quant)
                       : b.constant<float>("a", {1, 2}, {1, 2});
    const int w = int8 ? b.constant<std::int8_t>("w", {3, 2}, {1, 0, 0, 1, 1, 1}, quant)
                       : b.constant<float>("w", {3, 2}, {1, 0, 0, 1, 1, 1});
    // The bias scale of 0.25 is the product of the input and weight scales, 0.5 x 0.5, as TFLite
    // expects of an INT32 bias.
    const int bias = int8 ? b.constant<std::int32_t>("b", {3}, {10, -20, 30},
                                                     Quant::per_tensor(0.25f, 0))
                          : b.constant<float>("b", {3}, {10, -20, 30});
    const int y = b.tensor("y", c.out_type, {1, 3}, quant);
    b.op(BuiltinOperator::FULLY_CONNECTED, {a, w, bias}, {y}, fc_options(c.activation));
    b.output(y);
    Walk walk(b);
    walk.walk();
    const Record& node = walk.node("y");
    EXPECT_THAT(walk.printed, ElementsAre());
    const NdArray& v = node.at("np_tensor").as_array();
    EXPECT_EQ(v.dtype(), c.dtype);
    // For the quantised case these are the stored integers and not the real values. 2.75 / 0.5 =
    // 5.5 is stored as 6 and 8.25 / 0.5 = 16.5 as 17, so a tie does not go to the even neighbour,
    // which would give 16.
    const std::vector<double> got = v.to_doubles();
    // This must stop the test on a mismatch, since the loop below indexes both vectors by the size
    // of the first.
    ASSERT_EQ(got.size(), c.expected.size());
    // The tolerance is for tanh: the expected values are computed in double precision, the fold is
    // stored as float32.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6) << i;
  }
}

// Channel counts that the weights fix: the bias and, with keep_num_dims, the input's last
// dimension must agree with them; a disagreement adds nothing.
TEST(TFLiteSpatialDense, ShapesThatDisagreeWithTheWeightsAreRefused) {
  struct Case {
    std::string name;
    Shape32 a;
    Shape32 bias;
    bool keep_num_dims;
    std::string text;
  };
  // The second case needs keep_num_dims, since otherwise the importer passes the input's channel
  // count as unknown. Its 2 x 3 x 8 = 48 values would then be read as 12 rows of 4 and accepted.
  const std::vector<Case> cases = {
      {"bias of 11 values", {1, 4}, {11}, false,
       "FULLY_CONNECTED 'y': the bias holds 11 values, but the layer has 10 output channels"},
      {"input features", {2, 3, 8}, {10}, true,
       "FULLY_CONNECTED 'y': the input has 8 channels, but the weights expect 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFLiteModelBuilder b;
    const int a = b.input("a", TensorType::FLOAT32, c.a);
    const int w = b.input("w", TensorType::FLOAT32, {10, 4});
    const int bias = zeros_constant(b, "b", c.bias);
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 10});
    b.op(BuiltinOperator::FULLY_CONNECTED, {a, w, bias}, {y}, fc_options(0, c.keep_num_dims));
    b.output(y);
    Walk walk(b);
    EXPECT_EQ(walk.error(), std::make_pair(std::string("ValueError"),
                                           c.text + "; the model file is inconsistent"));
    // The channel check comes before the fold and before any node is added, so a refused layer
    // leaves the graph as it was.
    EXPECT_TRUE(walk.unchanged());
  }
}

// After the reader: a folded node is a constant (without its activation); an unfolded one
// has its activation as a node of its own.
TEST(TFLiteSpatialDense, AfterTheReader) {
  // Activation code 3 is relu6. The activation node takes the name y, so that readers of y get the
  // activated result, and the layer moves to a name of its own. The bias keeps the name it was
  // given from y during the walk.
  Imported m(fc_model(TensorType::FLOAT32, {1, 4}, {2, 4}, 3));
  EXPECT_EQ(m.node("y").at("op"), Value("relu6"));
  EXPECT_EQ(m.node("y_preact_ks").at("op"), Value("linear"));
  EXPECT_THAT(m.graph().predecessors("y_preact_ks"),
              ElementsAre("a", "w", "y_ks_linear_zeros_bias"));

  TFLiteModelBuilder b;
  // One row of weights gives one output: 1 x 3 + 2 x 4 = 11, which relu leaves as it is.
  const int a = b.constant<float>("a", {1, 2}, {1, 2});
  const int w = b.constant<float>("w", {1, 2}, {3, 4});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 1});
  b.op(BuiltinOperator::FULLY_CONNECTED, {a, w, -1}, {y}, fc_options(1));
  b.output(y);
  Imported folded(b.finish());
  // Once the result is a constant, neither the operands nor the made bias are left in the graph.
  EXPECT_THAT(folded.graph().nodes(), ElementsAre("y"));
  EXPECT_EQ(folded.node("y").at("op"), Value("constant"));
  EXPECT_EQ(folded.node("y").at("np_tensor").as_array().to_doubles(), std::vector<double>{11});
}

TEST(TFLiteSpatialDense, MessagesAndErrors) {
  {
    // The input holds 2 x 5 x 7 = 70 values, and 70 divided by 4 leaves 2 over, so no whole number
    // of rows exists.
    Walk w(fc_model(TensorType::FLOAT32, {2, 5, 7}, {10, 4}));
    EXPECT_EQ(w.error(),
              std::make_pair(std::string("ValueError"),
                             std::string("FULLY_CONNECTED (operator 0, output 'y'): its input holds 70 values, "
                                         "which are no whole number of rows of 4")));
    EXPECT_TRUE(w.unchanged());
  }
  {
    // Options are read before the zero bias is made: a failing operator (with an options
    // table of another type) leaves nothing.
    TFLiteModelBuilder b;
    // The operand shapes fit each other, so the options table is the only thing that can make this
    // operator fail.
    const int a = b.input("a", TensorType::FLOAT32, {1, 4});
    const int w = b.input("w", TensorType::FLOAT32, {2, 4});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 2});
    b.op(BuiltinOperator::FULLY_CONNECTED, {a, w, -1}, {y}, ts::AddOptionsT());
    b.output(y);
    Walk walk(b);
    // Only the kind of error is compared here; its text is left open.
    EXPECT_EQ(walk.error().first, "AttributeError");
    EXPECT_TRUE(walk.unchanged());
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
