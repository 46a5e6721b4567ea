// Two-operand element-wise importers: ADD, SUB, MUL, DIV and PRELU.
#include <cmath>
#include <limits>

#include "kestrova_qnf/tflite_reader/importers/elementwise_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Act = ts::ActivationFunctionType;

// Expected quotient for 1 / 0 in the folding table. It needs a comparison by equality, because
// infinity minus infinity is NaN and a tolerance on the difference says nothing.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The operator's own options table with a fused activation code.
ts::BuiltinOptionsUnion arith_options(BuiltinOperator code, Act act) {
  ts::BuiltinOptionsUnion u;
  // Taking the table by value lets one generic lambda stamp the activation on four unrelated
  // option types and then move the table into the union, whose type tag follows from the type
  // passed to Set.
  const auto set = [&](auto options) {
    options.fused_activation_function = act;
    u.Set(std::move(options));
  };
  switch (code) {
    case BuiltinOperator::ADD:
      set(ts::AddOptionsT{});
      break;
    case BuiltinOperator::SUB:
      set(ts::SubOptionsT{});
      break;
    case BuiltinOperator::MUL:
      set(ts::MulOptionsT{});
      break;
    // DIV shares this branch with whatever code has no case above, so a new member of kMembers
    // needs a case of its own. Otherwise it would carry a DivOptionsT, and a table of another
    // operator's type is refused by the importer.
    default:
      set(ts::DivOptionsT{});
      break;
  }
  return u;
}

int arith(TFLiteModelBuilder& b, BuiltinOperator code, int x, int y, int out, Act act = Act::NONE) {
  testsupport::OperatorSpec spec;
  // The operator refers to its code by an index into the model's table of operator codes, so the
  // builder has to supply that index first; the enum value itself would point at the wrong entry.
  spec.opcode_index = static_cast<std::uint32_t>(b.opcode(code));
  // The order counts: the first tensor becomes the node's "x" and the second its "y", which
  // decides the result of SUB and DIV.
  spec.inputs = {x, y};
  spec.outputs = {out};
  spec.options = arith_options(code, act);
  return b.op(std::move(spec));
}

struct Member {
  BuiltinOperator code;
  std::string op;
};
// The text is the value expected under the node's "op" key, and it also labels the traces. Tests
// that loop over this list cover a new member as soon as it is added here.
const std::vector<Member> kMembers = {{BuiltinOperator::ADD, "add"},
                                      {BuiltinOperator::SUB, "sub"},
                                      {BuiltinOperator::MUL, "mul"},
                                      {BuiltinOperator::DIV, "div"}};

TEST(ElementwiseBinaryTest, EveryMemberMakesOneNodeFromBothOperands) {
  for (const Member& m : kMembers) {
    // Running with the constant on either side shows that the importer keeps the operands in model
    // order and does not move the constant to the second place, which would turn k - x into x - k.
    for (const bool bias_first : {false, true}) {
      SCOPED_TRACE(m.op + (bias_first ? " bias first" : ""));
      TFLiteModelBuilder b;
      const int x = b.input("x", TensorType::INT8, {1, 8, 8, 16}, Quant::per_tensor(0.5f, 3));
      const int k = b.constant<std::int8_t>("k", {16}, std::vector<std::int8_t>(16, 2),
                                            Quant::per_tensor(0.125f, 0));
      // The declared shape {4} deliberately disagrees with the operands. The node is expected to
      // have {1, 8, 8, 16}, the broadcast of x with the 16 values of k, so the shape cannot have
      // come from this tensor.
      const int y = b.tensor("y", TensorType::INT8, {4}, Quant::per_tensor(0.25f, -1));
      arith(b, m.code, bias_first ? k : x, bias_first ? x : k, y, Act::RELU);
      b.output(y);
      Walked w(b.finish());
      // Walked holds back an import error so that the graph can still be inspected afterwards.
      // Raising it here first makes a failed import show its own message instead of a missing node
      // further down.
      w.rethrow();
      EXPECT_THAT(w.printed, IsEmpty());
      const Record& n = w.node("y");
      // The list is compared in order, so the sequence in which the keys are set matters too.
      // There is no "np_tensor", since one constant operand is not enough to fold.
      EXPECT_EQ(n.keys(),
                (std::vector<std::string>{"op", "x", "y", "activation", "datatype", "output_shape",
                                          "quant_scale", "zero_point", "quant_axis"}));
      EXPECT_EQ(n.at("op"), Value(m.op));
      EXPECT_EQ(n.at("x"), Value(bias_first ? "k" : "x"));
      EXPECT_EQ(n.at("y"), Value(bias_first ? "x" : "k"));
      EXPECT_EQ(n.at("activation"), Value("relu"));
      EXPECT_EQ(n.at("datatype"), Value(dtypes::int8));
      EXPECT_EQ(n.at("output_shape"), Value(IntList{1, 8, 8, 16}));
      EXPECT_EQ(n.at("zero_point").as_array().to_ints(), std::vector<std::int64_t>{-1});
      EXPECT_THAT(w.in("y"), ElementsAre(bias_first ? "k" : "x", bias_first ? "x" : "k"));
      // Tensors are numbered in the order they were created: x is 0, k is 1 and y is 2. Later
      // operators find the node that produced a tensor through this map.
      EXPECT_EQ(w.reader->tensor_map.at(2), "y");
    }
  }
}

