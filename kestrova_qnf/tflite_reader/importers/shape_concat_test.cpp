// CONCATENATION and PACK: "concat" nodes, PACK's per-input "reshape" nodes, and the joins of
// constant inputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds small models in memory, runs them through the reader and checks the nodes that joining
// and stacking operators leave in the graph. A test declares its tensors on a TFLiteModelBuilder,
// adds the operator with options from the two makers below, marks the output and hands the builder
// to a Walk. Models that should import call walk() and then compare keys, shapes, edges, folded
// arrays and printed lines. Models that should fail ask error() for the kind and text of the
// failure, then require the graph to be unchanged. Many tests declare the output with a
// placeholder shape, so that the expected one has to be computed from the inputs.
ts::ConcatenationOptionsT concat_options(std::int32_t axis, ts::ActivationFunctionType act =
                                                                ts::ActivationFunctionType::NONE) {
  ts::ConcatenationOptionsT o;
  o.axis = axis;
  o.fused_activation_function = act;
  return o;
}

ts::PackOptionsT pack_options(std::int32_t axis) {
  ts::PackOptionsT o;
  o.axis = axis;
  return o;
}

// `shapes` lists the distinct inputs, named a, b and so on, and `order` says how the operator
// reads them, so that one input can be joined more than once.
TEST(ConcatenationImportTest, ShapeAxisAndRepeatedInputs) {
  struct Case {
    std::vector<IntList> shapes;
    std::vector<int> order;  // operands by position in `shapes`
    std::int32_t axis;
    std::int64_t stored_axis;
    IntList out;
  };
  // Axis -1 of a rank 4 input is stored as -1 + 4 = 3. The row with order 0, 1, 0 joins a, b and a
  // again along axis 1, which gives 4 + 2 + 4 = 10. The last row joins a single input, whose shape
  // passes through as it is.
  for (const Case& c : std::vector<Case>{
           {{{1, 8, 8, 3}, {1, 8, 8, 5}}, {0, 1}, 3, 3, {1, 8, 8, 8}},
           {{{1, 8, 8, 3}, {1, 8, 8, 5}}, {0, 1}, -1, 3, {1, 8, 8, 8}},
           {{{1, 4}, {1, 2}}, {0, 1, 0}, 1, 1, {1, 10}},
           {{{2, 3}}, {0}, 0, 0, {2, 3}},
       }) {
    TFLiteModelBuilder b;
    std::vector<int> tensors, operands;
    for (std::size_t i = 0; i < c.shapes.size(); ++i) {
      tensors.push_back(b.input(std::string(1, static_cast<char>('a' + i)), TensorType::FLOAT32,
                                int32s(c.shapes[i])));
    }
    for (int k : c.order) operands.push_back(tensors[static_cast<std::size_t>(k)]);
    // Declared as [1], which no row expects, so a node that took its shape from the output tensor
    // would fail the check below.
    const int y = b.tensor("y", TensorType::FLOAT32, {1});
    b.op(BuiltinOperator::CONCATENATION, operands, {y}, concat_options(c.axis));
    b.output(y);
    Walk w(b);
    w.walk();
    SCOPED_TRACE(::testing::PrintToString(c.shapes));
    const Record& node = w.node("y");
    // The comparison is ordered. The tensors here carry no quantisation, so no quantisation keys
    // follow output_shape.
    EXPECT_EQ(node.keys(), (std::vector<std::string>{"op", "values", "axis", "activation",
                                                     "datatype", "output_shape"}));
    EXPECT_EQ(node.at("op"), Value("concat"));
    EXPECT_EQ(node.at("axis"), Value(c.stored_axis));
    EXPECT_EQ(node.at("activation"), Value("linear"));
    EXPECT_EQ(w.shape("y"), c.out);
    // The stored operand list keeps repeats, so a is named twice in the third row although it has
    // only one edge to y.
    TextList values;
    for (int k : c.order) values.push_back(std::string(1, static_cast<char>('a' + k)));
    EXPECT_EQ(node.at("values"), Value(values));
    EXPECT_EQ(w.graph().predecessors("y").size(), c.shapes.size());  // one edge per input
    // The extents are summed into a copy of the first operand's shape, so the input node must
    // still have its own.
    EXPECT_EQ(w.shape("a"), c.shapes[0]);
  }
}

