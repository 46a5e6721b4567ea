// SOFTMAX, LEAKY_RELU and HARD_SWISH importers.
#include <cmath>

#include "kestrova_qnf/tflite_reader/importers/elementwise_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- SOFTMAX ----

ModelBytes softmax_model(const std::function<int(TFLiteModelBuilder&)>& operand,
                         std::optional<float> beta, TensorType out_type = TensorType::FLOAT32,
                         std::optional<Quant> out_quant = std::nullopt) {
  // Every operand callback adds its tensor before the output and the operator, which refer to it
  // by index.
  TFLiteModelBuilder b;
  const int x = operand(b);
  // The declared shape {9} matches no operand used here on purpose: the importer takes
  // output_shape from the operand's record, so a node that showed [9] would have read the wrong
  // source.
  const int y = b.tensor("y", out_type, {9}, out_quant);
  if (beta) {
    ts::SoftmaxOptionsT options;
    options.beta = *beta;
    b.op(BuiltinOperator::SOFTMAX, {x}, {y}, options);
  } else {
    b.op(BuiltinOperator::SOFTMAX, {x}, {y});
  }
  b.output(y);
  return b.finish();
}

// With beta 1 an int8 softmax is accepted, since the refusal needs both a beta other than 1 and a
// non-float output type. The operand is a model input, so nothing is computed and the node has no
// np_tensor.
TEST(ElementwiseSoftmaxTest, TheNodeNormalisesTheLastAxis) {
  const struct {
    std::vector<std::int32_t> shape;
    // The importer names the axis by its non-negative index, rank minus one: {1, 7, 7, 32} gives 3
    // and {10} gives 0.
    std::int64_t axis;
  } cases[] = {{{1, 10}, 1}, {{1, 1, 10}, 2}, {{1, 7, 7, 32}, 3}, {{10}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape.size());
    Walked w(softmax_model(
        [&](TFLiteModelBuilder& b) { return b.input("x", TensorType::INT8, c.shape); }, 1.0f,
        TensorType::INT8, Quant::per_tensor(1.0f / 256, -128)));
    w.rethrow();
    EXPECT_THAT(w.printed, IsEmpty());
    const Record& n = w.node("y");
    // The vectors compare in order, so this fixes the key sequence too: op, x, the operator's own
    // axes and beta, datatype, then format, output_shape and the quantisation keys of the output
    // tensor.
    EXPECT_EQ(n.keys(), (std::vector<std::string>{"op", "x", "axes", "beta", "datatype", "format",
                                                  "output_shape", "quant_scale", "zero_point",
                                                  "quant_axis"}));
    EXPECT_EQ(n.at("op"), Value("softmax"));
    EXPECT_EQ(n.at("axes"), Value(IntList{c.axis}));
    EXPECT_EQ(n.at("beta"), Value(1.0));
    EXPECT_EQ(n.at("datatype"), Value(dtypes::int8));
    EXPECT_EQ(n.at("format"), Value("none"));
    EXPECT_EQ(n.at("output_shape"), Value(IntList(c.shape.begin(), c.shape.end())));
    EXPECT_THAT(w.in("y"), ElementsAre("x"));
  }
}