// Codes without a QNF form are refused: fused_activation_test.cpp.
TEST(ElementwiseBinaryTest, FusedActivationCodes) {
  const struct {
    Act code;
    std::string activation;
    std::vector<std::string> printed;
  } cases[] = {
      {Act::NONE, "linear", {}},
      {Act::RELU, "relu", {}},
      {Act::RELU6, "relu6", {}},
      {Act::TANH, "tanh", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activation);
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {2});
    const int y = b.tensor("y", TensorType::FLOAT32, {2});
    arith(b, BuiltinOperator::ADD, x, x, y, c.code);
    b.output(y);
    Walked w(b.finish());
    w.rethrow();
    EXPECT_EQ(w.printed, c.printed);
    // The walk leaves the activation on the node as text. Splitting it off into a node of its own
    // happens later, in the clean-up.
    EXPECT_EQ(w.node("y").at("activation"), Value(c.activation));
    // One tensor read twice: x and y name one node, with a single edge.
    EXPECT_EQ(w.node("y").at("y"), Value("x"));
    EXPECT_THAT(w.in("y"), ElementsAre("x"));
  }
}

// An options table of another operator's type is refused before anything is added. (Without
// a table the defaults apply: tools/tflite_numeric_test.cpp.)
TEST(ElementwiseBinaryTest, OperatorsWithATableOfAnotherTypeAddNothing) {
  for (const Member& m : kMembers) {
    SCOPED_TRACE(m.op);
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {2});
    const int y = b.tensor("y", TensorType::FLOAT32, {2});
    // The operator is built directly here because arith() would attach the table that matches the
    // code.
    b.op(m.code, {x, x}, {y}, ts::SoftmaxOptionsT());
    b.output(y);
    Walked w(b.finish());
    EXPECT_THROW(w.rethrow(), AttributeError);
    // The refusal has to come before the output node is added, so a failed operator leaves no
    // half-built node behind.
    EXPECT_TRUE(w.walk_added_nothing());
  }
}

// Two float32 constants of shape [n] folded by one operator.
struct FoldCase {
  std::string name;
  BuiltinOperator code;
  Act act;
  // Both operands have the same length, because the loop below takes the shape of both constants
  // and of the result from x.
  std::vector<float> x, y;
  std::vector<double> expected;
};

