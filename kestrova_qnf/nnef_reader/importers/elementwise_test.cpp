// The element-wise importers: one- and two-operand nodes with the broadcast rule, literal
// operands, clamp, add_n, reductions and softmax, as the importers store them and, where
// the layout matters, after the layout pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/nnef_reader/importers/steps.hpp"
#include "kestrova_qnf/nnef_reader/importers/importers_test_support.hpp"

namespace kestrova_qnf::nnef_test {
namespace {

// Feeds small graph texts to the importer and compares the node records, edges and shapes it
// stores, or the error it raises, with exact expected values. imported() returns a graph that has
// already been walked, while an Importing built directly is run later, so that a test can catch
// its failure and look at the nodes added before it. Two tests work on a bare reader instead,
// handing it values or an operation built in code. The last test goes through import_model, so its
// axes and shapes are those left by the layout pass.
TEST(NNEFElementwise, OneOperandOperationsCopyTheOperandsShape) {
  for (const char* op : {"abs", "exp", "log", "neg", "relu", "rsqrt", "sigmoid", "sqr", "sqrt", "tanh"}) {
    SCOPED_TRACE(op);
    const Importing m = imported("x", std::string("  x = external(shape = [1, 3, 4]);\n  y = ") + op + "(x);");
    // Comparing the whole record means that a stray key on the node fails the test, as a missing
    // one does.
    EXPECT_EQ(m.node("y"), (Record{{"op", op}, {"x", "x"}, {"output_shape", IntList{1, 3, 4}}}));
    EXPECT_EQ(m.graph().edges(), (std::vector<Graph::Edge>{{"x", "y"}}));
  }
}

TEST(NNEFElementwise, SlopesAreCarried) {
  const Importing m = imported("x",
                               "  x = external(shape = [1, 3]);\n"
                               "  slope = variable(shape = [1, 3], label = 'slope');\n"
                               "  l = leaky_relu(x, alpha = 0.25);\n"
                               "  e = elu(x, alpha = 0.5);\n"
                               "  p = prelu(x, slope);\n"
                               "  q = prelu(x, 0.125);");
  // with_alpha first lets import_unary build the node and then sets `alpha` on it, so the record
  // is that of a plain one-operand node plus one key.
  EXPECT_EQ(m.node("l"), (Record{{"op", "leaky_relu"}, {"x", "x"}, {"output_shape", IntList{1, 3}}, {"alpha", 0.25}}));
  EXPECT_EQ(m.node("e").at("alpha"), Value(0.5));
  EXPECT_EQ(m.node("p"), (Record{{"op", "prelu"}, {"x", "x"}, {"output_shape", IntList{1, 3}}, {"scales", "slope"}}));
  // x comes first because import_unary adds its edge before import_prelu adds the one from the
  // slopes.
  EXPECT_EQ(m.graph().predecessors("p"), (std::vector<std::string>{"x", "slope"}));
  // A literal slope becomes a one-element float32 constant.
  EXPECT_EQ(m.node("q").at("scales"), Value("q_alpha"));
  // 0.125 is a power of two and so exact in float32; the comparison needs no tolerance.
  EXPECT_EQ(m.node("q_alpha").at("np_tensor"), Value(NdArray::from_vector<float>({0.125f})));
  EXPECT_EQ(m.graph().predecessors("q"), (std::vector<std::string>{"x", "q_alpha"}));
}

TEST(NNEFElementwise, ALiteralOperandOfAOneOperandOperationIsRefused) {
  Importing m("x", "  x = external(shape = [1]);\n  y = relu(0.5);");
  EXPECT_THROW(m.run(), TypeError);
  // x was added by the operation before; the absence of y shows that the literal is refused before
  // the relu adds its node.
  EXPECT_EQ(m.graph().nodes(), (std::vector<std::string>{"x"}));
}

TEST(NNEFElementwise, LiteralOperandsBecomeConstants) {
  const Importing m = imported("x",
                               "  x = external(shape = [1, 8, 4, 4]);\n"
                               "  t = add(x, 1.0);\n"
                               "  s = sub(2.0, 3.0);");
  // A literal is stored with shape [1], not with the shape of the operand beside it; broadcasting
  // does the rest.
  const Record constant{{"op", "constant"},
                        {"shape", IntList{1}},
                        {"output_shape", IntList{1}},
                        {"np_tensor", NdArray::from_vector<float>({1.f})},
                        {"np_dtype", dtypes::float32}};
  // The constant takes its name from the result and the operand's parameter: t's second operand,
  // y, gives t_y, and both operands of s give s_x and s_y below.
  EXPECT_EQ(m.node("t_y"), constant);
  // The literal's [1] is extended to [1, 1, 1, 1] and so leaves x's shape as it is.
  EXPECT_EQ(m.node("t"), (Record{{"op", "add"}, {"x", "x"}, {"y", "t_y"}, {"output_shape", IntList{1, 8, 4, 4}}}));
  EXPECT_EQ(m.graph().predecessors("t"), (std::vector<std::string>{"x", "t_y"}));
  EXPECT_EQ(m.node("s_x").at("np_tensor"), Value(NdArray::from_vector<float>({2.f})));
  // With two literals there is no tensor to take a shape from; the two [1] constants broadcast to
  // [1].
  EXPECT_EQ(m.node("s").at("output_shape"), Value(IntList{1}));
  EXPECT_EQ(m.graph().predecessors("s"), (std::vector<std::string>{"s_x", "s_y"}));
  // The same tensor twice: one edge.
  const Importing twice = imported("x", "  x = external(shape = [2]);\n  z = mul(x, x);");
  EXPECT_EQ(twice.graph().edges(), (std::vector<Graph::Edge>{{"x", "z"}}));
}

// Integer and logical literals (which a graph file cannot give a scalar tensor) keep their
// kind in 32 bits or as bools.
TEST(NNEFElementwise, LiteralConstantsOfEachKind) {
  NNEFImporter r = bare_reader();
  using nnef_reader::literal_constant;
  // literal_constant returns the name it really used, and the lookup relies on that: the call on
  // the next line asks for "a" again and gets "a_1".
  EXPECT_EQ(r.nxgraph.node(literal_constant(r, "a", 7)).at("np_tensor"), Value(NdArray::from_vector<std::int32_t>({7})));
  EXPECT_EQ(r.nxgraph.node(literal_constant(r, "a", true)).at("np_tensor"), Value(NdArray::from_vector<bool>({true})));
  EXPECT_TRUE(r.nxgraph.has_node("a_1")) << "a second constant of one name gets a name of its own";
  // 2^40 is far above the int32 maximum of 2147483647; the value must be refused, not cut down to
  // its low 32 bits.
  EXPECT_THROW(literal_constant(r, "b", std::int64_t{1} << 40), ValueError);
}

// A node an importer adds beside the result's own passes over the names of nodes already
// there and of tensors that a later operation assigns, counting on from its base name.
TEST(NNEFElementwise, AddedNodesPassOverNodesAndLaterTensorsOfTheName) {
  // The add wants the name y_y for its literal. The last line of the graph assigns y_y, and the
  // first relu already holds y_y_1, so the count stops at y_y_2. Taking y_y would collide with a
  // tensor that has not been imported yet.
  const Importing m = imported("x",
                               "  x = external(shape = [2]);\n"
                               "  y_y_1 = relu(x);\n"
                               "  y = add(x, 2.0);\n"
                               "  y_y = relu(y);");
  EXPECT_EQ(m.node("y").at("y"), Value("y_y_2"));
  // The np_tensor key shows that this node is the constant of the add and not one of the two
  // relus.
  EXPECT_TRUE(m.node("y_y_2").contains("np_tensor"));
  EXPECT_EQ(m.node("y_y").at("op"), Value("relu"));
  EXPECT_EQ(m.node("y_y_1").at("op"), Value("relu"));
}

// One add(a, b): x and y are the shapes of a and b, and format is the layout name given to the
// importer.
struct BroadcastCase {
  IntList x, y;
  const char* format;
  std::optional<IntList> result;  // none: the check fails
};

// NNEF aligns operands at their first dimension: a shorter shape takes entries of 1 after
// its last. The layout does not enter: shapes are compared in the model's order.
TEST(NNEFElementwise, BroadcastRule) {
  // Two rows are easily misread. [8] beside [1, 8, 4, 4] becomes [8, 1, 1, 1], so it widens the
  // batch and gives [8, 8, 4, 4]; a per-channel operand has to be written [1, 8]. [1, 1, 2] beside
  // [1, 1, 3, 4] becomes [1, 1, 2, 1], where 2 meets 3 and the check fails.
  const BroadcastCase cases[] = {
      {{3, 1}, {1, 4}, "nhwc", IntList{3, 4}},
      {{1, 3, 1}, {1, 1, 4}, "nchw", IntList{1, 3, 4}},
      {{3}, {1, 3}, "nhwc", IntList{3, 3}},              // [3, 1] against [1, 3]
      {{3}, {3, 5}, "nhwc", IntList{3, 5}},              // [3, 1]
      {{1, 8}, {1, 8, 4, 4}, "nchw", IntList{1, 8, 4, 4}},  // a per-channel operand
      {{2}, {2, 3, 4, 5}, "nhwc", IntList{2, 3, 4, 5}},  // along the batch
      {{5}, {2, 3, 4, 5}, "nhwc", std::nullopt},         // not along the last axis
      {{2, 3}, {3, 3}, "nhwc", std::nullopt},
      {{1, 8, 4, 4}, {8}, "nchw", IntList{8, 8, 4, 4}},
      {{1, 1, 1, 5}, {7, 1, 1, 1, 3}, "nchw", IntList{7, 1, 1, 5, 3}},
      {{1, 1, 2}, {1, 1, 3, 4}, "nhwc", std::nullopt},
      {{7, 1, 1, 1}, {7, 1, 1, 1, 3}, "nhwc", IntList{7, 1, 1, 1, 3}},
  };
  for (const auto& c : cases) {
    // The same rendering writes the shapes into the graph text and into the expected message, so
    // the two cannot differ in spacing.
    const auto text = [](const IntList& s) { return nnef_reader::list_text(s); };
    SCOPED_TRACE(text(c.x) + " " + text(c.y) + " " + c.format);
    // Built but not run yet, since the rows without a result must fail inside
    // expect_shape_failure.
    Importing m("a, b",
                "  a = external(shape = " + text(c.x) + ");\n  b = external(shape = " + text(c.y) +
                    ");\n  z = add(a, b);",
                c.format);
    if (c.result) {
      m.run();
      EXPECT_EQ(m.node("z").at("output_shape"), Value(*c.result));
    } else {
      expect_shape_failure(m, "z", {"a", "b"},
                           "Binary operands could not be broadcast together with shapes " + text(c.x) + ", " + text(c.y));
    }
  }
}

// ---- clamp and add_n ----

TEST(NNEFClamp, BoundsZeroAndSixGiveARelu6) {
  // y takes literal bounds and w constant ones. `six` has four elements, which count as one bound
  // because they are all equal, and neither [1] nor [1, 4] widens x, so both clamps give the same
  // record.
  const Importing m = imported("x",
                               "  x = external(shape = [1, 4]);\n"
                               "  zero = constant(shape = [1], value = [0.0]);\n"
                               "  six = constant(shape = [1, 4], value = [6.0]);\n"
                               "  y = clamp(x, 0.0, 6.0);\n"
                               "  w = clamp(x, zero, six);");
  for (const char* name : {"y", "w"}) {
    EXPECT_EQ(m.node(name), (Record{{"op", "relu6"}, {"x", "x"}, {"output_shape", IntList{1, 4}}}));
    EXPECT_EQ(m.graph().predecessors(name), (std::vector<std::string>{"x"}));
  }
  // Literal bounds are only read for their value; unlike the literals of an add, they leave no
  // constant in the graph.
  EXPECT_FALSE(m.graph().has_node("y_min"));
  // The constant stays as a node of its own, but the relu6 takes no edge from it.
  EXPECT_EQ(m.graph().out_degree("six"), 0u);

  // Integer bounds count too.
  NNEFImporter r = bare_reader();
  // No walk fills this graph, so x must be put in by hand, with the output_shape that import_clamp
  // reads.
  r.nxgraph.add_node("x", Record{{"op", "external"}, {"output_shape", IntList{2}}});
  // The bounds are the integers 0 and 6; bound_value turns them into doubles before they are
  // compared with 0.0 and 6.0.
  nnef::Operation op{"clamp", "", Record{{"x", "x"}, {"a", 0}, {"b", 6}}, Record{{"y", "y"}}, Record{}};
  // import_clamp is local to its source file, so the test reaches it through the table.
  nnef_reader::importer_table().at("clamp")(r, op);
  EXPECT_EQ(r.nxgraph.node("y").at("op"), Value("relu6"));
}

// QNF has no layer for other bounds: the refusal names the model's clamp and its bounds.
TEST(NNEFClamp, OtherBoundsAreRefusedNamingTheClamp) {
  // Each message is a part of the full text. `lo` is a constant and is shown by its value, -1,
  // while x is an external without data and is shown by its name. The last case passes the test of
  // the values and fails on shape alone: [1, 4] is extended to [1, 4, 1], and wide_six makes it
  // [1, 4, 2].
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"  y = clamp(x, -0.5, 0.5);", "clamp 'y': bounds -0.5 and 0.5 are not supported"},
      {"  y = clamp(x, lo, 6.0);", "clamp 'y': bounds -1 and 6 are not supported"},
      {"  y = clamp(x, x, 6.0);", "clamp 'y': bounds 'x' (computed or of several values) and 6"},
      {"  y = clamp(x, 0.0, 2.0);", "QNF has a layer only for clamp(x, 0, 6) (relu6)"},
      {"  y = clamp(x, 0.0, wide_six);",
       "clamp 'y': its bounds broadcast x of shape [1, 4] to [1, 4, 2]; the relu6 layer it becomes keeps the shape "
       "of x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Importing m("x",
                std::string("  x = external(shape = [1, 4]);\n"
                            "  lo = constant(shape = [1], value = [-1.0]);\n"
                            "  wide_six = constant(shape = [1, 4, 2], value = [6.0]);\n") +
                    c.line);
    // EXPECT_THROW would check the type only; catching the error here lets its text be checked
    // too.
    try {
      m.run();
      ADD_FAILURE() << "the clamp was imported";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
    }
  }
}

