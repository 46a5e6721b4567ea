// The tensor-shape importers: concat, stack, unstack, split, slice, reshape, squeeze,
// unsqueeze and transpose, as the importers store them; their failed checks; and split and
// slice after the layout pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/nnef_reader/importers/steps.hpp"
#include "kestrova_qnf/nnef_reader/importers/importers_test_support.hpp"

namespace kestrova_qnf::nnef_test {
namespace {

using nnef_reader::list_text;

// A one-input model: x of `shape`, then `line` assigning y.
Importing one_input(const IntList& shape, const std::string& line) {
  // The shape goes through list_text, so the text the importer parses is the same text the failure
  // tests later expect to find quoted in a message. The line must bring its own closing semicolon,
  // since none is added here.
  return Importing("x", "  x = external(shape = " + list_text(shape) + ");\n  " + line);
}

// A two-input model: a and b of the shapes given, then `line` assigning y.
Importing two_inputs(const IntList& a, const IntList& b, const std::string& line) {
  // The operands are declared in the order a, b. The tests rely on these names and this order when
  // they compare the values list, the predecessors and the nodes expected after a failure.
  return Importing("a, b", "  a = external(shape = " + list_text(a) + ");\n  b = external(shape = " + list_text(b) +
                               ");\n  " + line);
}

// ---- concat, stack, unstack ----

TEST(NNEFConcat, JoinsAlongTheAxis) {
  Importing m = two_inputs({1, 3, 8, 8}, {1, 5, 8, 8}, "y = concat([a, b], axis = 1);");
  m.run();
  // The whole record is compared, not single fields. The extents along axis 1 add up, 3 + 5 = 8,
  // and the others are taken over as they are.
  EXPECT_EQ(m.node("y"), (Record{{"op", "concat"}, {"values", TextList{"a", "b"}}, {"axis", 1},
                                 {"output_shape", IntList{1, 8, 8, 8}}}));
  EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.node("a").at("output_shape"), Value(IntList{1, 3, 8, 8}));