TEST(ElementwiseBinaryTest, TwoConstantsAreEvaluatedWithTheFusedActivation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Worked values: -3 + 1 = -2 becomes 0 under relu; 2 * -4 = -8 is cut to 0 and 4 * 2 = 8 to 6
  // under relu6, while 1 * 2 = 2 passes unchanged. Float division by zero is no error: 1 / 0 gives
  // infinity and 0 / 0 gives NaN.
  const FoldCase cases[] = {
      {"add", BuiltinOperator::ADD, Act::NONE, {-3, 1}, {1, 1}, {-2, 2}},
      {"add relu", BuiltinOperator::ADD, Act::RELU, {-3, 1}, {1, 1}, {0, 2}},
      {"sub x - y", BuiltinOperator::SUB, Act::NONE, {5, 1}, {2, 3}, {3, -2}},
      {"mul relu6", BuiltinOperator::MUL, Act::RELU6, {2, -4}, {2, 2}, {4, 0}},
      {"mul relu6 top", BuiltinOperator::MUL, Act::RELU6, {4, 1}, {2, 2}, {6, 2}},
      {"add tanh", BuiltinOperator::ADD, Act::TANH, {0, 1}, {0, 0}, {0, std::tanh(1.0)}},
      {"div", BuiltinOperator::DIV, Act::NONE, {1, 1, 0}, {4, 0, 0}, {0.25, kInf, nan}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFLiteModelBuilder b;
    const auto n = static_cast<std::int32_t>(c.x.size());
    const int x = b.constant<float>("a", {n}, c.x);
    const int y = b.constant<float>("b", {n}, c.y);
    const int out = b.tensor("y", TensorType::FLOAT32, {n});
    arith(b, c.code, x, y, out, c.act);
    b.output(out);
    Walked w(b.finish());
    w.rethrow();
    EXPECT_THAT(w.printed, IsEmpty());
    const std::vector<double> got = doubles(w.value("y"), dtypes::float32);
    // A fatal check, because the loop below indexes the expected values by positions in the
    // result.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // NaN compares unequal to itself, so it has to be picked out before an equality or tolerance
      // check could see it.
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else if (std::isinf(c.expected[i])) {
        EXPECT_EQ(got[i], c.expected[i]) << i;
      } else {
        EXPECT_NEAR(got[i], c.expected[i], 1e-6) << i;
      }
    }
    // The node keeps its keys and edges until the clean-up.
    EXPECT_EQ(w.keys("y").back(), "np_tensor");
    EXPECT_THAT(w.in("y"), ElementsAre("a", "b"));
  }
}

TEST(ElementwiseBinaryTest, ConstantsBroadcastAndChain) {
  TFLiteModelBuilder b;
  const int a = b.constant<float>("a", {1, 1, 1, 2}, {1, 2});
  // The two shapes stretch each other: {1, 1, 1, 2} with {1, 2, 1, 1} gives {1, 2, 1, 2}, a shape
  // neither operand has.
  const int c = b.constant<float>("c", {1, 2, 1, 1}, {10, 20});
  const int k = b.constant<float>("k", {1}, {2});
  const int sum = b.tensor("sum", TensorType::FLOAT32, {1, 2, 1, 2});
  const int prod = b.tensor("prod", TensorType::FLOAT32, {1, 2, 1, 2});
  arith(b, BuiltinOperator::ADD, a, c, sum, Act::RELU);
  // This operator can fold only if the sum before it already carries a payload, so it checks that
  // a computed value serves as a constant operand in turn.
  arith(b, BuiltinOperator::MUL, sum, k, prod);
  b.output(prod);
  // Imported runs the whole import with its clean-up, whereas Walked stops before it. That is why
  // the folded node is now a "constant" and its operands are gone.
  Imported m(b.finish());
  EXPECT_THAT(messages(m.printed), IsEmpty());
  EXPECT_EQ(m.graph().nodes(), std::vector<std::string>{"prod"});
  const Record& p = m.node("prod");
  EXPECT_EQ(p.at("op"), Value("constant"));
  EXPECT_EQ(p.at("output_shape"), Value(IntList{1, 2, 1, 2}));
  const NdArray& v = p.at("np_tensor").as_array();
  EXPECT_EQ(v.shape(), (Shape{1, 2, 1, 2}));
  // The sum is 11, 12, 21, 22, which relu leaves alone, and doubling gives these values. Adding a
  // and c along the wrong axes would change their order.
  EXPECT_EQ(doubles(v, dtypes::float32), (std::vector<double>{22, 24, 42, 44}));
}