// NNEF's add_n is a sum of adds: its shape is the broadcast shape of all its operands
// (aligned at the first dimension), whichever comes first.
TEST(NNEFAddN, OneNodeOverTheOperandListWithTheirBroadcastShape) {
  // For z the fold starts at q's [2]: with r's [1, 3, 4] it becomes [2, 3, 4], and p's [2, 3],
  // read as [2, 3, 1], leaves it so. Starting from the narrowest operand shows that the first one
  // does not fix the result.
  const Importing m = imported("p, q, r",
                               "  p = external(shape = [2, 3]);\n"
                               "  q = external(shape = [2]);\n"
                               "  r = external(shape = [1, 3, 4]);\n"
                               "  y = add_n([p, q, p]);\n"
                               "  z = add_n([q, r, p]);");
  EXPECT_EQ(m.node("y"), (Record{{"op", "add_n"}, {"values", TextList{"p", "q", "p"}}, {"output_shape", IntList{2, 3}}}));
  // p is listed twice in `values`, which keeps the repeat, but it has a single edge to y.
  EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(m.node("z").at("output_shape"), Value(IntList{2, 3, 4}));

  // An empty list has no first operand for the fold to start from; the error comes before y is
  // added.
  Importing empty("p", "  p = external(shape = [2]);\n  y = add_n([]);");
  EXPECT_THROW(empty.run(), IndexError);
  EXPECT_FALSE(empty.graph().has_node("y"));

  // p and q fold to [2, 3]; r's [3] is then read as [3, 1], and 3 meets 2. The message names r and
  // the shape folded so far, while the failure lists all three operands.
  Importing apart("p, q, r",
                  "  p = external(shape = [2, 3]);\n  q = external(shape = [2, 1]);\n  r = external(shape = [3]);\n"
                  "  y = add_n([p, q, r]);");
  expect_shape_failure(apart, "y", {"p", "q", "r"},
                       "The add_n operand 'r' of shape [3] does not broadcast with the shape [2, 3] of the operands "
                       "before it");
}

