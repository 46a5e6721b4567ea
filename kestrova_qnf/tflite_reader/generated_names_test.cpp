// Nodes that importers and clean-up passes add beside the ones named after tensors take
// names of their own: a tensor of the model, imported before or after, never merges into
// such a node, nor the other way round.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/tflite_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

namespace ts = tflite_schema;

struct Case {
  std::string what;
  // Builds the model; the tensor named `taken` must stay the node it is.
  std::function<void(TFLiteModelBuilder&)> build;
  std::string taken;      // a tensor named like the helper
  std::string taken_op;   // its node's op
  std::string helper;     // the name the helper gets instead
  std::string helper_op;
};

// A RELU that turns `from` into a tensor named `name`, kept as an output.
void relu_named(TFLiteModelBuilder& b, int from, const std::string& name,
                const std::vector<std::int32_t>& shape) {
  const int t = b.tensor(name, TensorType::FLOAT32, shape);
  b.op(BuiltinOperator::RELU, {from}, {t});
  b.output(t);
}

TEST(GeneratedNames, HelperNodesNeverMergeIntoTensorNodes) {
  const std::vector<Case> cases = {
      {"zero bias of FULLY_CONNECTED, tensor defined later",
       [](TFLiteModelBuilder& b) {
         const int a = b.input("a", TensorType::FLOAT32, {1, 4});
         const int w = b.input("w", TensorType::FLOAT32, {2, 4});
         const int y = b.tensor("y", TensorType::FLOAT32, {1, 2});
         ts::FullyConnectedOptionsT o;
         b.op(BuiltinOperator::FULLY_CONNECTED, {a, w, -1}, {y}, o);
         relu_named(b, y, "y_ks_linear_zeros_bias", {1, 2});
       },
       "y_ks_linear_zeros_bias", "relu", "y_ks_linear_zeros_bias_1", "constant"},
      {"constant of HARD_SWISH, model input of that name",
       [](TFLiteModelBuilder& b) {
         const int x = b.input("x", TensorType::FLOAT32, {1, 4});
         const int taken = b.input("h_ks_3", TensorType::FLOAT32, {1, 4});
         const int h = b.tensor("h", TensorType::FLOAT32, {1, 4});
         b.op(BuiltinOperator::HARD_SWISH, {x}, {h});
         b.output(h);
         relu_named(b, taken, "r", {1, 4});
       },
       "h_ks_3", "external", "h_ks_3_1", "constant"},
      {"reduction of MEAN with keep_dims",
       [](TFLiteModelBuilder& b) {
         const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 3});
         const int axes = int_constant(b, "axes", {1, 2});
         const int m = b.tensor("m", TensorType::FLOAT32, {1, 1, 1, 3});
         ts::ReducerOptionsT o;
         o.keep_dims = true;
         b.op(BuiltinOperator::MEAN, {x, axes}, {m}, o);
         relu_named(b, m, "m_mean_reduction_ks", {1, 1, 1, 3});
       },
       "m_mean_reduction_ks", "relu", "m_mean_reduction_ks_1", "mean_reduce"},
      {"slice of UNPACK",
       [](TFLiteModelBuilder& b) {
         const int x = b.input("x", TensorType::FLOAT32, {2, 3});
         const int u0 = b.tensor("u0", TensorType::FLOAT32, {3});
         const int u1 = b.tensor("u1", TensorType::FLOAT32, {3});
         ts::UnpackOptionsT o;
         o.num = 2;
         b.op(BuiltinOperator::UNPACK, {x}, {u0, u1}, o);
         b.output(u1);
         relu_named(b, u0, "u0_ks_slice", {3});
       },
       "u0_ks_slice", "relu", "u0_ks_slice_1", "slice"},
      {"scale of SOFTMAX",
       [](TFLiteModelBuilder& b) {
         const int x = b.input("x", TensorType::FLOAT32, {1, 4});
         const int s = b.tensor("s", TensorType::FLOAT32, {1, 4});
         ts::SoftmaxOptionsT o;
         o.beta = 0.5f;
         b.op(BuiltinOperator::SOFTMAX, {x}, {s}, o);
         relu_named(b, s, "s_ks_softmax_scaled", {1, 4});
       },
       "s_ks_softmax_scaled", "relu", "s_ks_softmax_scaled_1", "mul"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TFLiteModelBuilder b;
    c.build(b);
    Walk w(b);
    w.walk();
    EXPECT_EQ(w.node(c.taken).at("op"), Value(c.taken_op));
    EXPECT_EQ(w.node(c.helper).at("op"), Value(c.helper_op));
  }
}

// The activation split off a node moves that node to a free name too.
TEST(GeneratedNames, ExpandedActivationsPassOverTakenNames) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4});
  const int k = b.constant<float>("k", {4}, {1, 2, 3, 4});
  const int a = b.tensor("a", TensorType::FLOAT32, {1, 4});
  ts::AddOptionsT o;
  o.fused_activation_function = ts::ActivationFunctionType::RELU;
  b.op(BuiltinOperator::ADD, {x, k}, {a}, o);
  b.output(a);
  relu_named(b, x, "a_preact_ks", {1, 4});
  Imported m(b.finish());
  EXPECT_EQ(m.node("a").at("op"), Value("relu"));
  EXPECT_EQ(m.node("a").at("x"), Value("a_preact_ks_1"));
  EXPECT_EQ(m.node("a_preact_ks_1").at("op"), Value("add"));
  EXPECT_EQ(m.node("a_preact_ks").at("op"), Value("relu"));
  EXPECT_EQ(m.node("a_preact_ks").at("x"), Value("x"));
}

// Tensors are identified by index and may share a name: each gets a node of its own. The
// source name stays with the model's inputs, then its outputs, then the tensor of lowest
// index; a repeat takes the first free name_k that no tensor of the model is named.
TEST(RepeatedTensorNames, EachTensorGetsANodeOfItsOwn) {
  TFLiteModelBuilder b;
  const int t1 = b.tensor("t", TensorType::FLOAT32, {2});    // 0: computed before the input
  const int x = b.input("t", TensorType::FLOAT32, {2});      // 1: the input keeps "t"
  const int taken = b.tensor("t_1", TensorType::FLOAT32, {2});  // 2: its own name
  const int y1 = b.tensor("y", TensorType::FLOAT32, {2});
  const int y2 = b.tensor("y", TensorType::FLOAT32, {2});
  b.op(BuiltinOperator::RELU, {x}, {t1});
  b.op(BuiltinOperator::TANH, {x}, {taken});
  b.op(BuiltinOperator::ADD, {t1, taken}, {y1}, ts::AddOptionsT());
  b.op(BuiltinOperator::SUB, {t1, taken}, {y2}, ts::SubOptionsT());
  b.output(y1);
  b.output(y2);
  Imported m(b.finish());
  EXPECT_EQ(m.result.inputs, (std::vector<std::string>{"t"}));
  EXPECT_EQ(m.result.outputs, (std::vector<std::string>{"y", "y_1"}));
  EXPECT_EQ(m.node("t").at("op"), Value("external"));
  EXPECT_EQ(m.node("t_2").at("op"), Value("relu"));  // t_1 is another tensor's own name
  EXPECT_EQ(m.node("t_1").at("op"), Value("tanh"));
  EXPECT_EQ(m.node("y").at("op"), Value("add"));
  EXPECT_EQ(m.node("y_1").at("op"), Value("sub"));
  EXPECT_EQ(m.node("y_1").at("x"), Value("t_2"));
  EXPECT_EQ(m.node("y_1").at("y"), Value("t_1"));
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