// A constant stored as a scalar (shape []) beside an operand of rank 0 (a mean over every
// axis) is read as a scalar: the sum keeps the rank 0 of the model. Beside an operand of one
// element the constant and the sum stay [1].
TEST(ElementwiseBinaryTest, AScalarConstantBesideRankZeroKeepsRankZero) {
  for (const bool rank0 : {true, false}) {
    SCOPED_TRACE(rank0 ? "beside rank 0" : "beside [1]");
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {2, 3});
    // Reducing axes 0 and 1 of {2, 3} leaves rank 0. In the other round only axis 1 is reduced,
    // which leaves {2}; the sum is then {2} as well, and the constant keeps the shape [1].
    const int axes = b.constant<std::int32_t>("axes", {rank0 ? 2 : 1}, rank0 ? std::vector<std::int32_t>{0, 1}
                                                                              : std::vector<std::int32_t>{1});
    const int mean = b.tensor("mean", TensorType::FLOAT32, rank0 ? std::vector<std::int32_t>{} : std::vector<std::int32_t>{2});
    ts::ReducerOptionsT o;
    // With kept dimensions the mean over both axes would have the shape {1, 1}, and there would be
    // no operand of rank 0.
    o.keep_dims = false;
    b.op(BuiltinOperator::MEAN, {x, axes}, {mean}, o);
    const int k = b.constant<float>("k", {}, {2});
    // The shape is written again as an explicit empty vector, so that the tensor is a scalar in
    // the model whatever the builder stored for an empty shape.
    b.tensors()[static_cast<std::size_t>(k)].shape = std::vector<std::int32_t>{};
    const int sum = b.tensor("sum", TensorType::FLOAT32, rank0 ? std::vector<std::int32_t>{} : std::vector<std::int32_t>{2});
    arith(b, BuiltinOperator::ADD, k, mean, sum);
    b.output(sum);
    Imported m(b.finish());
    const Record& s = m.node("sum");
    EXPECT_EQ(s.at("output_shape"), Value(rank0 ? IntList{} : IntList{2}));
    // The constant is reached through the sum's own "x" entry and not by the name "k", since an
    // operand of rank 0 may be read through a copy with another name.
    const Record& c = m.node(s.at("x").as_text());
    EXPECT_EQ(c.at("output_shape"), Value(rank0 ? IntList{} : IntList{1}));
    EXPECT_EQ(doubles(c.at("np_tensor").as_array(), dtypes::float32), std::vector<double>{2});
  }
}

TEST(ElementwiseBinaryTest, IntegerDivisionKeepsTheIntegerType) {
  const auto model = [](std::vector<std::int32_t> divisor) {
    TFLiteModelBuilder b;
    const int x = b.constant<std::int32_t>("a", {4}, {7, -7, 6, 0});
    const int y = b.constant<std::int32_t>("b", {4}, divisor);
    const int out = b.tensor("y", TensorType::INT32, {4});
    arith(b, BuiltinOperator::DIV, x, y, out);
    b.output(out);
    return b.finish();
  };
  // The negative quotients tell truncation from flooring: -7 / 2 is -3.5 and gives -3, not -4, and
  // 6 / -4 is -1.5 and gives -1, not -2.
  Walked w(model({2, 2, -4, 5}));
  w.rethrow();
  // Truncated toward zero, stored as int32 like the node's datatype.
  EXPECT_EQ(doubles(w.value("y"), dtypes::int32), (std::vector<double>{3, -3, -1, 0}));

  // The second pair is -7 / 0. Unlike float32, int32 has no infinity to store, so the evaluation
  // has to stop with an error.
  Walked zero(model({2, 0, 1, 1}));
  try {
    zero.rethrow();
    // Without this line the test would pass silently if nothing were thrown.
    ADD_FAILURE() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Integer division by zero in the constant DIV 'y'");
  }
  // The node stood before the evaluation failed.
  EXPECT_EQ(zero.node("y").at("op"), Value("div"));
  // A failed evaluation leaves no partly filled payload, so the node cannot be mistaken for a
  // folded constant.
  EXPECT_FALSE(zero.node("y").contains("np_tensor"));
}

TEST(ElementwiseBinaryTest, ConstantsThatDoNotBroadcastEndInAValueError) {
  TFLiteModelBuilder b;
  // Lengths 2 and 3 differ and neither is 1, so there is no common shape.
  const int x = b.constant<float>("a", {2}, {1, 2});
  const int y = b.constant<float>("b", {3}, {1, 2, 3});
  const int out = b.tensor("y", TensorType::FLOAT32, {3});
  arith(b, BuiltinOperator::ADD, x, y, out);
  b.output(out);
  Walked w(b.finish());
  EXPECT_THROW(w.rethrow(), ValueError);
  EXPECT_EQ(w.node("y").at("output_shape"), Value(IntList{3}));
  // The node and its entry in the tensor map were made before the values were combined, so both
  // outlive the error.
  EXPECT_EQ(w.reader->tensor_map.at(out), "y");
}

