// Whole models made only of element-wise operators, imported end to end through run().
#include "kestrova_qnf/tflite_reader/importers/elementwise_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;
using Act = ts::ActivationFunctionType;

// A sorted map from node name to op makes the comparison independent of the order in which the
// clean-up leaves the nodes, and a failure prints both sides by name.
std::map<std::string, std::string> ops_of(Graph& g) {
  std::map<std::string, std::string> out;
  for (const auto& name : g.nodes()) out[name] = g.node(name).at("op").as_text();
  return out;
}

TEST(ElementwiseModelsTest, AFloatModel) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 3});
  const int w = b.constant<float>("w", {3}, {0.5f, 1.0f, 2.0f});
  const int bias = b.constant<float>("bias", {3}, {0.1f, 0.2f, 0.3f});
  const int slope = b.constant<float>("slope", {3}, {0.25f, 0.25f, 0.25f});
  const int two = b.constant<float>("two", {1}, {2.0f});
  const int three = b.constant<float>("three", {1}, {3.0f});
  const auto t = [&](const char* name) {
    return b.tensor(name, TensorType::FLOAT32, {1, 4, 4, 3});
  };
  // All tensors share the data shape except "five", which adds two constants of shape [1] and so
  // has that shape itself.
  const int scaled = t("scaled"), biased = t("biased"), gate = t("gate"), hs = t("hs"),
            leaky = t("leaky"), pre = t("pre"), five = b.tensor("five", TensorType::FLOAT32, {1}),
            divided = t("divided"), probs = t("probs");
  ts::MulOptionsT mul;
  ts::AddOptionsT add;
  add.fused_activation_function = Act::RELU;
  ts::AddOptionsT plain_add;
  ts::LeakyReluOptionsT lr;
  lr.alpha = 0.1f;
  ts::DivOptionsT div;
  ts::SoftmaxOptionsT sm;
  sm.beta = 1.0f;
  // The operators are listed so that each one reads tensors already produced above it. The walk
  // needs this order, because a tensor that no earlier operator has produced is a missing operand.
  b.op(BuiltinOperator::MUL, {x, w}, {scaled}, mul);
  b.op(BuiltinOperator::ADD, {scaled, bias}, {biased}, add);
  b.op(BuiltinOperator::LOGISTIC, {biased}, {gate});
  b.op(BuiltinOperator::HARD_SWISH, {gate}, {hs});
  b.op(BuiltinOperator::LEAKY_RELU, {hs}, {leaky}, lr);
  b.op(BuiltinOperator::PRELU, {leaky, slope}, {pre});
  b.op(BuiltinOperator::ADD, {two, three}, {five}, plain_add);
  b.op(BuiltinOperator::DIV, {pre, five}, {divided}, div);
  b.op(BuiltinOperator::SOFTMAX, {divided}, {probs}, sm);
  b.output(probs);
  Imported m(b.finish());

  // The 20 nodes are the input, five constants, eight results other than hs, and six nodes for the
  // hard swish. The clean-up drops "two" and "three", whose sum is folded, and adds
  // "biased_preact_ks": 20 - 2 + 1 = 19.
  EXPECT_THAT(m.printed, ElementsAre("Imported model has 20 nodes", "Cleaned model has 19 nodes"));
  EXPECT_EQ(m.result.inputs, std::vector<std::string>{"x"});
  EXPECT_EQ(m.result.outputs, std::vector<std::string>{"probs"});
  const std::map<std::string, std::string> expected = {
      {"x", "external"},        {"w", "constant"},
      {"bias", "constant"},     {"slope", "constant"},
      {"scaled", "mul"},        {"biased_preact_ks", "add"},
      {"biased", "relu"},       {"gate", "sigmoid"},
      {"hs_ks_3", "constant"},  {"hs_ks_plus_3", "add"},
      {"hs_ks_relu6", "relu6"}, {"hs_ks_6", "constant"},
      {"hs_ks_div6", "div"},    {"hs", "mul"},
      {"leaky", "leaky_relu"},  {"pre", "prelu"},
      {"five", "constant"},     {"divided", "div"},
      {"probs", "softmax"},
  };
  // In float the hard swish is written out as x * relu6(x + 3) / 6, which accounts for the five
  // "hs_ks" nodes; the last multiplication keeps the name "hs" so that its readers still find it.
  EXPECT_EQ(ops_of(m.graph()), expected);
  // The fused relu split off the add; the folded add is a constant 5.
  EXPECT_EQ(m.node("biased_preact_ks").at("activation"), Value("linear"));
  EXPECT_THAT(m.graph().predecessors("biased"), ElementsAre("biased_preact_ks"));
  EXPECT_THAT(m.graph().predecessors("gate"), ElementsAre("biased"));
  EXPECT_EQ(m.node("five").at("np_tensor").as_array().to_doubles(), std::vector<double>{5.0});
  EXPECT_THAT(m.graph().predecessors("divided"), ElementsAre("pre", "five"));
  // Softmax works along the last axis, which is index 3 for data of rank 4.
  EXPECT_EQ(m.node("probs").at("axes"), Value(IntList{3}));
  // Splitting and folding both rewire edges, so this checks that the nodes can still be put in an
  // order where inputs come before their readers.
  EXPECT_NO_THROW(m.graph().topological_sort());
}

