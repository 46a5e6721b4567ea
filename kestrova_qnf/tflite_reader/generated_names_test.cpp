// Nodes that importers and clean-up passes add beside the ones named after tensors take
// names of their own: a tensor of the model, imported before or after, never merges into
// such a node, nor the other way round.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/tflite_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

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

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