// The operand is no constant, so nothing is folded: the activation is only recorded on the node
// under its lower-case name, and no line is printed.
TEST(ConcatenationImportTest, FusedActivations) {
  for (const auto& [code, name, printed] :
       std::vector<std::tuple<ts::ActivationFunctionType, std::string, std::vector<std::string>>>{
           {ts::ActivationFunctionType::RELU, "relu", {}},
           {ts::ActivationFunctionType::RELU6, "relu6", {}},
       }) {
    TFLiteModelBuilder b;
    const int a = b.input("a", TensorType::FLOAT32, {1, 2});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
    b.op(BuiltinOperator::CONCATENATION, {a, a}, {y}, concat_options(1, code));
    b.output(y);
    Walk w(b);
    w.walk();
    EXPECT_EQ(w.node("y").at("activation"), Value(name));
    EXPECT_EQ(w.printed, printed);
  }
}

// Each operand has one row, so joining along axis 0 or axis 1 gives the same flat order and only
// the shape differs. RELU turns p's -2 into 0.
TEST(ConcatenationImportTest, ConstantInputsAreJoined) {
  for (const auto& [axis, shape, values] :
       std::vector<std::tuple<std::int32_t, Shape, std::vector<std::int64_t>>>{
           {0, {2, 2}, {1, 0, 3, 4}},
           {1, {1, 4}, {1, 0, 3, 4}},
       }) {
    TFLiteModelBuilder b;
    const int p = b.constant<std::int32_t>("p", {1, 2}, {1, -2});
    const int q = b.constant<std::int32_t>("q", {1, 2}, {3, 4});
    const int x = b.input("x", TensorType::INT32, {1, 2});
    const int y = b.tensor("y", TensorType::INT32, {1});
    const int z = b.tensor("z", TensorType::INT32, {1});
    // The fused relu is part of the joined values.
    b.op(BuiltinOperator::CONCATENATION, {p, q}, {y},
         concat_options(axis, ts::ActivationFunctionType::RELU));
    // Shares p with the first join but also reads x, which has no value at import, so this node
    // has to stay an operation.
    b.op(BuiltinOperator::CONCATENATION, {p, x}, {z}, concat_options(axis));
    b.output(y);
    b.output(z);
    Walk w(b);
    w.walk();
    EXPECT_EQ(w.array("y").shape(), shape);
    EXPECT_EQ(w.array("y").to_ints(), values);
    // The activation applies to the joined values only; p must still hold its -2 for its other
    // reader.
    EXPECT_EQ(w.array("p").to_ints(), (std::vector<std::int64_t>{1, -2}));
    EXPECT_FALSE(w.node("z").contains("np_tensor"));  // one input is not constant
    EXPECT_THAT(w.printed, ElementsAre());
  }
}

