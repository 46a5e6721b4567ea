// The NCHW-to-NHWC post-pass on hand-built graphs: shapes and layout keys, the transposes it
// takes out (and what names them), constant operands and conv filters checked on values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/nnef_reader/nnef_test_support.hpp"

namespace kestrova_qnf::nnef_test {
namespace {

// Both keys start equal, so a test can tell which of them the pass rewrites: for an external it is
// `output_shape` alone.
Record external(IntList shape) { return Record{{"op", "external"}, {"shape", shape}, {"output_shape", shape}}; }
// The record names its operand, but the edge to it has to be given to build separately. The pass
// uses both: edges to find neighbours, names to re-point operands.
Record unary(const char* op, const char* x, IntList shape) {
  return Record{{"op", op}, {"x", x}, {"output_shape", shape}};
}
// The axes are exactly the ones the pass looks for; a transpose with other axes is left in the
// graph. `shape` is the result's shape, so callers write it in NHWC order already.
Record nhwc_transpose(const char* input, IntList shape) {
  return Record{{"op", "transpose"}, {"input", input}, {"axes", IntList{0, 2, 3, 1}}, {"output_shape", shape}};
}
// The dimensions are taken from the array itself, so `shape`, `output_shape` and `np_tensor` agree
// at the start and a later difference comes from the pass.
Record constant(const NdArray& a) {
  const IntList shape(a.shape().begin(), a.shape().end());
  return Record{{"op", "constant"}, {"shape", shape}, {"output_shape", shape}, {"np_tensor", a}};
}

// The format is compared as exact text, so "NCHW" in capitals leaves the shape alone just as
// "nhwc" does. The three-dimensional external keeps its shape under each of the formats.
TEST(NNEFLayoutPass, ExternalsFollowNnefFormatExactly) {
  for (const auto& [format, expected] : std::vector<std::pair<std::string, IntList>>{
           {"nchw", {1, 224, 224, 3}}, {"nhwc", {1, 3, 224, 224}}, {"NCHW", {1, 3, 224, 224}}}) {
    NNEFImporter r = bare_reader(format);
    build(r.nxgraph, {{"a", external({1, 3, 224, 224})}, {"b", external({1, 3, 224})}}, {});
    r.convert_operations();
    EXPECT_EQ(r.nxgraph.node("a").at("output_shape"), Value(expected)) << format;
    // The pass sets only `output_shape` on an external; `shape` goes on holding the order the
    // model declared.
    EXPECT_EQ(r.nxgraph.node("a").at("shape"), Value(IntList{1, 3, 224, 224}));
    EXPECT_EQ(r.nxgraph.node("b").at("output_shape"), Value(IntList{1, 3, 224}));
  }
}

// One node per kind of layout key, each reading x directly where it can, so that a wrong
// renumbering shows on that node alone. The axis mapping under test is 0 to 0, 1 to 3, 2 to 1 and
// 3 to 2.
TEST(NNEFLayoutPass, FourDimensionalNodesAndTheirLayoutKeys) {
  NNEFImporter r = bare_reader();
  build(r.nxgraph,
        {{"x", external({1, 64, 112, 112})},
         {"relu", unary("relu", "x", {1, 64, 112, 112})},
         {"flat", Record{{"op", "reshape"}, {"input", "relu"}, {"shape", IntList{1, 2048, 1, 1}},
                         {"output_shape", IntList{1, 2048, 1, 1}}}},
         {"vec", Record{{"op", "reshape"}, {"input", "flat"}, {"shape", IntList{1, 1000}}, {"output_shape", IntList{1, 1000}}}},
         {"c0", Record{{"op", "concat"}, {"values", TextList{"x", "x"}}, {"axis", 0}, {"output_shape", IntList{2, 64, 112, 112}}}},
         {"c1", Record{{"op", "concat"}, {"values", TextList{"x", "x"}}, {"axis", 1}, {"output_shape", IntList{1, 128, 112, 112}}}},
         {"c2", Record{{"op", "concat"}, {"values", TextList{"x", "x"}}, {"axis", 2}, {"output_shape", IntList{1, 64, 224, 112}}}},
         {"c3", Record{{"op", "concat"}, {"values", TextList{"x", "x"}}, {"axis", 3}, {"output_shape", IntList{1, 64, 112, 224}}}},
         {"s2", Record{{"op", "slice"}, {"input", "x"}, {"axes", IntList{2, 3}}, {"begin", IntList{0, 1}},
                       {"end", IntList{5, 6}}, {"output_shape", IntList{1, 64, 5, 5}}}},
         {"s4", Record{{"op", "slice"}, {"input", "x"}, {"axes", IntList{0, 1, 2, 3}}, {"begin", IntList{0, 1, 2, 3}},
                       {"end", IntList{1, 9, 8, 7}}, {"output_shape", IntList{1, 8, 6, 4}}}},
         {"pool", Record{{"op", "max_pool"}, {"input", "x"}, {"size", IntList{1, 1, 3, 2}},
                         {"stride", IntList{1, 1, 2, 2}}, {"output_shape", IntList{1, 64, 56, 56}}}},
         // A stride per spatial axis stays as it is.
         {"sep", Record{{"op", "separable_conv"}, {"input", "x"}, {"stride", IntList{2, 1}},
                        {"output_shape", IntList{1, 64, 56, 112}}}}},
        {{"x", "relu"}, {"relu", "flat"}, {"flat", "vec"}, {"x", "c0"}, {"x", "c1"}, {"x", "c2"}, {"x", "c3"},
         {"x", "s2"}, {"x", "s4"}, {"x", "pool"}, {"x", "sep"}});
  r.convert_operations();
  const Graph& g = r.nxgraph;
  EXPECT_EQ(g.node("relu").at("output_shape"), Value(IntList{1, 112, 112, 64}));
  EXPECT_EQ(g.node("flat").at("output_shape"), Value(IntList{1, 1, 1, 2048}));
  // A reshape to four dimensions has its target `shape` reordered together with `output_shape`;
  // the two would contradict each other otherwise. "vec" has a two-entry output shape, so the walk
  // passes over it.
  EXPECT_EQ(g.node("flat").at("shape"), Value(IntList{1, 1, 1, 2048}));
  EXPECT_EQ(g.node("vec").at("shape"), Value(IntList{1, 1000}));
  EXPECT_EQ(g.node("c0").at("axis"), Value(0));
  EXPECT_EQ(g.node("c1").at("axis"), Value(3));
  EXPECT_EQ(g.node("c2").at("axis"), Value(1));
  EXPECT_EQ(g.node("c3").at("axis"), Value(2));
  // Axes 2 and 3 become 1 and 2 and keep their relative order, so the bounds stay in place.
  EXPECT_EQ(g.node("s2").at("axes"), Value(IntList{1, 2}));
  EXPECT_EQ(g.node("s2").at("begin"), Value(IntList{0, 1}));
  // With all four axes listed, the bounds move instead of the axes. Channels ran from 1 to 9 in
  // second place and now stand last, so begin [0, 1, 2, 3] reads [0, 2, 3, 1] and end [1, 9, 8, 7]
  // reads [1, 8, 7, 9].
  EXPECT_EQ(g.node("s4").at("begin"), Value(IntList{0, 2, 3, 1}));
  EXPECT_EQ(g.node("s4").at("end"), Value(IntList{1, 8, 7, 9}));
  EXPECT_EQ(g.node("s4").at("axes"), Value(IntList{0, 1, 2, 3}));
  // A four-entry window is reordered like a shape: [1, 1, 3, 2] has height 3 and width 2 at the
  // end, and [1, 3, 2, 1] has them in the middle.
  EXPECT_EQ(g.node("pool").at("size"), Value(IntList{1, 3, 2, 1}));
  EXPECT_EQ(g.node("pool").at("stride"), Value(IntList{1, 2, 2, 1}));
  EXPECT_EQ(g.node("sep").at("stride"), Value(IntList{2, 1}));
  EXPECT_EQ(g.node("sep").at("output_shape"), Value(IntList{1, 56, 112, 64}));
}

// The axes a node holds count its own dimensions: they follow its shape into NHWC, and
// stay where a removed transpose has made the node NHWC already.
TEST(NNEFLayoutPass, AxesAreRenumberedWithTheShapesTheyCount) {
  // Negative axes count from the end, so -3 of four dimensions is axis 1 and becomes 3, while an
  // empty list stays empty. In [3, -3] the entries become 2 and 3 in turn.
  const struct {
    const char* op;
    const char* key;
    Value before, after;
  } cases[] = {
      {"sum_reduce", "axes", IntList{1}, IntList{3}},
      {"mean_reduce", "axes", IntList{2, 3}, IntList{1, 2}},
      {"max_reduce", "axes", IntList{3, 1}, IntList{2, 3}},
      {"min_reduce", "axes", IntList{}, IntList{}},
      {"softmax", "axes", IntList{1}, IntList{3}},
      {"softmax", "axes", IntList{3, -3}, IntList{2, 3}},
      {"concat", "axis", -3, 3},
      {"stack", "axis", 1, 3},
      {"stack", "axis", 0, 0},
  };
  for (const auto& c : cases) {
    // Each case runs twice. After a relu the node is still NCHW and has to be converted; after an
    // NHWC transpose it is reached by the removed node and must keep both its axes and its shape.
    for (const bool behind_transpose : {false, true}) {
      SCOPED_TRACE(std::string(c.op) + " " + c.before.repr() + (behind_transpose ? " behind a transpose" : ""));
      NNEFImporter r = bare_reader();
      // The same output shape serves both runs. It is read as NCHW after the relu, giving [1, 4,
      // 2, 8], and as NHWC already after the transpose, where it stays [1, 8, 4, 2].
      Record node{{"op", c.op}, {"input", "t"}, {c.key, c.before}, {"output_shape", IntList{1, 8, 4, 2}}};
      build(r.nxgraph,
            {{"x", external({1, 8, 4, 2})},
             {"t", behind_transpose ? nhwc_transpose("x", {1, 4, 2, 8}) : unary("relu", "x", {1, 8, 4, 2})},
             {"n", node}},
            {{"x", "t"}, {"t", "n"}});
      r.convert_operations();
      const Record& n = r.nxgraph.node("n");
      EXPECT_EQ(n.at(c.key), behind_transpose ? c.before : c.after);
      EXPECT_EQ(n.at("output_shape"), Value(behind_transpose ? IntList{1, 8, 4, 2} : IntList{1, 4, 2, 8}));
    }
  }
}

// Each begin and end belongs to the axis at the same position, so sorting the axes must carry the
// bounds along. Axes [3, 1, 2] become [2, 3, 1]; put in ascending order, their begins [1, 2, -1]
// turn into [-1, 1, 2] and their ends [3, 5, 0] into [0, 3, 5].
TEST(NNEFLayoutPass, SliceAxesKeepTheirBoundsAndComeInAxisOrder) {
  NNEFImporter r = bare_reader();
  build(r.nxgraph,
        {{"x", external({1, 8, 6, 4})},
         {"one", Record{{"op", "slice"}, {"input", "x"}, {"axes", IntList{1}}, {"begin", IntList{2}},
                        {"end", IntList{5}}, {"output_shape", IntList{1, 3, 6, 4}}}},
         {"three", Record{{"op", "slice"}, {"input", "x"}, {"axes", IntList{3, 1, 2}}, {"begin", IntList{1, 2, -1}},
                          {"end", IntList{3, 5, 0}}, {"output_shape", IntList{1, 3, 1, 2}}}}},
        {{"x", "one"}, {"x", "three"}});
  r.convert_operations();
  const Record& one = r.nxgraph.node("one");
  EXPECT_EQ(one.at("axes"), Value(IntList{3}));
  EXPECT_EQ(one.at("begin"), Value(IntList{2}));
  EXPECT_EQ(one.at("end"), Value(IntList{5}));
  const Record& three = r.nxgraph.node("three");
  EXPECT_EQ(three.at("axes"), Value(IntList{1, 2, 3}));
  // The bounds -1 and 0 stay as written, negative value included, and move as a pair from the
  // third place to the first.
  EXPECT_EQ(three.at("begin"), Value(IntList{-1, 1, 2}));
  EXPECT_EQ(three.at("end"), Value(IntList{0, 3, 5}));
  EXPECT_EQ(three.at("output_shape"), Value(IntList{1, 1, 2, 3}));
}

// The mark that a node is NHWC already spreads along edges: relu gets it from the transpose and
// pool from relu, though pool never names the transpose. One marked producer is enough, as "other"
// shows with its second operand. The reader's format is "nhwc", so x itself keeps its shape.
TEST(NNEFLayoutPass, AnNhwcTransposeIsTakenOutAndWhatFollowsIsLeftAsItIs) {
  NNEFImporter r = bare_reader("nhwc", {"pool"});
  build(r.nxgraph,
        {{"x", external({1, 8, 4, 4})},
         {"t", nhwc_transpose("x", {1, 4, 4, 8})},
         {"relu", unary("relu", "t", {1, 4, 4, 8})},
         {"pool", Record{{"op", "max_pool"}, {"input", "relu"}, {"size", IntList{1, 2, 2, 1}},
                         {"stride", IntList{1, 2, 2, 1}}, {"output_shape", IntList{1, 2, 2, 8}}}},
         // Consumers that name the transpose under other keys are re-pointed too.
         {"cat", Record{{"op", "concat"}, {"values", TextList{"t", "relu"}}, {"axis", 3}, {"output_shape", IntList{1, 4, 4, 16}}}},
         {"mm", Record{{"op", "matmul"}, {"A", "t"}, {"B", "t"}, {"output_shape", IntList{1, 4, 4, 4}}}},
         {"both", Record{{"op", "add"}, {"x", "t"}, {"y", "t"}, {"output_shape", IntList{1, 4, 4, 8}}}},
         {"other", Record{{"op", "add"}, {"x", "x"}, {"y", "t"}, {"output_shape", IntList{1, 4, 4, 8}}}},
         {"keep", Record{{"op", "transpose"}, {"input", "x"}, {"axes", IntList{0, 3, 1, 2}}, {"output_shape", IntList{1, 4, 8, 4}}}}},
        {{"x", "t"}, {"t", "relu"}, {"relu", "pool"}, {"t", "cat"}, {"relu", "cat"}, {"t", "mm"}, {"t", "both"},
         {"x", "other"}, {"t", "other"}, {"x", "keep"}});
  r.convert_operations();
  const Graph& g = r.nxgraph;
  EXPECT_FALSE(g.has_node("t"));
  EXPECT_EQ(g.node("relu").at("x"), Value("x"));
  EXPECT_EQ(g.node("relu").at("output_shape"), Value(IntList{1, 4, 4, 8}));
  EXPECT_EQ(g.node("pool").at("size"), Value(IntList{1, 2, 2, 1}));
  EXPECT_EQ(g.node("pool").at("output_shape"), Value(IntList{1, 2, 2, 8}));
  // Inside a list operand only the entry that names the transpose changes; "relu" beside it stays.
  EXPECT_EQ(g.node("cat").at("values"), Value(TextList{"x", "relu"}));
  EXPECT_EQ(g.node("cat").at("axis"), Value(3));
  EXPECT_EQ(g.node("mm").at("A"), Value("x"));
  EXPECT_EQ(g.node("mm").at("B"), Value("x"));
  EXPECT_EQ(g.node("both").at("x"), Value("x"));
  EXPECT_EQ(g.node("both").at("y"), Value("x"));
  EXPECT_EQ(g.node("other").at("y"), Value("x"));
  // This transpose has other axes, so the walk leaves the record whole, output shape included.
  // Reordering the shape without the axes would make the two disagree.
  EXPECT_EQ(g.node("keep"), (Record{{"op", "transpose"}, {"input", "x"}, {"axes", IntList{0, 3, 1, 2}},
                                    {"output_shape", IntList{1, 4, 8, 4}}}));
  // Removing "t" drops its edges, and the edges from x are added after the walk. "other" had an
  // edge from x before, and "both" and "mm" name x twice, yet each ends with one predecessor;
  // "cat" has relu as its second.
  for (const char* consumer : {"relu", "cat", "mm", "both", "other"}) {
    EXPECT_TRUE(g.has_edge("x", consumer)) << consumer;
    EXPECT_EQ(g.predecessors(consumer).size(), std::string(consumer) == "cat" ? 2u : 1u) << consumer;
  }
}

// While t1 is handled, t2 is re-pointed to x and an edge from x to t2 is noted. t2 is then taken
// out as well, so that edge has lost its end by the time edges are added and must be skipped. The
// edge noted for t2, from x to "out", is the one that remains.
TEST(NNEFLayoutPass, TwoNhwcTransposesInARowLeaveNoEmptyNodeBehind) {
  NNEFImporter r = bare_reader("nhwc", {"out"});
  build(r.nxgraph,
        {{"x", external({1, 8, 4, 4})},
         {"t1", nhwc_transpose("x", {1, 4, 4, 8})},
         {"t2", nhwc_transpose("t1", {1, 4, 8, 4})},
         {"out", unary("relu", "t2", {1, 4, 8, 4})}},
        {{"x", "t1"}, {"t1", "t2"}, {"t2", "out"}});
  r.convert_operations();
  EXPECT_EQ(r.nxgraph.nodes(), (std::vector<std::string>{"x", "out"}));
  EXPECT_EQ(r.nxgraph.node("out").at("x"), Value("x"));
  EXPECT_EQ(r.nxgraph.edges(), (std::vector<Graph::Edge>{{"x", "out"}}));
}

// Order matters here. "conv" is visited first and already holds [1, 8, 8, 16] when the transpose
// is reached, so it can stand in for the output under the name "out" without another change of
// shape. The transpose's record is dropped before the rename, because both nodes would otherwise
// hold that name.
TEST(NNEFLayoutPass, AModelOutputTransposeGivesItsNameToItsProducer) {
  NNEFImporter r = bare_reader("nhwc", {"out", "side"});
  build(r.nxgraph,
        {{"x", external({1, 3, 8, 8})},
         {"conv", Record{{"op", "relu"}, {"x", "x"}, {"output_shape", IntList{1, 16, 8, 8}}}},
         {"out", nhwc_transpose("conv", {1, 8, 8, 16})},
         // Another consumer of the producer, reached after the rename.
         {"side", Record{{"op", "add"}, {"x", "conv"}, {"y", "conv"}, {"output_shape", IntList{1, 16, 8, 8}}}},
         // A consumer of the output transpose itself: NHWC already.
         {"after", unary("sigmoid", "out", {1, 8, 8, 16})}},
        {{"x", "conv"}, {"conv", "out"}, {"conv", "side"}, {"out", "after"}});
  r.convert_operations();
  const Graph& g = r.nxgraph;
  EXPECT_FALSE(g.has_node("conv"));
  // The name now belongs to the producer's record, so its op is relu and no longer transpose.
  EXPECT_EQ(g.node("out").at("op"), Value("relu"));
  EXPECT_EQ(g.node("out").at("output_shape"), Value(IntList{1, 8, 8, 16}));
  // The renamed node comes last in node order, so code that walks the nodes must not count on the
  // producer's former place.
  EXPECT_EQ(g.nodes().back(), "out");
  EXPECT_EQ(g.node("side").at("x"), Value("out"));
  EXPECT_EQ(g.node("side").at("y"), Value("out"));
  // "side" read the producer before the transpose, so it is NCHW and is reordered like an ordinary
  // node. The rename does not mark "out" as a source of NHWC nodes; only the transpose's own
  // consumers are marked, which is why "after" below keeps its shape.
  EXPECT_EQ(g.node("side").at("output_shape"), Value(IntList{1, 8, 8, 16}));
  EXPECT_TRUE(g.has_edge("out", "side"));
  EXPECT_EQ(g.node("after").at("x"), Value("out"));
  EXPECT_TRUE(g.has_edge("out", "after"));
  EXPECT_EQ(g.node("after").at("output_shape"), Value(IntList{1, 8, 8, 16})) << "left as it is";
}

TEST(NNEFLayoutPass, AnOutputTransposeOfAGraphInputStays) {
  NNEFImporter r = bare_reader("nhwc", {"out"});
  // This declaration is what keeps the transpose: giving x the name "out" would leave the graph
  // without its declared input. The walk moves on at once, so the transpose's shape, NHWC already,
  // is not reordered again.
  r.graph.inputs = {"x"};
  build(r.nxgraph, {{"x", external({1, 3, 8, 8})}, {"out", nhwc_transpose("x", {1, 8, 8, 3})}}, {{"x", "out"}});
  r.convert_operations();
  EXPECT_EQ(r.nxgraph.nodes(), (std::vector<std::string>{"x", "out"}));
  EXPECT_EQ(r.nxgraph.node("out").at("output_shape"), Value(IntList{1, 8, 8, 3}));
}

// The constants cover the ways an operand can be met: bias is read by two nodes, once as `y` and
// once as `x`; k is shared with a pow; "one" has a single dimension and is left alone; the slopes
// come in through the `scales` key of prelu.
TEST(NNEFLayoutPass, FourDimensionalConstantOperandsFollowOnceEach) {
  NNEFImporter r = bare_reader();
  build(r.nxgraph,
        {{"x", external({2, 2, 1, 3})},
         {"bias", constant(iota({1, 2, 1, 1}))},
         {"k", constant(iota({2, 2, 1, 3}))},
         {"one", constant(NdArray::from_vector<float>({1.f}))},
         {"a1", Record{{"op", "add"}, {"x", "x"}, {"y", "bias"}, {"output_shape", IntList{2, 2, 1, 3}}}},
         {"a2", Record{{"op", "mul"}, {"x", "bias"}, {"y", "a1"}, {"output_shape", IntList{2, 2, 1, 3}}}},
         {"a3", Record{{"op", "sub"}, {"x", "a2"}, {"y", "k"}, {"output_shape", IntList{2, 2, 1, 3}}}},
         {"a4", Record{{"op", "div"}, {"x", "a3"}, {"y", "one"}, {"output_shape", IntList{2, 2, 1, 3}}}},
         {"p", Record{{"op", "pow"}, {"x", "a4"}, {"y", "k"}, {"output_shape", IntList{2, 2, 1, 3}}}},
         {"slopes", constant(iota({1, 2, 1, 2}))},
         {"pr", Record{{"op", "prelu"}, {"x", "p"}, {"scales", "slopes"}, {"output_shape", IntList{2, 2, 1, 3}}}}},
        {{"x", "a1"}, {"bias", "a1"}, {"bias", "a2"}, {"a1", "a2"}, {"a2", "a3"}, {"k", "a3"}, {"a3", "a4"},
         {"one", "a4"}, {"a4", "p"}, {"k", "p"}, {"p", "pr"}, {"slopes", "pr"}});
  r.convert_operations();
  const Graph& g = r.nxgraph;
  // Shared by two adds: converted once, so its values are those of [1, 1, 1, 2].
  const NdArray& bias = g.node("bias").at("np_tensor").as_array();
  // The shape is what tells one conversion from two: a second one would turn [1, 1, 1, 2] into [1,
  // 1, 2, 1]. The values could not show it, since with one dimension above 1 their order is the
  // same either way.
  EXPECT_EQ(g.node("bias").at("output_shape"), Value(IntList{1, 1, 1, 2}));
  EXPECT_EQ(bias.to_doubles(), (std::vector<double>{0, 1}));
  EXPECT_EQ(bias.size(), 2);
  // Every element at its NHWC place, a batch of two included: k[n, c, 0, w] = 6n + 3c + w
  // lands at [n, 0, w, c], and the constant's dimensions follow.
  const NdArray& k = g.node("k").at("np_tensor").as_array();
  EXPECT_EQ(g.node("k").at("output_shape"), Value(IntList{2, 1, 3, 2}));
  EXPECT_EQ(g.node("k").at("shape"), Value(IntList{2, 1, 3, 2}));
  EXPECT_EQ(k.shape(), (Shape{2, 1, 3, 2}));
  EXPECT_EQ(k.to_doubles(), (std::vector<double>{0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}));
  EXPECT_EQ(g.node("one").at("np_tensor").as_array().shape(), Shape{1});
  // prelu slopes follow their node too.
  EXPECT_EQ(g.node("slopes").at("output_shape"), Value(IntList{1, 1, 2, 2}));
  // The slopes are 0, 1 for channel 0 and 2, 3 for channel 1 along the width. With channels last,
  // each width position holds both channels: 0, 2 and then 1, 3.
  EXPECT_EQ(g.node("slopes").at("np_tensor").as_array().to_doubles(), (std::vector<double>{0, 2, 1, 3}));
}

// ---- conv filters ----

struct ConvCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // letters, digits and underscores.
  const char* name;
  IntList input;    // NHWC by the time the conv is visited
  IntList filter;   // O, I, H, W
  std::int64_t groups;
  // H, W, I, O for a plain conv and H, W, O, 1 for a depthwise one.
  IntList expected_filter;
  std::int64_t expected_groups;
};

class NNEFConvFilterLayout : public ::testing::TestWithParam<ConvCase> {};

// The filter is filled with iota, so every element's value is its own flat index before the
// change. That lets the loops below check where each element went without a second implementation
// of the transpose.
TEST_P(NNEFConvFilterLayout, FiltersEndInTheDriversLayout) {
  const ConvCase& c = GetParam();
  NNEFImporter r = bare_reader();
  const Shape fshape(c.filter.begin(), c.filter.end());
  // No edges are given: the conversion of a conv finds its input and filter through the names in
  // the record.
  build(r.nxgraph,
        {{"x", Record{{"op", "external"}, {"output_shape", c.input}}},
         {"w", constant(iota(fshape))},
         {"conv", Record{{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", c.groups},
                         {"output_shape", IntList{1, c.filter[0], 5, 6}}}}},
        {});
  r.convert_conv(r.nxgraph.node("conv"));
  const Record& conv = r.nxgraph.node("conv");
  const Record& w = r.nxgraph.node("w");
  EXPECT_EQ(conv.at("output_shape"), Value(IntList{1, 5, 6, c.filter[0]}));
  EXPECT_EQ(conv.at("groups"), Value(c.expected_groups));
  EXPECT_EQ(w.at("shape"), Value(c.expected_filter));
  EXPECT_EQ(w.at("output_shape"), Value(c.expected_filter));
  const NdArray& a = w.at("np_tensor").as_array();
  // The loops index the array by flat position, which means something only if the shape is right,
  // so a wrong shape ends the test here.
  ASSERT_EQ(a.shape(), Shape(c.expected_filter.begin(), c.expected_filter.end()));
  // Element [h, w, i, o] (or [h, w, o, i] when depthwise) is the former [o, i, h, w].
  const bool depthwise = c.expected_filter[3] != c.filter[0];
  const std::int64_t O = c.filter[0], I = c.filter[1], H = c.filter[2], W = c.filter[3];
  for (std::int64_t o = 0; o < O; ++o)
    for (std::int64_t i = 0; i < I; ++i)
      for (std::int64_t h = 0; h < H; ++h)
        for (std::int64_t x = 0; x < W; ++x) {
          const std::int64_t before = ((o * I + i) * H + h) * W + x;
          // For the filter [64, 3, 7, 7], element o = 1, i = 2, h = 0, x = 3 was at ((1 * 3 + 2) *
          // 7 + 0) * 7 + 3 = 248 and is now at ((0 * 7 + 3) * 3 + 2) * 64 + 1 = 705, so position
          // 705 must hold 248. For the depthwise [32, 1, 3, 3], o = 5, h = 1, x = 2 goes from 50
          // to 165.
          const std::int64_t after = depthwise ? ((h * W + x) * O + o) * I + i : ((h * W + x) * I + i) * O + o;
          ASSERT_EQ(a.get_double(after), static_cast<double>(before));
        }
}

// The two 32-channel depthwise cases differ only in writing groups as 0 or as 32, and must end
// with the same filter shape and the same stored count.
INSTANTIATE_TEST_SUITE_P(
    , NNEFConvFilterLayout,
    ::testing::Values(ConvCase{"ordinary", {1, 224, 224, 3}, {64, 3, 7, 7}, 1, {7, 7, 3, 64}, 1},
                      ConvCase{"depthwise_groups_0", {1, 16, 16, 32}, {32, 1, 3, 3}, 0, {3, 3, 32, 1}, 32},
                      ConvCase{"depthwise_groups_32", {1, 16, 16, 32}, {32, 1, 3, 3}, 32, {3, 3, 32, 1}, 32},
                      ConvCase{"single_channel_groups_0", {1, 8, 8, 1}, {16, 1, 3, 3}, 0, {3, 3, 16, 1}, 16},
                      ConvCase{"single_channel_groups_1", {1, 8, 8, 1}, {16, 1, 3, 3}, 1, {3, 3, 1, 16}, 1}),
    [](const ::testing::TestParamInfo<ConvCase>& info) { return std::string(info.param.name); });

TEST(NNEFConvLayout, GroupedConvsThatAreNotDepthwiseAreRefused) {
  // The input has 32 channels. The first filter takes one channel but makes 64 outputs, not 32;
  // the second takes 16 of the 32, which is two groups. Neither is a plain conv over all channels
  // nor a depthwise one with a single output per channel.
  for (const IntList& filter : {IntList{64, 1, 3, 3}, IntList{64, 16, 3, 3}}) {
    NNEFImporter r = bare_reader();
    build(r.nxgraph,
          {{"x", Record{{"op", "external"}, {"output_shape", IntList{1, 8, 8, 32}}}},
           {"w", constant(iota(Shape(filter.begin(), filter.end())))},
           {"conv", Record{{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", filter[1] == 1 ? 0 : 2},
                           {"output_shape", IntList{1, 64, 8, 8}}}}},
          {});
    try {
      r.convert_conv(r.nxgraph.node("conv"));
      FAIL();
    } catch (const AssertionFailure& e) {
      EXPECT_STREQ(e.what(), "Kestrova does not support grouped convolutions that are not depthwise.");
    }
  }
}

// Both convs want the same layout, so the second must find the filter done and leave it. Permuting
// [1, 2, 3, 4] once more would give a filter that fits neither conv.
TEST(NNEFConvLayout, AFilterSharedByTwoConvsIsLaidOutOnce) {
  NNEFImporter r = bare_reader();
  build(r.nxgraph,
        {{"x", external({1, 3, 8, 8})},
         {"w", constant(iota({4, 3, 1, 2}))},
         {"c1", Record{{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", 1}, {"output_shape", IntList{1, 4, 8, 7}}}},
         {"c2", Record{{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", 1}, {"output_shape", IntList{1, 4, 8, 7}}}}},
        {{"x", "c1"}, {"w", "c1"}, {"x", "c2"}, {"w", "c2"}});
  // The format has to be "nchw" here. A conv reads its input's channel count from the last entry,
  // which is 3 only after x has become [1, 8, 8, 3]; left as [1, 3, 8, 8] it would be 8 and the
  // filter's 3 input channels would not match.
  r.nnef_format = "nchw";
  r.convert_operations();
  const NdArray& a = r.nxgraph.node("w").at("np_tensor").as_array();
  // Position (0 * 3 + 1) * 4 + 2 = 6 must hold the value 14, the flat index the element had
  // before.
  EXPECT_EQ(a.shape(), (Shape{1, 2, 3, 4}));
  // [h, w, i, o] = [0, 0, 1, 2] is the former [o, i, h, w] = [2, 1, 0, 0], laid out once.
  EXPECT_EQ(a.get_double(((0 * 2 + 0) * 3 + 1) * 4 + 2), ((2 * 3 + 1) * 1 + 0) * 2 + 0.0);
  // Sharing spares only the filter; the second conv's own output shape is still reordered.
  EXPECT_EQ(r.nxgraph.node("c2").at("output_shape"), Value(IntList{1, 8, 7, 4}));
}

// Only a constant of exactly two dimensions with a leading 1 loses that dimension. [64, 1] has its
// 1 in the wrong place, [1, 1, 64] has three dimensions, and the scalar's empty shape returns
// before the array is looked at. [1, 1] still qualifies and becomes [1].
TEST(NNEFConvLayout, RankTwoConstantsBecomeVectors) {
  const struct {
    IntList shape;
    IntList expected;
  } cases[] = {{{1, 64}, {64}}, {{1, 1}, {1}}, {{64, 1}, {64, 1}}, {{2, 64}, {2, 64}},
               {{1}, {1}},      {{1, 1, 64}, {1, 1, 64}}, {{}, {}}};
  for (const auto& c : cases) {
    Record node = constant(iota(Shape(c.shape.begin(), c.shape.end())));
    NNEFImporter::convert_variable(node);
    EXPECT_EQ(node.at("shape"), Value(c.expected));
    EXPECT_EQ(node.at("output_shape"), Value(c.expected));
    EXPECT_EQ(node.at("np_tensor").as_array().shape(), Shape(c.expected.begin(), c.expected.end()));
  }
  // `output_shape` is optional for this conversion: it is updated when present and must not be
  // added when absent. Dropping the leading dimension leaves the values and their order as they
  // were.
  Record without_output_shape{{"op", "constant"}, {"shape", IntList{1, 3}}, {"np_tensor", iota({1, 3})}};
  NNEFImporter::convert_variable(without_output_shape);
  EXPECT_FALSE(without_output_shape.contains("output_shape"));
  EXPECT_EQ(without_output_shape.at("np_tensor").as_array().to_doubles(), (std::vector<double>{0, 1, 2}));
}

}  // namespace
}  // namespace kestrova_qnf::nnef_test