// A constant operand is computed at import with its beta, before the node is added, so no mul node
// goes in front whatever beta is.
TEST(ElementwiseSoftmaxTest, ConstantsAreNormalisedAlongTheLastAxis) {
  const struct {
    std::string name;
    std::vector<std::int32_t> shape;
    std::vector<float> x;
    float beta;
    // For beta 2 the scaled row is 2, 4, 6; less its maximum it is -4, -2, 0, whose exponentials
    // 0.0183, 0.1353 and 1 sum to 1.1536, giving 0.0159, 0.1173 and 0.8668. In the "large values"
    // row exp(1000) would overflow a double; the same shift leaves exp(-1) and 1, hence 0.2689 and
    // 0.7311.
    std::vector<double> expected;
  } cases[] = {
      {"beta 1", {1, 3}, {1, 2, 3}, 1.0f, {0.0900, 0.2447, 0.6652}},
      {"beta 2", {1, 3}, {1, 2, 3}, 2.0f, {0.0159, 0.1173, 0.8668}},
      {"beta 0.5", {1, 3}, {1, 2, 3}, 0.5f, {0.1863, 0.3072, 0.5065}},
      // 0 is the field's default, which the file leaves out.
      {"beta left out", {1, 3}, {1, 2, 3}, 0.0f, {0.3333, 0.3333, 0.3333}},
      {"each row",
       {2, 3},
       {1, 2, 3, 1, 1, 1},
       1.0f,
       {0.0900, 0.2447, 0.6652, 0.3333, 0.3333, 0.3333}},
      {"rank 4", {1, 2, 1, 2}, {1, 2, 3, 2}, 1.0f, {0.2689, 0.7311, 0.7311, 0.2689}},
      {"rank 1", {2}, {0, 0}, 1.0f, {0.5, 0.5}},
      {"large values", {1, 2}, {1000, 1001}, 1.0f, {0.2689, 0.7311}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walked w(softmax_model(
        [&](TFLiteModelBuilder& b) { return b.constant<float>("c", c.shape, c.x); }, c.beta));
    w.rethrow();
    EXPECT_THAT(w.printed, IsEmpty());
    // The node keeps the beta of the file here, because the importer writes 1.0 in its place just
    // when a mul node has taken the scaling over.
    EXPECT_EQ(w.node("y").at("beta"), Value(static_cast<double>(c.beta)));
    EXPECT_THAT(doubles(w.value("y"), dtypes::float32), Near4(c.expected));
    // The sum and the maximum keep the reduced axis at length 1, so they broadcast against the
    // operand and the value keeps its shape.
    EXPECT_EQ(w.value("y").shape(), (Shape(c.shape.begin(), c.shape.end())));
  }
}

// softmax(beta * x) with beta other than 1: the runtime's softmax has no beta, so a float
// operand is multiplied by a constant beta first. Evaluated here on the graph the importer
// made, the values are those of the operator.
TEST(ElementwiseSoftmaxTest, BetaBecomesAMultiplicationInFrontOfTheNode) {
  // Beta 0 is a scale like any other than 1: it gets its mul node, each exponential becomes 1, and
  // the three results are 1/3.
  for (const float beta : {0.5f, 2.0f, 0.0f}) {
    SCOPED_TRACE(beta);
    Walked w(softmax_model(
        [](TFLiteModelBuilder& b) { return b.input("x", TensorType::FLOAT32, {1, 3}); }, beta));
    w.rethrow();
    EXPECT_THAT(w.printed, IsEmpty());
    const Record& softmax = w.node("y");
    const std::string scaled = softmax.at("x").as_text();
    // The helper names are built from the output's name and pass through unique_name; no other
    // node of this model claims them, so they come out unchanged.
    EXPECT_EQ(scaled, "y_ks_softmax_scaled");
    // The mul node already applies beta, so the softmax node must say 1.0 or the graph would state
    // the scale twice.
    EXPECT_EQ(softmax.at("beta"), Value(1.0));
    EXPECT_THAT(w.in("y"), ElementsAre(scaled));
    const Record& mul = w.node(scaled);
    EXPECT_EQ(mul.at("op"), Value("mul"));
    EXPECT_EQ(mul.at("x"), Value("x"));
    EXPECT_EQ(mul.at("datatype"), Value(dtypes::float32));
    EXPECT_EQ(mul.at("output_shape"), Value(IntList{1, 3}));
    EXPECT_THAT(w.in(scaled), ElementsAre("x", "y_ks_softmax_beta"));
    // The factor is read back from the constant node that the mul names as y, so the evaluation
    // below depends on what the importer stored and not on the loop's beta.
    const NdArray& factor = w.value(mul.at("y").as_text());
    EXPECT_EQ(factor.dtype(), dtypes::float32);

    // x = [1, 2, 3] through the two nodes: exp(beta * x) / sum.
    const NdArray x = NdArray::from_doubles(dtypes::float32, {1, 2, 3}, Shape{1, 3});
    // For beta 2 the product is 2, 4, 6, small enough to exponentiate directly without taking out
    // the maximum.
    const NdArray e = exp(multiply(x, factor));
    const NdArray got = divide(e, sum(e, Axes{{1}}, true));
    std::vector<double> expected;
    double total = 0;
    // The reference comes straight from the formula in plain doubles, independent of the graph and
    // of the array functions.
    for (const double v : {1.0, 2.0, 3.0}) total += std::exp(beta * v);
    for (const double v : {1.0, 2.0, 3.0}) expected.push_back(std::exp(beta * v) / total);
    EXPECT_THAT(got.to_doubles(), Near4(expected));
  }
  // Beta 1 needs no multiplication.
  Walked plain(softmax_model(
      [](TFLiteModelBuilder& b) { return b.input("x", TensorType::FLOAT32, {1, 3}); }, 1.0f));
  // With beta 1 the softmax reads the input itself, with no node between them.
  EXPECT_EQ(plain.node("y").at("x"), Value("x"));
  EXPECT_FALSE(plain.reader->nxgraph.has_node("y_ks_softmax_scaled"));
}

// The product beta * x has no layer to run in for a quantised type, so the importer throws instead
// of dropping beta.
TEST(ElementwiseSoftmaxTest, AQuantisedSoftmaxWithBetaIsRefused) {
  Walked w(softmax_model(
      [](TFLiteModelBuilder& b) { return b.input("x", TensorType::INT8, {1, 10}); }, 0.2f,
      TensorType::INT8, Quant::per_tensor(1.0f / 256, -128)));
  // The full message is compared, which EXPECT_THROW cannot do; reaching ADD_FAILURE means that
  // the walk raised nothing.
  try {
    w.rethrow();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    // Beta is stored as a 32-bit float and printed as one; widened to double it would read
    // 0.20000000298023224 in the message.
    EXPECT_EQ(std::string(e.what()),
              "The SOFTMAX 'y' scales its input by beta 0.2 before normalising; a softmax of "
              "element type int8 has no such scale in the QNF format, so the model cannot be "
              "converted");
  }
  // The refusal comes before the first helper node is added, an order the importer must keep so
  // that a failed operator leaves no stray constant in the graph.
  EXPECT_TRUE(w.walk_added_nothing());
}

TEST(ElementwiseSoftmaxTest, WithOptionsOfAnotherTypeOrWithoutAxesNothingIsAdded) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 3});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 3});
  // The options table belongs to another operator, so reading beta from it raises AttributeError,
  // again before any node is added.
  b.op(BuiltinOperator::SOFTMAX, {x}, {y}, ts::LeakyReluOptionsT());
  b.output(y);
  Walked w(b.finish());
  // The walk's error surfaces at rethrow and not at construction, so the graph can still be
  // examined afterwards.
  EXPECT_THROW(w.rethrow(), AttributeError);
  EXPECT_TRUE(w.walk_added_nothing());

  // A rank 0 input has an empty output_shape, for which rank minus one would name axis -1; the
  // importer throws a ValueError instead.
  Walked scalar(softmax_model(
      [](TFLiteModelBuilder& b) { return b.input("x", TensorType::FLOAT32, {}); }, 1.0f));
  EXPECT_THROW(scalar.rethrow(), ValueError);
  EXPECT_TRUE(scalar.walk_added_nothing());
}