// Quantised constants are combined on the real values they stand for, and the sum is stored
// on the output's grid (37.5 rounded away from zero); a result of integers without a grid has
// no real values to hold, so the layer adds them.
TEST(ElementwiseBinaryTest, QuantisedConstantsAreCombinedOnTheirRealValues) {
  // On the grid: 100 * 0.5 + 100 * 0.25 = 75, and 100 * 0.5 - 50 * 0.25 = 37.5, which becomes 38
  // at scale 1 and zero point 0. Adding the stored integers would give 200 and 50 instead.
  for (const bool grid : {true, false}) {
    SCOPED_TRACE(grid ? "a result on a grid" : "a result without one");
    TFLiteModelBuilder b;
    const int x = b.constant<std::int8_t>("a", {2}, {100, 100}, Quant::per_tensor(0.5f, 0));
    const int y = b.constant<std::int8_t>("b", {2}, {100, -50}, Quant::per_tensor(0.25f, 0));
    const int out = b.tensor("y", TensorType::INT8, {2},
                             grid ? std::optional(Quant::per_tensor(1.0f, 0)) : std::nullopt);
    arith(b, BuiltinOperator::ADD, x, y, out);
    b.output(out);
    Imported m(b.finish());
    const Record& n = m.node("y");
    if (grid) {
      EXPECT_THAT(messages(m.printed), IsEmpty());
      EXPECT_EQ(n.at("op"), Value("constant"));
      EXPECT_EQ(doubles(n.at("np_tensor").as_array(), dtypes::int8), (std::vector<double>{75, 38}));
      continue;
    }
    // Leaving the sum to the layer is reported by a message, not an error. The import succeeds,
    // and the node keeps its "add" and both edges because its operands are still needed.
    EXPECT_THAT(messages(m.printed), ElementsAre(not_implemented("ADD", 0, "y")));
    EXPECT_EQ(n.at("op"), Value("add"));
    EXPECT_FALSE(n.contains("np_tensor"));
    EXPECT_THAT(m.graph().predecessors("y"), ElementsAre("a", "b"));
  }
}

// ---- PRELU ----

TEST(ElementwisePreluTest, DataUnderXAndSlopeUnderScales) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::INT8, {1, 2, 2, 3}, Quant::per_tensor(0.5f, 3));
  const int s = b.constant<std::int8_t>("s", {1, 1, 1, 3}, {1, 2, 3}, Quant::per_tensor(0.1f, 0));
  // As above, the declared shape {7} is wrong on purpose, and the expected {1, 2, 2, 3} comes from
  // the operands.
  const int y = b.tensor("y", TensorType::INT8, {7}, scales_only({0.25f}));
  const int y2 = b.tensor("y2", TensorType::INT8, {7}, Quant::per_tensor(0.25f, -1));
  // PRELU is built without an options table, and its node has no "activation" key, unlike those of
  // the four arithmetic operators.
  b.op(BuiltinOperator::PRELU, {x, s}, {y});
  b.op(BuiltinOperator::PRELU, {y, s}, {y2});
  b.output(y2);
  Walked w(b.finish());
  w.rethrow();
  EXPECT_THAT(w.printed, IsEmpty());  // a constant slope is the usual case
  // A scale vector without zero points: no quantisation key.
  EXPECT_EQ(w.keys("y"),
            (std::vector<std::string>{"op", "x", "scales", "datatype", "output_shape"}));
  EXPECT_EQ(w.node("y").at("scales"), Value("s"));
  EXPECT_EQ(w.node("y").at("output_shape"), Value(IntList{1, 2, 2, 3}));
  EXPECT_THAT(w.in("y"), ElementsAre("x", "s"));
  EXPECT_EQ(w.node("y2").at("x"), Value("y"));
  EXPECT_EQ(w.node("y2").at("scales"), Value("s"));
  EXPECT_EQ(w.node("y2").at("zero_point").as_array().to_ints(), std::vector<std::int64_t>{-1});
  // Both operators read the one slope node; it is not copied for the second reader.
  EXPECT_THAT(w.reader->nxgraph.successors("s"), ElementsAre("y", "y2"));
}