// The join is stored in the output's element type; quantised constants on the output's grid
// are joined as stored, and one on another grid is requantised onto it (as the operator
// defines), with the fused activation clamping real values.
TEST(ConcatenationImportTest, JoinsFollowTheElementWiseFoldRules) {
  {
    // RELU6 clamps -2 to 0 and 7.25 to 6. The inputs are float32 and the output float16, so the
    // fold also has to change the element type; 1.5, 0, 3 and 6 are exact in half precision, which
    // allows an exact comparison.
    TFLiteModelBuilder b;
    const int p = b.constant<float>("p", {1, 2}, {1.5f, -2.0f});
    const int q = b.constant<float>("q", {1, 2}, {3.0f, 7.25f});
    const int y = b.tensor("y", TensorType::FLOAT16, {1, 4});
    b.op(BuiltinOperator::CONCATENATION, {p, q}, {y},
         concat_options(1, ts::ActivationFunctionType::RELU6));
    b.output(y);
    Walk w(b);
    w.walk();
    EXPECT_EQ(w.array("y").dtype(), dtypes::float16);
    EXPECT_EQ(w.array("y").to_doubles(), (std::vector<double>{1.5, 0, 3, 6}));
  }
  // A stored integer n stands for (n - 3) * 0.5 on this grid, so p's 1 and 2 below mean -1 and
  // -0.5.
  const Quant q = Quant::per_tensor(0.5f, 3);
  // Only r, its grid and the activation vary between rows; p and the output stay on grid q.
  // `stored` holds the integers expected in y, not the real values.
  struct Case {
    const char* what;
    std::vector<std::int8_t> r;
    Quant r_grid;
    ts::ActivationFunctionType activation;
    std::vector<std::int64_t> stored;
  };
  // In the second row p passes through real values as well and returns to its integers: -1 / 0.5 +
  // 3 = 1 and -0.5 / 0.5 + 3 = 2. In the RELU row r's 3 and 4 mean 0 and 0.5, which the clamp
  // leaves alone.
  for (const Case& c : std::vector<Case>{
           {"one grid", {3, 4}, q, ts::ActivationFunctionType::NONE, {1, 2, 3, 4}},
           // r stands for 0.75 and 1.5 about 0: 1.5 and 3 steps of 0.5 about 3.
           {"r on another grid", {3, 6}, Quant::per_tensor(0.25f, 0), ts::ActivationFunctionType::NONE, {1, 2, 5, 6}},
           // RELU clamps p's -1 and -0.5 to 0, stored as 3.
           {"one grid, RELU", {3, 4}, q, ts::ActivationFunctionType::RELU, {3, 3, 3, 4}},
       }) {
    SCOPED_TRACE(c.what);
    TFLiteModelBuilder b;
    const int p = b.constant<std::int8_t>("p", {1, 2}, {1, 2}, q);
    const int r = b.constant<std::int8_t>("r", {1, 2}, c.r, c.r_grid);
    const int y = b.tensor("y", TensorType::INT8, {1, 4}, q);
    b.op(BuiltinOperator::CONCATENATION, {p, r}, {y}, concat_options(1, c.activation));
    b.output(y);
    Walk w(b);
    w.walk();
    // The rows that go through real values compute in float64, so the type shows that the result
    // was stored back as the output's int8.
    EXPECT_EQ(w.array("y").dtype(), dtypes::int8);
    EXPECT_EQ(w.array("y").to_ints(), c.stored);
    EXPECT_THAT(w.printed, IsEmpty());
  }
}

// An empty `message` means that only the kind of error is compared. `with_options` set to false
// attaches the options table of another operator.
TEST(ConcatenationImportTest, BadOperandsEndInErrors) {
  struct Case {
    std::vector<IntList> shapes;
    std::int32_t axis;
    bool with_options;
    std::string kind;
    std::string message = "";
  };
  // In the third row axis 2 is valid for input 0, of rank 3, so the failure has to come from the
  // comparison of ranks. In the fifth the ranks agree but axis 1 has extents 2 and 4, and the join
  // runs along axis 2. The row without inputs fails while the operands are read, before the
  // options or the axis are looked at.
  for (const Case& c : std::vector<Case>{
           {{{1, 2}, {1, 2}}, 2, true, "ValueError",
            "CONCATENATION (operator 0, output 'y'): axis 2 is out of range for input 0 [1, 2] of rank 2 (the "
            "range is [-2, 1])"},
           {{{1, 8, 8, 3}, {1, 8, 8, 5}}, -5, true, "ValueError",
            "CONCATENATION (operator 0, output 'y'): axis -5 is out of range for input 0 [1, 8, 8, 3] of rank 4 "
            "(the range is [-4, 3])"},
           {{{1, 2, 3}, {1, 2}}, 2, true, "ValueError",  // a later input without the axis
            "CONCATENATION (operator 0, output 'y'): input 1 'in1' has the shape [1, 2], input 0 'in0' the shape "
            "[1, 2, 3]; CONCATENATION joins inputs of one rank whose extents agree off its axis 2"},
           {{{1, 2}, {1, 2, 3}}, 0, true, "ValueError"},  // one of another rank, whatever the axis
           {{{1, 2, 3}, {1, 4, 3}}, 2, true, "ValueError",
            "CONCATENATION (operator 0, output 'y'): input 1 'in1' has the shape [1, 4, 3], input 0 'in0' the shape "
            "[1, 2, 3]; CONCATENATION joins inputs of one rank whose extents agree off its axis 2"},
           {{}, 0, true, "IndexError"},                   // no inputs
           {{{1, 2}, {1, 2}}, 0, false, "AttributeError"},
       }) {
    TFLiteModelBuilder b;
    std::vector<int> operands;
    for (std::size_t i = 0; i < c.shapes.size(); ++i) {
      operands.push_back(b.input("in" + std::to_string(i), TensorType::FLOAT32,
                                 int32s(c.shapes[i])));
    }
    const int y = b.tensor("y", TensorType::FLOAT32, {1});
    if (c.with_options) {
      b.op(BuiltinOperator::CONCATENATION, operands, {y}, concat_options(c.axis));
    } else {
      b.op(BuiltinOperator::CONCATENATION, operands, {y}, ts::PackOptionsT());  // another operator's table
    }
    b.output(y);
    Walk w(b);
    EXPECT_EQ(w.error().first, c.kind) << c.axis;
    if (!c.message.empty()) {
      EXPECT_EQ(w.error().second, c.message);
    }
    // The importer makes its checks before it adds a node, so a failed import must leave no trace.
    // A check moved behind the first added node would show up here.
    EXPECT_TRUE(w.unchanged());
  }
}

