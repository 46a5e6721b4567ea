// One-operand element-wise importers: FLOOR, L2_NORMALIZATION, LOGISTIC, RELU, RELU6, TANH,
// EXP, NEG, SIN, SQRT, ABS, COS, ELU and CAST.
#include <cmath>
#include <map>

#include "kestrova_qnf/tflite_reader/importers/elementwise_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Member {
  BuiltinOperator code;
  std::string builtin;
  std::string op;
};

const std::vector<Member> kMembers = {
    {BuiltinOperator::FLOOR, "FLOOR", "floor"},
    {BuiltinOperator::L2_NORMALIZATION, "L2_NORMALIZATION", "l2_normalization"},
    {BuiltinOperator::LOGISTIC, "LOGISTIC", "sigmoid"},
    {BuiltinOperator::RELU, "RELU", "relu"},
    {BuiltinOperator::RELU6, "RELU6", "relu6"},
    {BuiltinOperator::TANH, "TANH", "tanh"},
    {BuiltinOperator::EXP, "EXP", "exp"},
    {BuiltinOperator::NEG, "NEG", "neg"},
    {BuiltinOperator::SIN, "SIN", "sin"},
    {BuiltinOperator::SQRT, "SQRT", "sqrt"},
    {BuiltinOperator::ABS, "ABS", "abs"},
    {BuiltinOperator::COS, "COS", "cos"},
    {BuiltinOperator::ELU, "ELU", "elu"},
    {BuiltinOperator::CAST, "CAST", "cast"},
};

// y = member(operand) with an int8 output quantised per tensor, stored shape [9].
ModelBytes one_operator(BuiltinOperator code,
                        const std::function<int(TFLiteModelBuilder&)>& operand,
                        TensorType out_type = TensorType::INT8,
                        std::optional<Quant> out_quant = Quant::per_tensor(0.25f, -1)) {
  TFLiteModelBuilder b;
  const int x = operand(b);
  const int y = b.tensor("y", out_type, {9}, out_quant);
  b.op(code, {x}, {y});
  b.output(y);
  return b.finish();
}

int quantised_input(TFLiteModelBuilder& b) {
  return b.input("x", TensorType::INT8, {1, 4}, Quant::per_tensor(0.5f, 3));
}

TEST(ElementwiseUnaryTest, EveryMemberMakesOneNodeFromItsOperand) {
  for (const Member& m : kMembers) {
    SCOPED_TRACE(m.builtin);
    Walked w(one_operator(m.code, quantised_input));
    w.rethrow();
    EXPECT_THAT(w.printed, IsEmpty());
    const Record& y = w.node("y");
    // CAST converts to the target type and takes no quantisation parameters.
    const std::vector<std::string> keys =
        m.op == "cast"
            ? std::vector<std::string>{"op", "x", "datatype", "output_shape"}
            : std::vector<std::string>{"op",          "x",          "datatype",  "output_shape",
                                       "quant_scale", "zero_point", "quant_axis"};
    EXPECT_EQ(y.keys(), keys);
    EXPECT_EQ(y.at("op"), Value(m.op));
    EXPECT_EQ(y.at("x"), Value("x"));
    EXPECT_EQ(y.at("datatype"), Value(dtypes::int8));
    // The operand's shape, not the output tensor's stored [9].
    EXPECT_EQ(y.at("output_shape"), Value(IntList{1, 4}));
    if (m.op != "cast") {
      EXPECT_EQ(y.at("quant_scale").as_array().to_doubles(), std::vector<double>{0.25});
      EXPECT_EQ(y.at("zero_point").as_array().to_ints(), std::vector<std::int64_t>{-1});
      EXPECT_EQ(y.at("quant_axis"), Value(0));
    }
    EXPECT_EQ(w.node("x").at("zero_point").as_array().to_ints(), std::vector<std::int64_t>{3});
    EXPECT_THAT(w.in("y"), ElementsAre("x"));
    EXPECT_EQ(w.reader->tensor_map.at(1), "y");
  }
}

// Every member computes a constant operand: worked values for [-1.5, 0.5, 2.0] (L2_NORMALIZATION
// divides by sqrt(6.5), SQRT of -1.5 is not a number).
TEST(ElementwiseUnaryTest, ConstantOperandsAreEvaluated) {
  const std::map<std::string, std::vector<double>> evaluated = {
      {"FLOOR", {-2.0, 0.0, 2.0}},
      {"L2_NORMALIZATION", {-0.588348, 0.196116, 0.784465}},
      {"LOGISTIC", {0.182426, 0.622459, 0.880797}},
      {"RELU", {0.0, 0.5, 2.0}},
      {"RELU6", {0.0, 0.5, 2.0}},
      {"TANH", {-0.905148, 0.462117, 0.964028}},
      {"EXP", {0.223130, 1.648721, 7.389056}},
      {"NEG", {1.5, -0.5, -2.0}},
      {"SIN", {-0.997495, 0.479426, 0.909297}},
      {"SQRT", {NAN, 0.707107, 1.414214}},
      {"ABS", {1.5, 0.5, 2.0}},
      {"COS", {0.070737, 0.877583, -0.416147}},
      {"ELU", {-0.776870, 0.5, 2.0}},
      {"CAST", {-1.5, 0.5, 2.0}},
  };
  for (const Member& m : kMembers) {
    SCOPED_TRACE(m.builtin);
    Walked w(one_operator(
        m.code,
        [](TFLiteModelBuilder& b) {
          return b.constant<float>("c", {3}, {-1.5f, 0.5f, 2.0f});
        },
        TensorType::FLOAT32, std::nullopt));
    w.rethrow();
    // The node, its edge and its map entry stand.
    EXPECT_EQ(w.node("y").at("op"), Value(m.op));
    EXPECT_THAT(w.in("y"), ElementsAre("c"));
    EXPECT_EQ(w.reader->tensor_map.at(1), "y");
    EXPECT_THAT(w.printed, IsEmpty());
    EXPECT_EQ(w.keys("y").back(), "np_tensor");
    const std::vector<double> got = doubles(w.value("y"), dtypes::float32), want = evaluated.at(m.builtin);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(std::isnan(want[i]) ? std::isnan(got[i]) : std::abs(got[i] - want[i]) < 5e-5) << i << ": " << got[i];
    }
  }
}