// ---- reductions and softmax ----

TEST(NNEFReduce, AxesAndShapes) {
  // Reduced dimensions stay as 1, so the rank is kept: axes [2, 0] turn [2, 3, 4] into [1, 3, 1].
  // The axes are stored in the order given, and an empty list reduces nothing.
  const Importing m = imported("x, c",
                               "  x = external(shape = [1, 8, 5, 5]);\n"
                               "  c = external(shape = [2, 3, 4]);\n"
                               "  a = max_reduce(x, axes = [1]);\n"
                               "  b = min_reduce(c, axes = [2, 0]);\n"
                               "  e = mean_reduce(c, axes = []);\n"
                               "  s = sum_reduce(c, axes = [1], normalize = true);\n"
                               "  t = sum_reduce(c, axes = [1]);");
  EXPECT_EQ(m.node("a"), (Record{{"op", "max_reduce"}, {"input", "x"}, {"axes", IntList{1}}, {"output_shape", IntList{1, 1, 5, 5}}}));
  EXPECT_EQ(m.node("b"), (Record{{"op", "min_reduce"}, {"input", "c"}, {"axes", IntList{2, 0}}, {"output_shape", IntList{1, 3, 1}}}));
  EXPECT_EQ(m.node("e").at("output_shape"), Value(IntList{2, 3, 4}));
  EXPECT_EQ(m.node("s").at("op"), Value("mean_reduce")) << "a normalised sum is a mean";
  // t leaves out `normalize`, so the default that the parser fills in decides, and the sum stays a
  // sum.
  EXPECT_EQ(m.node("t").at("op"), Value("sum_reduce"));
  EXPECT_EQ(m.graph().predecessors("a"), (std::vector<std::string>{"x"}));
}