// A is int8 with a grid and B is uint8 without one, so the test can tell whether each reshape
// takes its type and quantisation from its own input and not from the output, which has a third
// setting. `reshaped` is the shape of each reshape node, `out` that of the join.
TEST(PackImportTest, EachDistinctInputIsReshapedThenJoined) {
  struct Case {
    IntList shape;
    std::vector<std::string> order;
    std::int32_t axis;
    IntList reshaped, out;
    std::int64_t stored_axis;
  };
  // For shape [2, 3] the stacked rank is 3, so axis -1 becomes 2 and axis -3 becomes 0. Stacking
  // A, B, A at axis 1 reshapes each input to [2, 1, 3] and joins the three to [2, 3, 3]. Inputs
  // without dimensions are reshaped to [1] and joined to [3].
  for (const Case& c : std::vector<Case>{
           {{1, 8, 8, 3}, {"A", "B"}, 0, {1, 1, 8, 8, 3}, {2, 1, 8, 8, 3}, 0},
           {{1, 8, 8, 3}, {"A", "B"}, 4, {1, 8, 8, 3, 1}, {1, 8, 8, 3, 2}, 4},
           {{2, 3}, {"A", "B", "A"}, 1, {2, 1, 3}, {2, 3, 3}, 1},
           // A negative axis counts from the end of the stacked shape.
           {{2, 3}, {"A", "B"}, -1, {2, 3, 1}, {2, 3, 2}, 2},
           {{2, 3}, {"A", "B"}, -3, {1, 2, 3}, {2, 2, 3}, 0},
           {{}, {"A", "B", "A"}, 0, {1}, {3}, 0},  // inputs without dimensions
       }) {
    TFLiteModelBuilder b;
    const int a = b.input("A", TensorType::INT8, int32s(c.shape), Quant::per_tensor(0.5f, 2));
    const int bb = b.input("B", TensorType::UINT8, int32s(c.shape));
    std::vector<int> operands;
    for (const auto& name : c.order) operands.push_back(name == "A" ? a : bb);
    const int y = b.tensor("y", TensorType::INT8, {1}, Quant::per_tensor(0.25f, 1));
    b.op(BuiltinOperator::PACK, operands, {y}, pack_options(c.axis));
    b.output(y);
    Walk w(b);
    w.walk();
    SCOPED_TRACE(::testing::PrintToString(c.shape) + " axis " + std::to_string(c.axis));
    // One reshape per distinct input, named after the PACK in the order of its inputs.
    const Record& ra = w.node("y_ks_pack_reshape");
    // The quantisation keys come last because they are copied after the reshape's own keys have
    // been set.
    EXPECT_EQ(ra.keys(), (std::vector<std::string>{"op", "input", "datatype", "output_shape",
                                                   "quant_scale", "zero_point", "quant_axis"}));
    EXPECT_EQ(ra.at("op"), Value("reshape"));
    EXPECT_EQ(ra.at("input"), Value("A"));
    EXPECT_EQ(ra.at("datatype"), Value(dtypes::int8));  // the input's own type
    EXPECT_EQ(ra.at("output_shape"), Value(c.reshaped));
    // The input's quantisation, copied.
    EXPECT_EQ(ra.at("quant_scale"), w.node("A").at("quant_scale"));
    // The reshape must own its arrays: with shared storage, a later change to one node's grid
    // would reach the other node as well.
    EXPECT_FALSE(ra.at("quant_scale").as_array().shares_storage_with(
        w.node("A").at("quant_scale").as_array()));
    // The names are chosen before any of the reshapes is in the graph, so the graph alone could
    // not show a clash between them. The importer also passes the names it has already planned,
    // and that is what gives the second one its _1.
    const Record& rb = w.node("y_ks_pack_reshape_1");
    EXPECT_EQ(rb.keys(), (std::vector<std::string>{"op", "input", "datatype", "output_shape"}));
    EXPECT_EQ(rb.at("datatype"), Value(dtypes::uint8));

    const Record& y_node = w.node("y");
    // Here the quantisation keys are those of the output tensor, scale 0.25, and not A's 0.5.
    EXPECT_EQ(y_node.keys(),
              (std::vector<std::string>{"op", "values", "axis", "activation", "datatype",
                                        "output_shape", "quant_scale", "zero_point", "quant_axis"}));
    TextList values;
    for (const auto& name : c.order) values.push_back(name == "A" ? "y_ks_pack_reshape" : "y_ks_pack_reshape_1");
    EXPECT_EQ(y_node.at("values"), Value(values));
    EXPECT_EQ(y_node.at("axis"), Value(c.stored_axis));
    // PACK has no fused activation, yet the shared "concat" node carries the key, so it is set to
    // the neutral value.
    EXPECT_EQ(y_node.at("activation"), Value("linear"));
    EXPECT_EQ(y_node.at("output_shape"), Value(c.out));
    EXPECT_EQ(y_node.at("quant_scale").as_array().to_doubles(), std::vector<double>{0.25});
    // Two edges even in the rows where A is read twice; the repeat shows only in the values list.
    EXPECT_THAT(w.graph().predecessors("y"),
                ElementsAre("y_ks_pack_reshape", "y_ks_pack_reshape_1"));
    // A repeated input shares one reshape, so A has a single reader.
    EXPECT_THAT(w.graph().successors("A"), ElementsAre("y_ks_pack_reshape"));
    // The added dimension belongs to the reshape node; the input keeps the shape the model gave
    // it.
    EXPECT_EQ(w.shape("A"), c.shape);
  }
}