TEST(ElementwiseModelsTest, AnInt8Model) {
  TFLiteModelBuilder b;
  const Quant in_q = Quant::per_tensor(0.5f, -1);
  const int x = b.input("x", TensorType::INT8, {1, 8}, in_q);
  // The weights are stored in half precision without quantisation parameters, so the DEQUANTIZE
  // that reads them only converts the type and folds to a constant.
  const int w16 = b.constant_f16("w16", {8}, std::vector<float>(8, 0.5f));
  const int xf = b.tensor("xf", TensorType::FLOAT32, {1, 8});
  const int wf = b.tensor("wf", TensorType::FLOAT32, {8});
  const int prod = b.tensor("prod", TensorType::FLOAT32, {1, 8});
  const int q = b.tensor("q", TensorType::INT8, {1, 8}, Quant::per_tensor(0.25f, 0));
  const int sum = b.tensor("sum", TensorType::INT8, {1, 8}, Quant::per_tensor(0.5f, -128));
  const int act = b.tensor("act", TensorType::INT8, {1, 8}, Quant::per_tensor(0.5f, -128));
  const int probs =
      b.tensor("probs", TensorType::INT8, {1, 8}, Quant::per_tensor(1.0f / 256, -128));
  b.op(BuiltinOperator::DEQUANTIZE, {x}, {xf});
  b.op(BuiltinOperator::DEQUANTIZE, {w16}, {wf});
  b.op(BuiltinOperator::MUL, {xf, wf}, {prod}, ts::MulOptionsT{});
  b.op(BuiltinOperator::QUANTIZE, {prod}, {q});
  ts::AddOptionsT add;
  add.fused_activation_function = Act::RELU6;
  // This sum reads x again beside q, so the input has two readers: the DEQUANTIZE at the top and
  // this operator.
  b.op(BuiltinOperator::ADD, {q, x}, {sum}, add);
  b.op(BuiltinOperator::HARD_SWISH, {sum}, {act});
  ts::SoftmaxOptionsT sm;
  sm.beta = 1.0f;
  b.op(BuiltinOperator::SOFTMAX, {act}, {probs}, sm);
  b.output(probs);
  Imported m(b.finish());

  EXPECT_THAT(messages(m.printed), ElementsAre());
  // The order matters here: "sum_preact_ks" and "sum" stand at the end, after their own reader
  // "act", because the split is made during the clean-up. "w16" is gone, as "wf" now holds its
  // values.
  EXPECT_EQ(m.graph().nodes(), (std::vector<std::string>{"x", "xf", "wf", "prod", "q", "act",
                                                         "probs", "sum_preact_ks", "sum"}));
  // The hard swish on int8 stays a single "swish" node, unlike in the float model, where it
  // becomes a chain of nodes.
  const std::map<std::string, std::string> expected = {
      {"x", "external"},        {"xf", "dequant"}, {"wf", "constant"},
      {"prod", "mul"},          {"q", "quant"},    {"sum", "relu6"},
      {"sum_preact_ks", "add"}, {"act", "swish"},  {"probs", "softmax"}};
  EXPECT_EQ(ops_of(m.graph()), expected);
  EXPECT_EQ(m.node("wf").at("np_tensor").as_array().dtype(), dtypes::float32);
  // The activation node split off the add carries the add's parameters.
  for (const char* name : {"sum", "sum_preact_ks"}) {
    EXPECT_EQ(m.node(name).at("datatype"), Value(dtypes::int8)) << name;
    // If the new node lacked these parameters, its integers could not be read back as real values.
    EXPECT_EQ(m.node(name).at("zero_point").as_array().to_ints(), std::vector<std::int64_t>{-128})
        << name;
  }
  EXPECT_EQ(m.node("q").at("quant_scale").as_array().to_doubles(), std::vector<double>{0.25});
  EXPECT_EQ(m.node("probs").at("datatype"), Value(dtypes::int8));
  // The split moves the operands' edges to the add; "sum" keeps its name, so "act" and later
  // readers need no change.
  EXPECT_THAT(m.graph().predecessors("sum_preact_ks"), ElementsAre("q", "x"));
  EXPECT_NO_THROW(m.graph().topological_sort());
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