// The result has the broadcast shape of x and the slopes, which may be wider than x; two
// operands of rank 0 give rank 0, the scalar slope (held as [1]) read through a copy of rank 0.
TEST(ElementwisePreluTest, TheResultHasTheBroadcastShape) {
  struct Case {
    std::vector<std::int32_t> x, slopes;
    IntList result;
    std::string scales;  // the node the prelu reads as its slopes
  };
  // Shapes are aligned from the right: {2, 1, 4} with {3, 1} pairs 4 with 1 and 1 with 3, and
  // keeps the leading 2, giving {2, 3, 4}. A scalar slope beside {3} is read directly; the copy
  // appears in the last case, where both ranks are 0.
  for (const Case& c : std::vector<Case>{
           {{1, 3}, {2, 3}, {2, 3}, "s"},
           {{2, 1, 4}, {3, 1}, {2, 3, 4}, "s"},
           {{}, {3}, {3}, "s"},
           {{2, 3}, {3}, {2, 3}, "s"},
           {{3}, {}, {3}, "s"},
           {{}, {}, {}, "y_ks_s_rank0"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.x) + " " + ::testing::PrintToString(c.slopes));
    // Starting from 1 gives an empty shape one element, which is what a scalar holds.
    std::size_t n = 1;
    for (const auto d : c.slopes) n *= static_cast<std::size_t>(d);
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, c.x);
    const int s = b.constant<float>("s", c.slopes, std::vector<float>(n, 0.5f));
    const int y = b.tensor("y", TensorType::FLOAT32,
                           std::vector<std::int32_t>(c.result.begin(), c.result.end()));
    b.op(BuiltinOperator::PRELU, {x, s}, {y});
    b.output(y);
    Walked w(b.finish());
    w.rethrow();
    EXPECT_EQ(w.node("y").at("output_shape"), Value(c.result));
    EXPECT_EQ(w.node("y").at("scales"), Value(c.scales));
    EXPECT_THAT(w.in("y"), ElementsAre("x", c.scales));
  }
}

// Constant data and slopes are computed: x where x >= 0, else x times the slope.
TEST(ElementwisePreluTest, AConstantDataInputIsComputed) {
  TFLiteModelBuilder b;
  const int c = b.constant<float>("c", {2}, {-1, 1});
  const int s = b.constant<float>("s", {2}, {0.5f, 0.5f});
  const int y = b.tensor("y", TensorType::FLOAT32, {2});
  b.op(BuiltinOperator::PRELU, {c, s}, {y});
  b.output(y);
  Imported m(b.finish());
  EXPECT_THAT(messages(m.printed), IsEmpty());
  EXPECT_EQ(m.node("y").at("op"), Value("constant"));
  // -1 is negative and becomes -1 * 0.5 = -0.5, while 1 passes through untouched by its slope.
  EXPECT_EQ(doubles(m.node("y").at("np_tensor").as_array(), dtypes::float32), (std::vector<double>{-0.5, 1}));
}

TEST(ElementwisePreluTest, MissingSlopesEndInErrors) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {2});
  const int t = b.tensor("t", TensorType::FLOAT32, {2});  // produced by no operator
  const int y = b.tensor("y", TensorType::FLOAT32, {2});
  b.op(BuiltinOperator::PRELU, {x, t}, {y});
  b.output(y);
  Walked w(b.finish());
  expect_missing_operand([&] { w.rethrow(); }, t);
  EXPECT_TRUE(w.walk_added_nothing());

  // A slope entry that names no node: refused before an edge could invent one.
  const ts::Operator& prelu = *w.reader->tflite_graph->operators()->Get(0);
  // With this entry the tensor lookup succeeds, and the failure moves on to the next step, finding
  // the node in the graph.
  w.reader->tensor_map[t] = "ghost";
  expect_key_error([&] { tflite_reader::importer_table().at("PRELU")(*w.reader, prelu); }, "ghost");
  EXPECT_FALSE(w.reader->nxgraph.has_node("ghost"));
  // The output node must not appear either, which shows that the operands are checked before
  // anything is added.
  EXPECT_FALSE(w.reader->nxgraph.has_node("y"));

  // One input only.
  TFLiteModelBuilder one;
  const int x1 = one.input("x", TensorType::FLOAT32, {2});
  const int y1 = one.tensor("y", TensorType::FLOAT32, {2});
  one.op(BuiltinOperator::PRELU, {x1}, {y1});
  one.output(y1);
  Walked w1(one.finish());
  // Here the list of inputs is too short to have a second entry, which is a different error from
  // an entry that names a tensor nobody produced.
  EXPECT_THROW(w1.rethrow(), IndexError);
  EXPECT_TRUE(w1.walk_added_nothing());
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