// ---- LEAKY_RELU ----

TEST(ElementwiseLeakyReluTest, TheSlopeComesFromTheOptions) {
  const struct {
    std::string name;
    float alpha;
    TensorType in_type;
    // Quantisation of the output tensor; "scales only" has no zero point, and the node then gets
    // none of the three quantisation keys.
    std::optional<Quant> out_quant;
    bool constant;
  } cases[] = {
      {"float", 0.2f, TensorType::FLOAT32, std::nullopt, false},
      {"alpha left out", 0.0f, TensorType::FLOAT32, std::nullopt, false},
      {"int8", 0.1f, TensorType::INT8, Quant::per_tensor(0.5f, 2), false},
      {"scales only", 0.1f, TensorType::INT8, scales_only({0.5f}), false},
      {"constant", 0.1f, TensorType::FLOAT32, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFLiteModelBuilder b;
    // The input's scale 0.25 and zero point 9 differ from the output's, so the zero point 2
    // expected below can come from the output tensor alone.
    const int x = c.constant ? b.constant<float>("x", {2}, {-1, 1})
                             : b.input("x", c.in_type, {1, 2}, Quant::per_tensor(0.25f, 9));
    const int y = b.tensor("y", c.in_type, {5}, c.out_quant);
    ts::LeakyReluOptionsT options;
    options.alpha = c.alpha;
    b.op(BuiltinOperator::LEAKY_RELU, {x}, {y}, options);
    b.output(y);
    Walked w(b.finish());
    w.rethrow();
    std::vector<std::string> keys = {"op", "x", "alpha", "datatype", "output_shape"};
    if (c.out_quant && c.out_quant->zero_point) {
      keys.insert(keys.end(), {"quant_scale", "zero_point", "quant_axis"});
      EXPECT_EQ(w.node("y").at("zero_point").as_array().to_ints(), std::vector<std::int64_t>{2});
      EXPECT_EQ(w.node("y").at("quant_axis"), Value(0));
    }
    // A constant operand is computed: x where x > 0, else alpha · x.
    if (c.constant) {
      keys.push_back("np_tensor");
      // -1 times the widened alpha is computed in float64 and rounds back to exactly -0.1f, so
      // plain equality holds; 1 is positive and passes through unchanged.
      EXPECT_EQ(doubles(w.value("y"), dtypes::float32), (std::vector<double>{-0.1f, 1}));
    }
    // np_tensor stands last because the value is stored on the node after the node has been added
    // with its other keys.
    EXPECT_EQ(w.keys("y"), keys);
    EXPECT_EQ(w.node("y").at("op"), Value("leaky_relu"));
    // The stored 32-bit value, widened exactly (0.2f is 0.20000000298023224).
    EXPECT_EQ(w.node("y").at("alpha"), Value(static_cast<double>(c.alpha)));
    // The shape follows the operand, {1, 2} or {2}, and not the {5} declared for the output.
    EXPECT_EQ(w.node("y").at("output_shape"), w.node("x").at("output_shape"));
    EXPECT_THAT(w.printed, IsEmpty());
  }

  // The slope cannot be read from a softmax options table; the options are read before the node is
  // added, so the graph stays as it was.
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {2});
  const int y = b.tensor("y", TensorType::FLOAT32, {2});
  b.op(BuiltinOperator::LEAKY_RELU, {x}, {y}, ts::SoftmaxOptionsT());
  b.output(y);
  Walked w(b.finish());
  EXPECT_THROW(w.rethrow(), AttributeError);
  EXPECT_TRUE(w.walk_added_nothing());
}