TEST(ElementwiseUnaryTest, LogisticSaturatesAndKeepsTheFloatType) {
  TFLiteModelBuilder b;
  const int c = b.constant<float>("c", {3}, {0.0f, -1000.0f, 1000.0f});
  const int h = b.constant_f16("h", {2}, {0.0f, -20.0f});
  const int s = b.tensor("s", TensorType::FLOAT32, {3});
  const int sh = b.tensor("sh", TensorType::FLOAT16, {2});
  b.op(BuiltinOperator::LOGISTIC, {c}, {s});
  b.op(BuiltinOperator::LOGISTIC, {h}, {sh});
  b.output(s);
  b.output(sh);
  Walked w(b.finish());
  w.rethrow();
  EXPECT_EQ(doubles(w.value("s"), dtypes::float32), (std::vector<double>{0.5, 0.0, 1.0}));
  // e^20 overflows float16: the quotient is 0, as 1 / (1 + inf).
  EXPECT_EQ(doubles(w.value("sh"), dtypes::float16), (std::vector<double>{0.5, 0.0}));
}

TEST(ElementwiseUnaryTest, EvaluationsChainAndBecomeConstants) {
  TFLiteModelBuilder b;
  const int c = b.constant<float>("c", {2}, {0.0f, 1.0f});
  const int s = b.tensor("s", TensorType::FLOAT32, {2});
  const int e = b.tensor("e", TensorType::FLOAT32, {2});
  const int r = b.tensor("r", TensorType::FLOAT32, {2});
  b.op(BuiltinOperator::LOGISTIC, {c}, {s});
  b.op(BuiltinOperator::EXP, {s}, {e});
  b.op(BuiltinOperator::RELU, {e}, {r});
  b.output(r);
  Imported m(b.finish());
  EXPECT_THAT(messages(m.printed), IsEmpty());
  // relu(exp(sigmoid(v))) is stored; what it is computed from goes.
  EXPECT_EQ(m.graph().nodes(), (std::vector<std::string>{"r"}));
  EXPECT_EQ(m.node("r").keys(),
            (std::vector<std::string>{"op", "datatype", "output_shape", "np_tensor"}));
  EXPECT_EQ(m.node("r").at("op"), Value("constant"));
  EXPECT_THAT(m.node("r").at("np_tensor").as_array().to_doubles(),
              Near4(std::vector<double>{std::exp(0.5), std::exp(0.731059)}));
}

TEST(ElementwiseUnaryTest, IntegerConstants) {
  const auto int8_constant = [](std::optional<Quant> q) {
    return [q](TFLiteModelBuilder& b) {
      return b.constant<std::int8_t>("c", {3}, {-128, -3, 4}, q);
    };
  };
  {
    // Plain integers: the stored values themselves, in their own type.
    Walked w(one_operator(BuiltinOperator::ABS, int8_constant(std::nullopt), TensorType::INT8,
                          std::nullopt));
    w.rethrow();
    EXPECT_EQ(doubles(w.value("y"), dtypes::int8), (std::vector<double>{-128, 3, 4}));
  }
  {
    // A fractional result is stored in the output tensor's type.
    Walked w(one_operator(
        BuiltinOperator::EXP,
        [](TFLiteModelBuilder& b) {
          return b.constant<std::int32_t>("c", {2}, {0, 1});
        },
        TensorType::FLOAT32, std::nullopt));
    w.rethrow();
    EXPECT_THAT(doubles(w.value("y"), dtypes::float32), Near4(std::vector<double>{1.0, M_E}));
  }
  // Quantised integers stand for other values: -69, -6.5 and -3 on (0.5, 10), computed on and
  // stored on the output's grid (0.25, -1), clamped to int8.
  for (const auto& [code, stored] : std::vector<std::pair<BuiltinOperator, std::vector<double>>>{
           {BuiltinOperator::ABS, {127, 25, 11}},
           {BuiltinOperator::FLOOR, {-128, -29, -13}},
           {BuiltinOperator::EXP, {-1, -1, -1}},
           {BuiltinOperator::TANH, {-5, -5, -5}},
           {BuiltinOperator::LOGISTIC, {-1, -1, -1}},
       }) {
    SCOPED_TRACE(ts::EnumNameBuiltinOperator(code));
    Walked w(one_operator(code, int8_constant(Quant::per_tensor(0.5f, 10))));
    w.rethrow();
    EXPECT_THAT(w.printed, IsEmpty());
    EXPECT_EQ(doubles(w.value("y"), dtypes::int8), stored);
    EXPECT_EQ(w.node("y").at("quant_scale").as_array().to_doubles(), std::vector<double>{0.25});
  }
  {
    // An int8 result without a grid holds no real values: reported, not evaluated.
    Walked w(one_operator(BuiltinOperator::ABS, int8_constant(Quant::per_tensor(0.5f, 10)), TensorType::INT8,
                          std::nullopt));
    w.rethrow();
    EXPECT_THAT(w.printed, ElementsAre(not_implemented("ABS", 0, "y")));
    EXPECT_FALSE(w.node("y").contains("np_tensor"));
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