// An input of shape [1] is a tensor like any other: stacked, not joined.
TEST(PackImportTest, InputsOfShapeOneAreStacked) {
  // Three inputs of shape [1] stack to [3, 1] at axis 0 and to [1, 3] at axis 1. Joining them
  // without a new axis would give [3], the result reserved for true scalars. The last row counts
  // -1 from the stacked rank 2, which is axis 1.
  for (const auto& [count, axis, out] : std::vector<std::tuple<std::size_t, std::int32_t, IntList>>{
           {3, 0, {3, 1}},
           {3, 1, {1, 3}},
           {2, -1, {1, 2}},
       }) {
    TFLiteModelBuilder b;
    std::vector<int> operands;
    for (std::size_t i = 0; i < count; ++i) {
      operands.push_back(b.input("in" + std::to_string(i), TensorType::INT32, {1}));
    }
    const int y = b.tensor("y", TensorType::INT32, {1});
    b.op(BuiltinOperator::PACK, operands, {y}, pack_options(axis));
    b.output(y);
    Walk w(b);
    w.walk();
    EXPECT_EQ(w.shape("y"), out) << axis;
    // The new dimension of 1 gives [1, 1] on either side of the existing one, so this holds for
    // each of the axes tried.
    EXPECT_EQ(w.shape("y_ks_pack_reshape"), (IntList{1, 1}));  // a dimension of 1 added
    EXPECT_EQ(w.graph().predecessors("y").size(), count);
  }
}