// ---- HARD_SWISH ----

TEST(ElementwiseHardSwishTest, AFloat32OutputIsSpelledOutInSixNodes) {
  // Both operand kinds give the same nodes and edges; a constant one adds a computed value on the
  // final node.
  for (const bool constant : {false, true}) {
    SCOPED_TRACE(constant ? "constant operand" : "input operand");
    TFLiteModelBuilder b;
    const int x = constant ? b.constant<float>("x", {1, 2}, {-1, 1})
                           : b.input("x", TensorType::FLOAT32, {1, 2});
    // Quantisation parameters on a float32 output play no part.
    const int y = b.tensor("h", TensorType::FLOAT32, {4}, Quant::per_tensor(0.5f, 0));
    b.op(BuiltinOperator::HARD_SWISH, {x}, {y});
    b.output(y);
    Walked w(b.finish());
    w.rethrow();
    EXPECT_THAT(w.printed, IsEmpty());
    // Nodes are listed as they were added, each helper after the nodes it reads, and the final mul
    // takes the output's own name.
    EXPECT_EQ(w.reader->nxgraph.nodes(),
              (std::vector<std::string>{"x", "h_ks_3", "h_ks_plus_3", "h_ks_relu6", "h_ks_6",
                                        "h_ks_div6", "h"}));
    using Edge = Graph::Edge;
    // The edges come grouped by source node in node order, so both edges of x lead the list
    // although the one to h is added last.
    EXPECT_THAT(w.reader->nxgraph.edges(),
                ElementsAre(Edge{"x", "h_ks_plus_3"}, Edge{"x", "h"}, Edge{"h_ks_3", "h_ks_plus_3"},
                            Edge{"h_ks_plus_3", "h_ks_relu6"}, Edge{"h_ks_relu6", "h_ks_div6"},
                            Edge{"h_ks_6", "h_ks_div6"}, Edge{"h_ks_div6", "h"}));
    for (const auto& [name, value] : {std::pair{"h_ks_3", 3.0}, std::pair{"h_ks_6", 6.0}}) {
      EXPECT_EQ(w.keys(name),
                (std::vector<std::string>{"op", "output_shape", "datatype", "np_tensor"}));
      EXPECT_EQ(w.node(name).at("op"), Value("constant"));
      // The operand has rank 2, so the constants have shape [1]; rank 0 is kept for an operand of
      // rank 0.
      EXPECT_EQ(w.node(name).at("output_shape"), Value(IntList{1}));
      EXPECT_EQ(doubles(w.value(name), dtypes::float32), std::vector<double>{value});
    }
    const struct {
      std::string name, op, x, y;
    } ops[] = {{"h_ks_plus_3", "add", "x", "h_ks_3"},
               {"h_ks_relu6", "relu6", "h_ks_plus_3", ""},
               {"h_ks_div6", "div", "h_ks_relu6", "h_ks_6"},
               {"h", "mul", "x", "h_ks_div6"}};
    for (const auto& o : ops) {
      // Helper operations put output_shape before datatype, the reverse of the order in which
      // node_keys writes them.
      std::vector<std::string> keys = {"op", "x", "y", "output_shape", "datatype"};
      // relu6 has one operand, so the y key at index 2 is taken out.
      if (o.y.empty()) keys.erase(keys.begin() + 2);
      // A constant operand is computed: the node named after the output holds x · relu6(x + 3) / 6.
      if (constant && o.name == "h") keys.push_back("np_tensor");
      EXPECT_EQ(w.keys(o.name), keys) << o.name;
      EXPECT_EQ(w.node(o.name).at("op"), Value(o.op));
      EXPECT_EQ(w.node(o.name).at("x"), Value(o.x));
      if (!o.y.empty()) {
        EXPECT_EQ(w.node(o.name).at("y"), Value(o.y));
      }
      EXPECT_EQ(w.node(o.name).at("output_shape"), Value(IntList{1, 2}));
      EXPECT_EQ(w.node(o.name).at("datatype"), Value(dtypes::float32));
    }
    // The final mul is added as a helper operation, so the importer maps the output tensor to it
    // in a separate step; later operators find the node through this entry.
    EXPECT_EQ(w.reader->tensor_map.at(y), "h");
    if (constant) {
      // For -1, relu6(2) is 2 and -1 * 2 / 6 is -1/3; for 1, relu6(4) is 4 and 1 * 4 / 6 is 2/3.
      EXPECT_EQ(doubles(w.value("h"), dtypes::float32), (std::vector<double>{-1.0f / 3, 2.0f / 3}));
    }
  }
}