TEST(NNEFReduce, BadAxes) {
  // The input has rank 4, so axes 0 to 3 are valid and 4 is the first one past the end. [-1, 5]
  // breaks two rules at once and pins down which is reported: the negative axis.
  const struct {
    const char* axes;
    const char* message;
  } cases[] = {
      {"[0, 0]", "All items in axes must be unique"},
      {"[-1]", "All items in axes must be non-negative"},
      {"[4]", "All items in axes must be less than the rank of input"},
      {"[-1, 5]", "All items in axes must be non-negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axes);
    Importing m("x", std::string("  x = external(shape = [1, 8, 5, 5]);\n  r = sum_reduce(x, axes = ") + c.axes + ");");
    expect_shape_failure(m, "r", {"x"},
                         std::string(c.message) + ": axes " + c.axes + " of an input of shape [1, 8, 5, 5]");
  }
}

TEST(NNEFSoftmax, AxesDefaultToTheChannels) {
  const Importing m = imported("x",
                               "  x = external(shape = [1, 10]);\n"
                               "  y = softmax(x);\n"
                               "  z = softmax(x, axes = []);");
  EXPECT_EQ(m.node("y"), (Record{{"op", "softmax"}, {"x", "x"}, {"axes", IntList{1}}, {"output_shape", IntList{1, 10}}}));
  // An explicit empty list is a value of its own and is not replaced by the default [1].
  EXPECT_EQ(m.node("z").at("axes"), Value(IntList{}));
}

// Axes that name no dimension of x (also the default [1] of a tensor of rank 0) are the
// failure of the softmax, as a reduction's are.
TEST(NNEFSoftmax, AxesNameDimensionsOfTheInput) {
  // x has rank 2, so only the axes 0 and 1 exist.
  Importing past = Importing("x", "  x = external(shape = [1, 10]);\n  y = softmax(x, axes = [4]);");
  expect_shape_failure(past, "y", {"x"}, "All items in axes must be less than the rank of input: axes [4] of an input "
                                         "of shape [1, 10]");
  // The softmax reads v, whose rank is 0; the default axis 1 is not below that rank, so leaving
  // out the axes does not avoid the check.
  Importing scalar = Importing("x", "  x = external(shape = [1, 10]);\n  v = variable(shape = [], label = 'v');\n"
                                    "  y = softmax(v);");
  expect_shape_failure(scalar, "y", {"v"},
                       "All items in axes must be less than the rank of input: axes [1] of an input of shape []");
}

// After the layout pass a reduction or softmax of an NHWC tensor counts NHWC axes; one of
// a tensor that the graph file transposes to NHWC itself counts the axes of that tensor.
TEST(NNEFReduce, AfterTheLayoutPassAxesCountNhwcDimensions) {
  // x becomes [1, 5, 5, 8] in NHWC. The NCHW axes 2 and 3 of r move to 1 and 2, and the default
  // channel axis 1 of s moves to 3.
  const Imported m = import_model(graph_text("x", "r, s, u",
                                             "  x = external(shape = [1, 8, 5, 5]);\n"
                                             "  r = mean_reduce(x, axes = [2, 3]);\n"
                                             "  s = softmax(x);\n"
                                             "  t = transpose(x, axes = [0, 2, 3, 1]);\n"
                                             "  u = sum_reduce(t, axes = [3]);"),
                                  "nchw");
  EXPECT_EQ(m.node("r").at("axes"), Value(IntList{1, 2}));
  EXPECT_EQ(m.node("r").at("output_shape"), Value(IntList{1, 1, 1, 8}));
  EXPECT_EQ(m.node("s").at("axes"), Value(IntList{3}));
  EXPECT_EQ(m.node("s").at("output_shape"), Value(IntList{1, 5, 5, 8}));
  // t already has the order NHWC in the graph text, so axis 3 of u means the channels from the
  // start and must stay 3; mapping it as an NCHW axis would reduce a spatial dimension.
  EXPECT_EQ(m.node("u").at("axes"), Value(IntList{3}));
  EXPECT_EQ(m.node("u").at("output_shape"), Value(IntList{1, 5, 5, 1}));
  EXPECT_EQ(m.node("u").at("input"), Value("x")) << "the transpose to NHWC is taken out";
  // The entries follow the order of the graph's outputs: r, s, u.
  EXPECT_EQ(m.result.output_layouts, (std::vector<std::string>{"nhwc", "nhwc", ""}));
}

}  // namespace
}  // namespace kestrova_qnf::nnef_test