  // One tensor may be joined with itself: three times an extent of 2 gives 6 along axis 0.
  const Importing three = imported("a", "  a = external(shape = [2, 4]);\n  y = concat([a, a, a], axis = 0);");
  EXPECT_EQ(three.node("y").at("output_shape"), Value(IntList{6, 4}));
  // A lone operand passes through with its own shape, and its axis is stored as written, even an
  // axis of 5 on a tensor of rank 2. With two operands an axis past the rank throws, as the test
  // of operands that do not fit shows.
  const Importing single = imported("a", "  a = external(shape = [2, 4]);\n  y = concat([a], axis = 5);");
  EXPECT_EQ(single.node("y").at("output_shape"), Value(IntList{2, 4}));
  EXPECT_EQ(single.node("y").at("axis"), Value(5));
  // A negative axis counts from the end and is stored as the position it names.
  Importing negative = two_inputs({1, 3, 8, 8}, {1, 5, 8, 8}, "y = concat([a, b], axis = -3);");
  // The rank is 4, so axis -3 is stored as -3 + 4 = 1 and the result is the same as for axis 1.
  negative.run();
  EXPECT_EQ(negative.node("y").at("axis"), Value(1));
  EXPECT_EQ(negative.node("y").at("output_shape"), Value(IntList{1, 8, 8, 8}));
}

TEST(NNEFConcat, OperandsThatDoNotFit) {
  const char* kShapes = "The shapes of values[i] for all dimensions other than axis must be the same";
  const char* kRank = "The rank of values[i] must all be the same";
  // Which message appears depends on the dimensions both shapes have. [1, 3, 8, 8] beside [1, 5,
  // 8] agrees wherever both have a dimension, apart from the axis, so the rank is reported. Beside
  // [1, 5, 9] the third extents, 8 and 9, already differ, so the shapes are reported although the
  // ranks differ too.
  const struct {
    IntList a, b;
    const char* message;
  } cases[] = {
      {{1, 3, 8, 8}, {1, 5, 4, 8}, kShapes},
      {{1, 3, 8}, {1, 5, 8, 2}, kRank},
      {{1, 3, 8, 8}, {1, 5, 8}, kRank},
      {{1, 3, 8, 8}, {1, 5, 9}, kShapes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(list_text(c.a) + " " + list_text(c.b));
    Importing m = two_inputs(c.a, c.b, "y = concat([a, b], axis = 1);");
    expect_shape_failure(m, "y", {"a", "b"},
                         std::string(c.message) + ": 'a' is " + list_text(c.a) + ", 'b' is " + list_text(c.b) +
                             " (axis 1)");
  }
  // Axis 2 is the first one past a rank of 2. It ends in an IndexError instead of a shape failure
  // message, and no node y is left in the graph.
  Importing past_the_rank = two_inputs({2, 3}, {2, 3}, "y = concat([a, b], axis = 2);");
  EXPECT_THROW(past_the_rank.run(), IndexError);
  EXPECT_FALSE(past_the_rank.graph().has_node("y"));
}

// The new axis has the number of operands, here 2, as its extent and sits at the position the axis
// names. The result has one dimension more than the operands, so axis 2 is valid for operands of
// rank 2 and appends: [4, 5] becomes [4, 5, 2].
TEST(NNEFStack, InsertsTheOperandCount) {
  for (const auto& [axis, shape] : std::vector<std::pair<int, IntList>>{{0, {2, 4, 5}}, {1, {4, 2, 5}}, {2, {4, 5, 2}}}) {
    Importing m = two_inputs({4, 5}, {4, 5}, "y = stack([a, b], axis = " + std::to_string(axis) + ");");
    m.run();
    EXPECT_EQ(m.node("y"), (Record{{"op", "stack"}, {"values", TextList{"a", "b"}}, {"axis", axis}, {"output_shape", shape}}));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"a", "b"}));
  }
  // Both sides of the valid range [0, 2] are tried. Unlike concat, stack does not count a negative
  // axis from the end: -1 is refused, and the message quotes it as written.
  for (const char* axis : {"3", "-1"}) {
    Importing m = two_inputs({4, 5}, {4, 5}, std::string("y = stack([a, b], axis = ") + axis + ");");
    expect_shape_failure(m, "y", {"a", "b"},
                         std::string("Invalid stack axis: axis ") + axis + " of operands of shape [4, 5] is not in [0, 2]");
  }
  // The result's shape is the first operand's: the others must have it.
  Importing apart = two_inputs({4, 5}, {4, 6}, "y = stack([a, b], axis = 0);");
  expect_shape_failure(apart, "y", {"a", "b"},
                       std::string("The operands of stack must have one shape: 'a' is [4, 5], 'b' is [4, 6]"));
}

TEST(NNEFUnstack, OneNodePerResult) {
  // Axis 1 has an extent of 3, which calls for three results, and is dropped from the shape: [2,
  // 3, 4] gives [2, 4] for each. The relu reads q, the middle result, to show that later
  // operations find a result under its own name.
  const Importing m = imported("x", "  x = external(shape = [2, 3, 4]);\n  [p, q, r] = unstack(x, axis = 1);\n  y = relu(q);");
  for (const char* result : {"p", "q", "r"}) {
    // The same record is expected for all three results, so the node's name is what tells them
    // apart here.
    EXPECT_EQ(m.node(result), (Record{{"op", "unstack"}, {"values", TextList{"x"}}, {"axis", 1}, {"output_shape", IntList{2, 4}}}));
    EXPECT_EQ(m.graph().predecessors(result), (std::vector<std::string>{"x"}));
  }
  EXPECT_EQ(m.node("y").at("x"), Value("q"));

  // Axis 3 is past the rank of 3 and gives an IndexError. Two results for an extent of 3 give a
  // ValueError instead, and the graph then still holds x alone, so p was not added before the
  // count was found wrong.
  Importing past_the_rank = one_input({2, 3, 4}, "[p, q] = unstack(x, axis = 3);");
  EXPECT_THROW(past_the_rank.run(), IndexError);
  Importing miscounted = one_input({2, 3, 4}, "[p, q] = unstack(x, axis = 1);");
  EXPECT_THROW(miscounted.run(), ValueError);
  EXPECT_EQ(miscounted.graph().nodes(), (std::vector<std::string>{"x"}));
}