TEST(ElementwiseHardSwishTest, OtherOutputTypesGiveOneSwishNode) {
  const struct {
    std::string name;
    TensorType type;
    std::optional<Quant> quant;
    bool constant;
  } cases[] = {
      {"int8", TensorType::INT8, Quant::per_tensor(0.5f, -4), false},
      {"uint8 constant", TensorType::UINT8, Quant::per_tensor(0.5f, 4), true},
      {"float16", TensorType::FLOAT16, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFLiteModelBuilder b;
    const int x =
        c.constant ? b.constant<std::uint8_t>("x", {2}, {1, 2}) : b.input("x", c.type, {1, 2});
    const int y = b.tensor("h", c.type, {4}, c.quant);
    b.op(BuiltinOperator::HARD_SWISH, {x}, {y});
    b.output(y);
    Walked w(b.finish());
    w.rethrow();
    std::vector<std::string> keys = {"op", "x", "hard", "beta", "datatype", "output_shape"};
    // float16 has no quantisation here, so its node ends at output_shape.
    if (c.quant) keys.insert(keys.end(), {"quant_scale", "zero_point", "quant_axis"});
    // A constant operand is computed onto the output's grid: 1 and 2 give 2/3 and 5/3, stored
    // as 4 + round(4/3) and 4 + round(10/3).
    if (c.constant) {
      keys.push_back("np_tensor");
      EXPECT_EQ(doubles(w.value("h"), dtypes::uint8), (std::vector<double>{5, 7}));
    }
    EXPECT_EQ(w.keys("h"), keys);
    EXPECT_EQ(w.node("h").at("op"), Value("swish"));
    // Integers, not 1.0.
    EXPECT_EQ(w.node("h").at("hard").kind(), Value::Kind::integer);
    EXPECT_EQ(w.node("h").at("hard"), Value(1));
    EXPECT_EQ(w.node("h").at("beta").kind(), Value::Kind::integer);
    EXPECT_EQ(w.node("h").at("beta"), Value(1));
    // The operand and the swish node make two: the spelled-out form is chosen for exactly float32,
    // so even float16 gets no helper nodes.
    EXPECT_EQ(w.reader->nxgraph.number_of_nodes(), 2u);
    EXPECT_THAT(w.in("h"), ElementsAre("x"));
    EXPECT_THAT(w.printed, IsEmpty());
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
