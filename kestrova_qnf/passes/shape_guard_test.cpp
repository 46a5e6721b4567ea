// The Shape guard: each checked layer kind accepted at the shape the layer contract gives it
// and refused, naming the layer, one entry off; and the guard on the way to the writer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/shape_guard.hpp"

namespace kestrova_qnf {
namespace {

// One operand-free node per shape, then the node under test ("t") reading them.
Graph graph_of(const std::vector<std::pair<std::string, IntList>>& operands, Record tested) {
  // The names in operands must be the ones the tested Record names; the edges come from this list
  // and not from the Record. The constants carry a shape and no tensor, since the guard compares
  // recorded shapes.
  Graph g;
  for (const auto& [name, shape] : operands) {
    g.add_node(name, Record{{"op", "constant"}, {"output_shape", shape}});
    g.add_edge(name, "t");
  }
  g.add_node("t", std::move(tested));
  return g;
}

// Turns the guard's outcome into text: the message of its ValueError, or "" when it accepts the
// graph. An exception of another type is not caught here and fails the test. The graph is taken by
// non-const reference, as check_layer_shapes takes it, so a caller needs a named graph.
std::string guard_error(Graph& g) {
  try {
    check_layer_shapes(g);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// Each case is run twice, at the shape the contract gives and at another one, so a guard that
// skipped the layer kind would fail on the second run and one that computed a different shape on
// the first.
TEST(ShapeGuard, EachCheckedLayerKindHasTheContractsShape) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, IntList>> operands;
    Record node;  // its output_shape is the one the contract gives
    IntList wrong;  // another output_shape, refused
  };
  // Four-entry windows in NHWC order, with the batch and channel entries neutral. A case adds its
  // output_shape through with(); the depthwise case writes its own Record, to cover windows of two
  // entries, for height and width alone.
  const Record conv{{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", 1},
                    {"stride", IntList{1, 2, 2, 1}}, {"dilation", IntList{1, 1, 1, 1}},
                    {"head", IntList{0, 1, 1, 0}}, {"tail", IntList{0, 1, 1, 0}}};
  // Takes the Record by value, so the shared conv stays as it is and a case gets its own copy with
  // the extra keys merged in.
  auto with = [](Record r, Record more) {
    r.update(more);
    return r;
  };
  // Worked extents: the 3x3 conv gives (7 + 1 + 1 - 2 - 1) / 2 + 1 = 4 by (9 + 1 + 1 - 2 - 1) / 2
  // + 1 = 5. The depthwise one, at dilation 2, gives 6 - 2 * 2 - 1 + 1 = 2, with 4 channels
  // although the filter's last entry is 1. The padded max pool gives (5 + 1 + 1 - 2 - 1) / 2 + 1 =
  // 3. In the backwards slice, axis 1 takes positions 1 and 3, and the last axis takes 4, 2 and 0:
  // its end of -1 stands for the place before position 0, not for the last position.
  const std::vector<Case> cases = {
      {"add broadcasting [C] over NHWC", {{"x", {1, 4, 5, 3}}, {"y", {3}}},
       {{"op", "add"}, {"x", "x"}, {"y", "y"}, {"output_shape", IntList{1, 4, 5, 3}}}, {1, 1, 1, 3}},
      {"mul both ways", {{"x", {4, 1}}, {"y", {1, 5}}},
       {{"op", "mul"}, {"x", "x"}, {"y", "y"}, {"output_shape", IntList{4, 5}}}, {4, 1}},
      {"open batch matches", {{"x", {-1, 6}}, {"y", {1, 6}}},
       {{"op", "sub"}, {"x", "x"}, {"y", "y"}, {"output_shape", IntList{1, 6}}}, {1, 1, 6}},
      {"prelu slopes", {{"x", {1, 2, 2, 4}}, {"s", {4}}},
       {{"op", "prelu"}, {"x", "x"}, {"scales", "s"}, {"output_shape", IntList{1, 2, 2, 4}}}, {1, 2, 2, 1}},
      {"conv 3x3 stride 2 pad 1", {{"x", {1, 7, 9, 3}}, {"w", {3, 3, 3, 8}}},
       with(conv, {{"output_shape", IntList{1, 4, 5, 8}}}), {1, 1, 1, 8}},
      {"depthwise conv, two-entry windows", {{"x", {1, 6, 6, 4}}, {"w", {3, 3, 4, 1}}},
       {{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", 4}, {"stride", IntList{1, 1}},
        {"dilation", IntList{2, 2}}, {"output_shape", IntList{1, 2, 2, 4}}},
       {1, 2, 2, 1}},
      {"average pool 2x2", {{"x", {1, 6, 8, 3}}},
       {{"op", "avg_pool"}, {"input", "x"}, {"size", IntList{2, 2}}, {"stride", IntList{2, 2}},
        {"output_shape", IntList{1, 3, 4, 3}}},
       {1, 1, 1, 3}},
      {"max pool with padding", {{"x", {1, 5, 5, 2}}},
       {{"op", "max_pool"}, {"input", "x"}, {"size", IntList{1, 3, 3, 1}}, {"stride", IntList{1, 2, 2, 1}},
        {"head", IntList{1, 1}}, {"tail", IntList{1, 1}}, {"output_shape", IntList{1, 3, 3, 2}}},
       {1, 2, 2, 2}},
      {"concat on the last axis", {{"a", {1, 2, 3}}, {"b", {1, 2, 5}}},
       {{"op", "concat"}, {"values", TextList{"a", "b"}}, {"axis", -1}, {"output_shape", IntList{1, 2, 8}}},
       {1, 2, 3}},
      {"reshape keeps the element count", {{"x", {2, 3, 4}}},
       {{"op", "reshape"}, {"input", "x"}, {"output_shape", IntList{6, 4}}}, {6, 5}},
      {"shuffle", {{"x", {1, 2, 3, 4}}},
       {{"op", "transpose"}, {"input", "x"}, {"axes", IntList{0, 3, 1, 2}}, {"output_shape", IntList{1, 4, 2, 3}}},
       {1, 2, 3, 4}},
      {"slice of two listed axes, one counted from the last, backwards", {{"x", {4, 6, 5}}},
       {{"op", "slice"}, {"input", "x"}, {"axes", IntList{1, -1}}, {"begin", IntList{1, 4}}, {"end", IntList{5, -1}},
        {"strides", IntList{2, -2}}, {"output_shape", IntList{4, 2, 3}}},
       {4, 2, 5}},
      {"slice without strides", {{"x", {1, 6, 5, 2}}},
       {{"op", "slice"}, {"input", "x"}, {"axes", IntList{0, 1, 2, 3}}, {"begin", IntList{0, 2, 0, 1}},
        {"end", IntList{1, 6, 5, 2}}, {"output_shape", IntList{1, 4, 5, 1}}},
       {1, 4, 5, 2}},
      {"pad", {{"x", {1, 4, 4, 3}}},
       {{"op", "pad"}, {"input", "x"}, {"head", IntList{0, 1, 2, 0}}, {"tail", IntList{0, 1, 0, 0}},
        {"output_shape", IntList{1, 6, 6, 3}}},
       {1, 4, 4, 3}},
      {"mean over two axes, kept", {{"x", {1, 4, 5, 3}}},
       {{"op", "mean_reduce"}, {"input", "x"}, {"axes", IntList{1, 2}}, {"output_shape", IntList{1, 1, 1, 3}}},
       {1, 1, 1, 4}},
      {"sum over the last axis, dropped", {{"x", {2, 3}}},
       {{"op", "sum_reduce"}, {"input", "x"}, {"axes", IntList{-1}}, {"output_shape", IntList{2}}}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Graph right = graph_of(c.operands, c.node);
    // Accepting the right shape first shows that the refusal below comes from the changed
    // output_shape and from nothing else in the Record.
    EXPECT_EQ(guard_error(right), "");
    // The cases are const, so the wrong shape goes into a copy; set replaces the shape that the
    // case recorded.
    Record wrong_node = c.node;
    wrong_node.set("output_shape", c.wrong);
    Graph wrong = graph_of(c.operands, wrong_node);
    const std::string error = guard_error(wrong);
    // Only the layer, its op and the recorded shape are compared here, for example "Layer 't'
    // (add) has the Shape [1, 1, 1, 3]". The shape the guard computed is compared in the tests
    // further down.
    EXPECT_THAT(error, ::testing::HasSubstr(fmt::format("Layer 't' ({}) has the Shape [{}]",
                                                        c.node.at("op").as_text(), fmt::join(c.wrong, ", "))));
  }
}

TEST(ShapeGuard, OperandsThatDoNotFitAreRefusedAndUnknownFormsLeftAlone) {
  // The last extents are 3 and 4, and neither is 1, so no broadcast exists and the message has no
  // expected shape to give.
  Graph no_broadcast = graph_of({{"x", {2, 3}}, {"y", {4}}},
                                {{"op", "add"}, {"x", "x"}, {"y", "y"}, {"output_shape", IntList{2, 3}}});
  EXPECT_THAT(guard_error(no_broadcast), ::testing::HasSubstr("give no shape (its operands do not fit together)"));
  // The parts differ on axis 1 (2 against 3), which is not the joined one. The recorded [2, 2] is
  // what summing axis 0 over the first part's shape would give, so the refusal depends on
  // comparing the other axes as well.
  Graph parts_disagree = graph_of({{"a", {1, 2}}, {"b", {1, 3}}},
                                  {{"op", "concat"}, {"values", TextList{"a", "b"}}, {"axis", 0},
                                   {"output_shape", IntList{2, 2}}});
  EXPECT_THAT(guard_error(parts_disagree), ::testing::HasSubstr("Layer 't' (concat)"));
  // An operand without a recorded shape, and a layer type the guard does not know.
  Graph unknown = graph_of({{"x", {2, 3}}}, {{"op", "matmul"}, {"A", "x"}, {"B", "x"}, {"output_shape", IntList{9}}});
  // No node is called "nowhere", so this add has an operand without a shape. Its own [5] is no
  // broadcast result of anything with [2, 3], and the matmul's [9] is just as odd: the empty
  // message shows that both nodes were skipped, not that their shapes matched.
  unknown.add_node("u", Record{{"op", "add"}, {"x", "nowhere"}, {"y", "x"}, {"output_shape", IntList{5}}});
  EXPECT_EQ(guard_error(unknown), "");
}

// A layer whose parameters name axes its operand does not have is refused naming it and them:
// a file of such a layer computes nothing by the layer contract. (A slice that lists four of
// the five axes of its operand is a slice by the contract, but not of the Shape it records.)
TEST(ShapeGuard, ParametersOfAnotherRankThanTheOperandAreRefused) {
  // The refusal is a part of the message, not the whole of it; the layer's name and the closing
  // words are checked for every case in the loop.
  struct Case {
    const char* what;
    IntList operand;
    Record node;  // reading "x" under its operand key
    std::string refusal;
  };
  // Leaves out the strides, so the guard fills in a step of 1 for each listed axis. That is why
  // the first case expects five strides in the message beside four begins and four ends.
  const auto slice = [](IntList axes, IntList begin, IntList end, IntList shape) {
    return Record{{"op", "slice"}, {"input", "x"}, {"axes", axes}, {"begin", begin}, {"end", end},
                  {"output_shape", shape}};
  };
  // In the second case the four listed axes keep 1, 2, 3 - 1 = 2 and 1 positions and the unlisted
  // fifth keeps its 1, so the result has rank 5 and the recorded rank 4 is refused as a wrong
  // Shape. Negative axes count from the last: with rank 2, -1 is axis 1, so [1, -1] lists one axis
  // twice, while -3 falls before the first. The message quotes the axis as the Record writes it.
  // The softmax records its operand's own shape, so only its axes can cause the refusal.
  const std::vector<Case> cases = {
      {"slice bounds of four axes for five", {1, 2, 3, 5, 1},
       slice({0, 1, 2, 3, 4}, {0, 0, 1, 0}, {2, 3, 4, 1}, {2, 3, 3, 1}),
       "reads an operand of shape [1, 2, 3, 5, 1], but its axes [0, 1, 2, 3, 4], begins [0, 0, 1, 0], ends [2, 3, "
       "4, 1] and strides [1, 1, 1, 1, 1] are not one entry per sliced axis"},
      {"a slice of four of five axes, of a Shape of four", {1, 2, 3, 5, 1},
       slice({0, 1, 2, 3}, {0, 0, 1, 0}, {1, 2, 3, 1}, {2, 2, 1, 1}),
       "has the Shape [2, 2, 1, 1], but by the layer contract its operands and parameters give [1, 2, 2, 1, 1]"},
      {"a slice of an axis past the last", {4, 6}, slice({2}, {0}, {1}, {4, 6}),
       "its axes [2] name axis 2, which a tensor of rank 2 does not have"},
      {"a permutation of four axes for five", {1, 2, 3, 5, 1},
       Record{{"op", "transpose"}, {"input", "x"}, {"axes", IntList{0, 1, 3, 2}}, {"output_shape", IntList{2, 3, 1, 5}}},
       "its permutation [0, 1, 3, 2] is no permutation of its 5 axes"},
      {"pad amounts for three axes of four", {1, 4, 4, 3},
       Record{{"op", "pad"}, {"input", "x"}, {"head", IntList{0, 1, 1}}, {"tail", IntList{0, 1, 1}},
              {"output_shape", IntList{1, 6, 6, 3}}},
       "its amounts before [0, 1, 1] and after [0, 1, 1] are not one entry per axis"},
      {"a reduction over an axis past the last", {2, 3},
       Record{{"op", "max_reduce"}, {"input", "x"}, {"axes", IntList{2}}, {"output_shape", IntList{2}}},
       "its axes [2] name axis 2, which a tensor of rank 2 does not have"},
      {"a reduction over one axis twice", {2, 3},
       Record{{"op", "prod_reduce"}, {"input", "x"}, {"axes", IntList{1, -1}}, {"output_shape", IntList{2}}},
       "its axes [1, -1] name axis -1 twice"},
      {"a softmax over an axis past the first", {2, 3},
       Record{{"op", "softmax"}, {"x", "x"}, {"axes", IntList{-3}}, {"output_shape", IntList{2, 3}}},
       "its axes [-3] name axis -3, which a tensor of rank 2 does not have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = graph_of({{"x", c.operand}}, c.node);
    const std::string error = guard_error(g);
    EXPECT_THAT(error, ::testing::HasSubstr(fmt::format("Layer 't' ({}) ", c.node.at("op").as_text())));
    EXPECT_THAT(error, ::testing::HasSubstr(c.refusal));
    // This ending is expected of both kinds of refusal, the parameters that do not fit the rank
    // and the wrong Shape of the second case.
    EXPECT_THAT(error, ::testing::HasSubstr("the converted graph is inconsistent, and no file is written"));
  }
}

// The guard runs at the end of optimize(), before any writer sees the graph.
TEST(ShapeGuard, OptimizeRefusesAGraphWithAWrongShape) {
  ReaderResult read;
  read.graph.add_node("in", Record{{"op", "external"}, {"output_shape", IntList{1, 4, 5, 3}}});
  read.graph.add_node("b", Record{{"op", "constant"}, {"output_shape", IntList{3}}});
  // [1, 4, 5, 3] with [3] broadcasts to [1, 4, 5, 3]; the recorded shape has the right rank and
  // channels but 1 for height and width.
  read.graph.add_node("r", Record{{"op", "add"}, {"x", "in"}, {"y", "b"}, {"output_shape", IntList{1, 1, 1, 3}}});
  read.graph.add_edge("in", "r");
  read.graph.add_edge("b", "r");
  // Unlike the constants of graph_of, this one gets its data too, because the graph goes through
  // the whole of optimize() and not just the guard.
  read.graph.node("b").set("np_tensor", NdArray::zeros(dtypes::float32, {3}));
  read.inputs = {"in"};
  read.outputs = {"r"};
  // The result is moved into the passes, so read must not be used after this line. The constructor
  // stands outside the try block: a ValueError thrown there would not count as the refusal.
  GraphPasses passes(GraphPasses::FromReaderResult{}, std::move(read), PipelineOptions{});
  try {
    passes.optimize();
    // Without this line an optimize() that returned normally would let the test pass with nothing
    // checked.
    ADD_FAILURE() << "not refused";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Layer 'r' (add) has the Shape [1, 1, 1, 3], but by the layer "
                                               "contract its operands and parameters give [1, 4, 5, 3]"));
  }
}

}  // namespace
}  // namespace kestrova_qnf