// ---- split and slice ----

TEST(NNEFSplit, OneSliceNodePerPiece) {
  const Importing m = imported("x", "  x = external(shape = [1, 6, 4, 4]);\n  [a, b, c] = split(x, axis = 1, ratios = [1, 1, 1]);");
  // The ratios add up to 3 and the extent is 6, so one unit of ratio is 2 elements, and piece i
  // runs from 2i to 2i + 2 along axis 1. The other axes are listed too, with their full extent,
  // because a split piece is stored as a slice over all axes.
  const IntList begins[] = {{0, 0, 0, 0}, {0, 2, 0, 0}, {0, 4, 0, 0}};
  const IntList ends[] = {{1, 2, 4, 4}, {1, 4, 4, 4}, {1, 6, 4, 4}};
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.node(names[i]), (Record{{"op", "slice"}, {"input", "x"}, {"axes", IntList{0, 1, 2, 3}},
                                        {"begin", begins[i]}, {"end", ends[i]}, {"output_shape", IntList{1, 2, 4, 4}}}));
    EXPECT_EQ(m.graph().predecessors(names[i]), (std::vector<std::string>{"x"}));
  }
  EXPECT_EQ(m.graph().nodes(), (std::vector<std::string>{"x", "a", "b", "c"}));

  // Axis -2 of a rank 2 input is axis 0. The ratios add up to 4 and the extent is 8, so a unit is
  // 2 elements: a takes 0 to 2, b 2 to 6 and c 6 to 8. Each piece begins where the one before it
  // ends.
  const Importing uneven = imported("x", "  x = external(shape = [8, 3]);\n  [a, b, c] = split(x, axis = -2, ratios = [1, 2, 1]);");
  EXPECT_EQ(uneven.node("b").at("begin"), Value(IntList{2, 0}));
  EXPECT_EQ(uneven.node("b").at("end"), Value(IntList{6, 3}));
  EXPECT_EQ(uneven.node("b").at("output_shape"), Value(IntList{4, 3}));
  EXPECT_EQ(uneven.node("c").at("begin"), Value(IntList{6, 0}));
  EXPECT_EQ(uneven.node("c").at("output_shape"), Value(IntList{2, 3}));
}