TEST(PackImportTest, ConstantInputsAreStacked) {
  struct Case {
    std::vector<std::int32_t> shape;
    std::int32_t axis;
    Shape out;
    std::vector<std::int64_t> values;
  };
  // For shape [2, 3], p holds 1 to 6 and q holds 7 to 12. Axis 0 puts q after p, axis 1 alternates
  // their rows, and axis 2 alternates single entries: 1, 7, 2, 8 and so on. A [1] tensor holds one
  // entry, so p is 1 and q is 7.
  for (const Case& c : std::vector<Case>{
           {{2, 3}, 0, {2, 2, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
           {{2, 3}, 1, {2, 2, 3}, {1, 2, 3, 7, 8, 9, 4, 5, 6, 10, 11, 12}},
           {{2, 3}, 2, {2, 3, 2}, {1, 7, 2, 8, 3, 9, 4, 10, 5, 11, 6, 12}},
           {{1}, 0, {2, 1}, {1, 7}},  // [1] tensors: stacked too
       }) {
    TFLiteModelBuilder b;
    std::vector<std::int32_t> first, second;
    // The number of entries is the product of the extents.
    std::int32_t n = 1;
    for (auto d : c.shape) n *= d;
    for (std::int32_t i = 1; i <= n; ++i) {
      first.push_back(i);
      // The offset of 6 keeps the values of p and q apart, so a wrong order cannot go unnoticed.
      second.push_back(i + 6);
    }
    const int p = b.constant<std::int32_t>("p", c.shape, first);
    const int q = b.constant<std::int32_t>("q", c.shape, second);
    const int y = b.tensor("y", TensorType::INT32, {1});
    b.op(BuiltinOperator::PACK, {p, q}, {y}, pack_options(c.axis));
    b.output(y);
    Walk w(b);
    w.walk();
    EXPECT_EQ(w.array("y").shape(), c.out) << c.axis;
    // The folded array's shape comes from stacking the values, the node's output_shape from
    // inserting the input count into the input shape. The two are worked out separately and have
    // to agree.
    EXPECT_EQ(IntList(c.out.begin(), c.out.end()), w.shape("y"));
    EXPECT_EQ(w.array("y").to_ints(), c.values) << c.axis;
  }
}

// Stacked quantised constants keep their stored integers and their grid: the output's own
// where it has one, else theirs; integers of two grids stacked into a result without one would
// lose one of them, so the layer stacks them.
TEST(PackImportTest, StackedQuantisedConstantsKeepTheirGrid) {
  // p always uses grid q; only the grid of r and that of the output vary.
  const Quant q = Quant::per_tensor(0.5f, 3), other = Quant::per_tensor(0.25f, 0);
  struct Case {
    const char* what;
    Quant r_grid;
    std::optional<Quant> y_grid;
    bool stacked;
  };
  // In the second row the output has no grid, so the node can only get one from its operands. In
  // the third, stored integers from scales 0.5 and 0.25 would sit in one array with no single grid
  // to read them by.
  for (const Case& c : std::vector<Case>{
           {"one grid, the output's own", q, q, true},
           {"one grid, an output without one", q, std::nullopt, true},
           {"two grids, an output without one", other, std::nullopt, false},
       }) {
    SCOPED_TRACE(c.what);
    TFLiteModelBuilder b;
    const int p = b.constant<std::int8_t>("p", {2}, {1, 2}, q);
    const int r = b.constant<std::int8_t>("r", {2}, {3, 4}, c.r_grid);
    const int y = b.tensor("y", TensorType::INT8, {2, 2}, c.y_grid);
    b.op(BuiltinOperator::PACK, {p, r}, {y}, pack_options(0));
    b.output(y);
    Walk w(b);
    w.walk();
    // The refusal is not an error: the walk completes, one line is printed, and y stays an
    // operation without a value. The checks below need a folded array, hence the continue.
    if (!c.stacked) {
      EXPECT_THAT(w.printed, ElementsAre(not_implemented("PACK", 0, "y")));
      EXPECT_FALSE(w.node("y").contains("np_tensor"));
      continue;
    }
    EXPECT_THAT(w.printed, IsEmpty());
    EXPECT_EQ(w.array("y").to_ints(), (std::vector<std::int64_t>{1, 2, 3, 4}));
    // The same scale 0.5 and zero point 3 are expected whether they came from the output tensor or
    // were taken over from the operands.
    EXPECT_EQ(w.node("y").at("quant_scale").as_array().to_doubles(), std::vector<double>{0.5});
    EXPECT_EQ(w.node("y").at("zero_point").as_array().to_ints(), std::vector<std::int64_t>{3});
  }
}

// Each PACK of a shared input reads a reshape of its own, named after the PACK: which of them
// comes first decides no name.
TEST(PackImportTest, PacksSharingAnInputKeepTheirOwnReshapes) {
  // y1 and y2 need an identical reshape of A, [1, 2, 3], and still must not share it. y3 stacks at
  // axis 2 and needs [2, 3, 1].
  TFLiteModelBuilder b;
  const int a = b.input("A", TensorType::FLOAT32, {2, 3});
  const int y1 = b.tensor("y1", TensorType::FLOAT32, {2, 2, 3});
  const int y2 = b.tensor("y2", TensorType::FLOAT32, {2, 2, 3});
  const int y3 = b.tensor("y3", TensorType::FLOAT32, {2, 3, 2});
  b.op(BuiltinOperator::PACK, {a, a}, {y1}, pack_options(0));
  b.op(BuiltinOperator::PACK, {a, a}, {y2}, pack_options(0));  // the same reshape
  b.op(BuiltinOperator::PACK, {a, a}, {y3}, pack_options(2));  // another axis
  for (int y : {y1, y2, y3}) b.output(y);
  Walk w(b);
  w.walk();
  for (const char* y : {"y1", "y2", "y3"}) {
    const std::string reshape = std::string(y) + "_ks_pack_reshape";
    // Both operands are A, so the one reshape is listed twice.
    EXPECT_EQ(w.node(y).at("values"), Value(TextList{reshape, reshape}));
    // The PACK named in the reshape must be its only reader.
    EXPECT_THAT(w.graph().successors(reshape), ElementsAre(y));
  }
  EXPECT_EQ(w.shape("y1_ks_pack_reshape"), (IntList{1, 2, 3}));
  EXPECT_EQ(w.shape("y2_ks_pack_reshape"), (IntList{1, 2, 3}));
  EXPECT_EQ(w.shape("y3_ks_pack_reshape"), (IntList{2, 3, 1}));
  EXPECT_THAT(w.graph().successors("A"),
              ElementsAre("y1_ks_pack_reshape", "y2_ks_pack_reshape", "y3_ks_pack_reshape"));
}

// Only the kind of error is compared here, along with the graph being left as it was.
TEST(PackImportTest, BadOperandsEndInErrors) {
  struct Case {
    std::vector<IntList> shapes;
    std::int32_t axis;
    std::string kind;
  };
  // Two inputs of rank 2 stack to rank 3, so the range is [-3, 2] and the first two rows lie one
  // step outside it on either side. Inputs of shape [1] have the range [-2, 1]. In the rows with
  // differing shapes axis 0 is valid, so it is the comparison of shapes that fails, including [1]
  // against [4]: a [1] tensor is not treated as a scalar.
  for (const Case& c : std::vector<Case>{
           {{{2, 3}, {2, 3}}, 3, "ValueError"},
           {{{2, 3}, {2, 3}}, -4, "ValueError"},
           {{{1}, {1}}, 2, "ValueError"},
           {{{1}, {4}}, 0, "ValueError"},  // inputs of different shapes
           {{{2, 3}, {3, 2}}, 0, "ValueError"},
           {{}, 0, "IndexError"},
       }) {
    TFLiteModelBuilder b;
    std::vector<int> operands;
    for (std::size_t i = 0; i < c.shapes.size(); ++i) {
      operands.push_back(
          b.input("in" + std::to_string(i), TensorType::FLOAT32, int32s(c.shapes[i])));
    }
    const int y = b.tensor("y", TensorType::FLOAT32, {1});
    b.op(BuiltinOperator::PACK, operands, {y}, pack_options(c.axis));
    b.output(y);
    Walk w(b);
    EXPECT_EQ(w.error().first, c.kind) << c.axis;
    EXPECT_TRUE(w.unchanged());
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