TEST(NNEFSplit, RatiosThatDoNotDivideTheExtentAreRefused) {
  // The last two cases need checks of their own. Ratios [3, 0] and [4, -1] both add up to 3, which
  // divides 6, but they would give pieces of 6 and 0, or of 8 and -2 elements.
  const struct {
    IntList shape;
    const char* line;
  } cases[] = {
      {{10}, "[a, b, c] = split(x, axis = 0, ratios = [1, 1, 1]);"},  // 9 of 10 elements
      {{7}, "[a, b] = split(x, axis = 0, ratios = [2, 1]);"},
      {{6}, "[a, b] = split(x, axis = 0, ratios = [1, 1, 1]);"},  // a ratio without result
      {{6}, "[a, b] = split(x, axis = 0, ratios = [3, 0]);"},
      {{6}, "[a, b] = split(x, axis = 0, ratios = [4, -1]);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Importing m = one_input(c.shape, c.line);
    EXPECT_THROW(m.run(), ValueError);
    // The refusal comes before the first piece is added: the graph holds x and no half-finished
    // split.
    EXPECT_EQ(m.graph().nodes(), (std::vector<std::string>{"x"}));
  }
  Importing past_the_rank = one_input({6}, "[a, b] = split(x, axis = 1, ratios = [1, 1]);");
  EXPECT_THROW(past_the_rank.run(), IndexError);
}

// The node holds the bounds as positions in the axis, as the slice layer reads them: an end
// of 0 is the end of the axis, negative bounds count from the end, and both are held
// within the axis.
TEST(NNEFSlice, SelectedExtents) {
  // Traced on an extent of 10: begin -4 becomes 6 and end -1 becomes 9, which leaves 3 elements.
  // Begin -20 becomes -10 and is raised to 0, and end 20 is lowered to 10. Begin 6 with end 4
  // stores end as 6, so the extent is 0 and not -2. An end of 0 cannot ask for an empty slice, as
  // it stands for the end of the axis.
  const struct {
    const char* attribs;
    IntList shape, begin, end;
  } cases[] = {
      {"axes = [2, 3], begin = [1, 0], end = [5, 0]", {1, 3, 4, 10}, {1, 0}, {5, 10}},
      {"axes = [1], begin = [-1], end = [0]", {1, 1, 10, 10}, {2}, {3}},
      {"axes = [2], begin = [-3], end = [0]", {1, 3, 3, 10}, {7}, {10}},  // from the end
      {"axes = [2], begin = [-4], end = [-1]", {1, 3, 3, 10}, {6}, {9}},
      {"axes = [2], begin = [8], end = [20]", {1, 3, 2, 10}, {8}, {10}},  // held within the axis
      {"axes = [2], begin = [-20], end = [2]", {1, 3, 2, 10}, {0}, {2}},
      {"axes = [3], begin = [6], end = [4]", {1, 3, 10, 0}, {6}, {6}},    // empty
      {"axes = [], begin = [], end = []", {1, 3, 10, 10}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribs);
    Importing m = one_input({1, 3, 10, 10}, std::string("y = slice(x, ") + c.attribs + ");");
    m.run();
    EXPECT_EQ(m.node("y").at("output_shape"), Value(c.shape));
    EXPECT_EQ(m.node("y").at("begin"), Value(c.begin));
    EXPECT_EQ(m.node("y").at("end"), Value(c.end));
    // The list of keys is exact and in order. They are the keys a split piece has as well, so both
    // operations give the same kind of slice node.
    EXPECT_EQ(m.node("y").keys(), (std::vector<std::string>{"op", "input", "axes", "begin", "end", "output_shape"}));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
  }
}

TEST(NNEFSlice, BadAxesAndBounds) {
  Importing past_the_rank = one_input({1, 3, 10, 10}, "y = slice(x, axes = [4], begin = [0], end = [1]);");
  expect_shape_failure(past_the_rank, "y", {"x"},
                       std::string("All items in axes must be less than the rank of input: axes [4] of an input of "
                                   "shape [1, 3, 10, 10]"));
  // These axes break two rules at once, 5 being past the rank and -1 negative. The message about
  // negative axes is the one expected, which fixes the order of the two checks.
  Importing negative = one_input({1, 3, 10, 10}, "y = slice(x, axes = [5, -1], begin = [0, 0], end = [1, 1]);");
  expect_shape_failure(negative, "y", {"x"},
                       std::string("All items in axes must be non-negative: axes [5, -1] of an input of shape "
                                   "[1, 3, 10, 10]"));
  Importing twice = one_input({1, 3, 10, 10}, "y = slice(x, axes = [2, 2], begin = [0, 1], end = [4, 3]);");
  expect_shape_failure(twice, "y", {"x"},
                       std::string("All items in axes must be unique: axes [2, 2] of an input of shape [1, 3, 10, 10]"));

  // Two axes with a single begin give an IndexError, not one of the shape failures above.
  Importing short_begin = one_input({1, 3, 10, 10}, "y = slice(x, axes = [1, 2], begin = [0], end = [1, 1]);");
  EXPECT_THROW(short_begin.run(), IndexError);
  // The axis and bounds are valid here, so it is the stride of 2 that is refused.
  Importing strided = one_input({1, 3, 10, 10}, "y = slice(x, axes = [2], begin = [0], end = [10], stride = [2]);");
  EXPECT_THROW(strided.run(), ValueError);
  EXPECT_FALSE(strided.graph().has_node("y"));
}

TEST(NNEFSplitSlice, AfterTheLayoutPass) {
  // Importing with "nchw" runs the layout pass, which moves the channels last: x goes from [1, 6,
  // 4, 4] to [1, 4, 4, 6]. The bounds must move with their axes, or the nodes would cut height or
  // width in place of channels.
  const Imported m = import_model(graph_text("x", "a, s",
                                             "  x = external(shape = [1, 6, 4, 4]);\n"
                                             "  [a, b] = split(x, axis = 1, ratios = [1, 2]);\n"
                                             "  s = slice(x, axes = [1, 3], begin = [1, 0], end = [3, 2]);"),
                                  "nchw");
  // A split piece lists all axes, so the list stays 0 to 3 while the bounds are permuted. The
  // ratios 1 and 2 over 6 channels give b channels 2 to 6, and these bounds move from position 1
  // to position 3.
  EXPECT_EQ(m.node("b").at("axes"), Value(IntList{0, 1, 2, 3}));
  EXPECT_EQ(m.node("b").at("begin"), Value(IntList{0, 0, 0, 2}));
  EXPECT_EQ(m.node("b").at("end"), Value(IntList{1, 4, 4, 6}));
  EXPECT_EQ(m.node("b").at("output_shape"), Value(IntList{1, 4, 4, 4}));
  // Here the axes themselves change: channels go from 1 to 3 and width from 3 to 2. They are
  // stored in ascending order, so the bounds swap places too: width 0 to 2 comes first, then
  // channels 1 to 3.
  EXPECT_EQ(m.node("s").at("axes"), Value(IntList{2, 3}));
  EXPECT_EQ(m.node("s").at("begin"), Value(IntList{0, 1}));
  EXPECT_EQ(m.node("s").at("end"), Value(IntList{2, 3}));
  EXPECT_EQ(m.node("s").at("output_shape"), Value(IntList{1, 4, 2, 2}));
}

// ---- reshape, squeeze, unsqueeze ----

TEST(NNEFReshape, DerivedShapes) {
  // A 0 copies the input's extent at the same place and -1 takes what is left. With a range, both
  // work inside it: for [2, 3, 4, 5] with start 1 and count 2, [0, 1, -1] copies 3, keeps 1 and
  // derives 12 / 3 = 4, and the outer 2 and 5 stay. Without a count the range runs to the last
  // axis. A count of 0 replaces nothing and inserts the new extents at the start.
  const struct {
    IntList input;
    const char* attribs;
    IntList shape;
  } cases[] = {
      {{1, 3, 4, 5}, "shape = [0, -1]", {1, 60}},
      {{2, 3, 4, 5}, "shape = [0, -1]", {2, 60}},
      {{2, 3, 4}, "shape = [0, 12]", {2, 12}},
      {{2, 3}, "shape = [3, 2]", {3, 2}},
      // A range of the input's dimensions.
      {{2, 3, 4, 5}, "shape = [12], axis_start = 1, axis_count = 2", {2, 12, 5}},
      {{2, 3, 4, 5}, "shape = [-1], axis_start = 2", {2, 3, 20}},
      {{2, 3, 4, 5}, "shape = [0, 1, -1], axis_start = 1, axis_count = 2", {2, 3, 1, 4, 5}},
      {{2, 3}, "shape = [1], axis_start = 2, axis_count = 0", {2, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(list_text(c.input) + " " + c.attribs);
    Importing m = one_input(c.input, std::string("y = reshape(x, ") + c.attribs + ");");
    m.run();
    // The stored shape is the resolved one: no 0, -1 or range reaches the node.
    EXPECT_EQ(m.node("y"), (Record{{"op", "reshape"}, {"input", "x"}, {"shape", c.shape}, {"output_shape", c.shape}}));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
    EXPECT_EQ(m.printed, "");
  }
}

TEST(NNEFReshape, ShapesThatDoNotFit) {
  const char* kMessage = "Invalid reshape, number of elements in reshape does not match original shape";
  // The messages show the shape after -1 was worked out. For [4, -1], 6 / 4 is cut to 1, and [4,
  // 1] holds 4 elements, not 6. Where -1 stands twice, one of them is still -1 in the message.
  for (const auto& [shape, cause] : std::vector<std::pair<const char*, const char*>>{
           {"[4, -1]", ": 6 elements of [6] into [4, 1]"}, {"[-1, -1, 6]", ": 6 elements of [6] into [-1, 1, 6]"}}) {
    SCOPED_TRACE(shape);
    Importing m = one_input({6}, std::string("y = reshape(x, shape = ") + shape + ");");
    expect_shape_failure(m, "y", {"x"}, std::string(kMessage) + cause);
    EXPECT_EQ(m.printed, "");
  }
  // With an extent of 0, any value for -1 would give 0 elements, so none can be derived. A start
  // of 3 lies past rank 2, start 1 with count 2 would end at 3, and a negative start is not
  // counted from the end.
  const struct {
    IntList input;
    const char* attribs;
  } refused[] = {
      {{0, 5}, "shape = [0, -1]"},                           // -1 beside an extent of 0
      {{2, 3}, "shape = [6], axis_start = 3"},               // no range of the input
      {{2, 3}, "shape = [6], axis_start = 1, axis_count = 2"},
      {{2, 3}, "shape = [6], axis_start = -1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.attribs);
    Importing m = one_input(c.input, std::string("y = reshape(x, ") + c.attribs + ");");
    EXPECT_THROW(m.run(), ValueError);
    EXPECT_FALSE(m.graph().has_node("y"));
  }
  // The first 0 copies the 6; the second has no input dimension at its place to copy.
  Importing zero_past_the_rank = one_input({6}, "y = reshape(x, shape = [0, 0]);");
  EXPECT_THROW(zero_past_the_rank.run(), IndexError);
  EXPECT_FALSE(zero_past_the_rank.graph().has_node("y"));
}

TEST(NNEFSqueeze, DropsTheListedAxes) {
  // The order of the axes does not matter, and squeezing the sole axis of [1] leaves rank 0. A
  // negative axis is not counted from the end: -1 on [1, 3] drops nothing and raises no error.
  const struct {
    IntList input;
    const char* axes;
    IntList shape;
  } cases[] = {
      {{1, 3, 1, 5}, "[0, 2]", {3, 5}}, {{1, 3, 1, 5}, "[2, 0]", {3, 5}}, {{1, 3}, "[-1]", {1, 3}},
      {{1}, "[0]", {}},                 {{2, 3}, "[]", {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(list_text(c.input) + " " + c.axes);
    Importing m = one_input(c.input, std::string("y = squeeze(x, axes = ") + c.axes + ");");
    m.run();
    // Squeeze is stored as a reshape, but with maintain_format set to false, a key that the
    // records of reshape and unsqueeze do not have.
    EXPECT_EQ(m.node("y"), (Record{{"op", "reshape"}, {"input", "x"}, {"shape", c.shape}, {"output_shape", c.shape},
                                   {"maintain_format", false}}));
  }
  Importing not_one = one_input({1, 3}, "y = squeeze(x, axes = [1]);");
  expect_shape_failure(not_one, "y", {"x"},
                       std::string("Invalid reshape, number of elements in reshape does not match original shape: "
                                   "squeezing axes [1] of an input of shape [1, 3] drops extents other than 1"));
  EXPECT_EQ(not_one.printed, "");
  Importing past_the_rank = one_input({1, 3}, "y = squeeze(x, axes = [5]);");
  expect_shape_failure(past_the_rank, "y", {"x"},
                       std::string("All items in axes must be less than rank of input: axes [5] of an input of shape "
                                   "[1, 3]"));
}

TEST(NNEFUnsqueeze, InsertsUnitAxes) {
  // Axes are positions in the output, so [0, 3] is valid for an input of rank 2, whose output has
  // rank 4. The exception to watch is -1, which puts the new axis before the last input dimension:
  // [3, 1, 4], not [3, 4, 1].
  const struct {
    const char* axes;
    IntList shape;
  } cases[] = {
      {"[0]", {1, 3, 4}}, {"[2]", {3, 4, 1}}, {"[0, 3]", {1, 3, 4, 1}}, {"[3, 0]", {1, 3, 4, 1}},
      {"[-1]", {3, 1, 4}}, {"[]", {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axes);
    Importing m = one_input({3, 4}, std::string("y = unsqueeze(x, axes = ") + c.axes + ");");
    m.run();
    EXPECT_EQ(m.node("y"), (Record{{"op", "reshape"}, {"input", "x"}, {"shape", c.shape}, {"output_shape", c.shape}}));
  }
  // One new axis makes the output 2 + 1 = 3 dimensions, and 5 is checked against that 3, not
  // against the input's rank.
  Importing past_the_rank = one_input({3, 4}, "y = unsqueeze(x, axes = [5]);");
  expect_shape_failure(past_the_rank, "y", {"x"},
                       std::string("All items in axes must be less than rank of output: axes [5] of an input of "
                                   "shape [3, 4] give an output of 3 dimensions"));
}

// A variable of shape [] is of rank 0 wherever it is read, as a constant of shape [] is.
TEST(NNEFUnsqueeze, AVariableOfRankZeroIsReadAsRankZero) {
  // The unsqueezed shapes would show a wrong rank: if v were read as [1], one more axis would give
  // u two dimensions instead of one. The add then broadcasts w, of shape [1, 1], against x.
  const Importing m = imported("x",
                               "  x = external(shape = [2, 3]);\n  v = variable(shape = [], label = 'v');\n"
                               "  r = relu(v);\n  u = unsqueeze(v, axes = [0]);\n  w = unsqueeze(v, axes = [0, 1]);\n"
                               "  y = add(x, w);");
  EXPECT_EQ(m.node("v").at("output_shape"), Value(IntList{}));
  EXPECT_EQ(m.node("v").at("np_tensor").as_array().shape(), Shape{});
  EXPECT_EQ(m.node("r").at("output_shape"), Value(IntList{}));
  EXPECT_EQ(m.node("u").at("output_shape"), Value(IntList{1}));
  EXPECT_EQ(m.node("w").at("output_shape"), Value(IntList{1, 1}));
  EXPECT_EQ(m.node("y").at("output_shape"), Value(IntList{2, 3}));
}

// ---- transpose ----

TEST(NNEFTranspose, PermutedShapes) {
  // Output dimension i has the extent of input dimension axes[i], so [0, 2, 3, 1] turns [1, 3,
  // 224, 224] into [1, 224, 224, 3]. The node holds a full list of non-negative axes: -1 of rank 2
  // becomes 1, and a list shorter than the rank is completed with the axes it leaves off at the
  // end.
  const struct {
    IntList input;
    const char* axes;
    IntList stored_axes;
    IntList shape;
  } cases[] = {
      {{1, 3, 224, 224}, "[0, 2, 3, 1]", {0, 2, 3, 1}, {1, 224, 224, 3}},
      {{5, 7}, "[1, 0]", {1, 0}, {7, 5}},
      {{5, 7}, "[-1, 0]", {1, 0}, {7, 5}},          // counted from the start
      {{2, 3, 4}, "[1, 0]", {1, 0, 2}, {3, 2, 4}},  // the trailing axis stays
      {{}, "[]", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(list_text(c.input) + " " + c.axes);
    Importing m = one_input(c.input, std::string("y = transpose(x, axes = ") + c.axes + ");");
    m.run();
    EXPECT_EQ(m.node("y"), (Record{{"op", "transpose"}, {"input", "x"}, {"axes", c.stored_axes}, {"output_shape", c.shape}}));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
  }
  // Axes that are no permutation would leave an axis out or take one twice.
  for (const auto& [input, axes] : std::vector<std::pair<IntList, const char*>>{
           {{5, 7}, "[2, 0]"}, {{}, "[0]"}, {{5, 7}, "[-3, 0]"}, {{5, 7}, "[0, 0]"}, {{5, 7}, "[1, 0, 1]"}}) {
    // The message quotes the axes as the graph file has them, so -3 appears as -3. The cases cover
    // an axis past the rank, one still negative after counting from the end, a repeated axis and a
    // list longer than the rank.
    SCOPED_TRACE(axes);
    Importing m = one_input(input, std::string("y = transpose(x, axes = ") + axes + ");");
    expect_shape_failure(m, "y", {"x"},
                         std::string("The axes ") + axes + " are no permutation of the " +
                             std::to_string(input.size()) + " dimensions of the input of shape " + list_text(input));
  }
}

}  // namespace
}  // namespace kestrova_qnf::nnef_test
