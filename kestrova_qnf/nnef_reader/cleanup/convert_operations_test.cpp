// The NCHW-to-NHWC post-pass on hand-built graphs: which form each node holds its result in,
// the layout keys, the transposes it adds and those it takes out (and what names them),
// constant operands and conv filters checked on values. What the converted models compute
// is checked in tools/nnef_end_to_end_test.cpp and tools/cross_format_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/nnef_reader/nnef_test_support.hpp"

namespace kestrova_qnf::nnef_test {
namespace {

Record external(IntList shape) { return Record{{"op", "external"}, {"shape", shape}, {"output_shape", shape}}; }
Record unary(const char* op, const char* x, IntList shape) {
  return Record{{"op", op}, {"x", x}, {"output_shape", shape}};
}
Record nhwc_transpose(const char* input, IntList shape) {
  return Record{{"op", "transpose"}, {"input", input}, {"axes", IntList{0, 2, 3, 1}}, {"output_shape", shape}};
}
Record constant(const NdArray& a) {
  const IntList shape(a.shape().begin(), a.shape().end());
  return Record{{"op", "constant"}, {"shape", shape}, {"output_shape", shape}, {"np_tensor", a}};
}

Record node(const char* op, const char* input, IntList shape) {
  return Record{{"op", op}, {"input", input}, {"output_shape", shape}};
}
Record pool(const char* input, IntList shape) {
  return Record{{"op", "max_pool"}, {"input", input}, {"size", IntList{1, 1, 3, 2}}, {"stride", IntList{1, 1, 2, 2}},
                {"output_shape", shape}};
}

TEST(NNEFLayoutPass, FourDimensionalExternalsAreNhwcUnderNchw) {
  for (const auto& [format, expected] : std::vector<std::pair<std::string, IntList>>{
           {"nchw", {1, 224, 224, 3}}, {"nhwc", {1, 3, 224, 224}}}) {
    NNEFImporter r = bare_reader(format);
    build(r.nxgraph, {{"a", external({1, 3, 224, 224})}, {"b", external({1, 3, 224})}}, {});
    r.convert_operations();
    EXPECT_EQ(r.nxgraph.node("a").at("output_shape"), Value(expected)) << format;
    EXPECT_EQ(r.nxgraph.node("a").at("shape"), Value(IntList{1, 3, 224, 224}));
    EXPECT_EQ(r.nxgraph.node("b").at("output_shape"), Value(IntList{1, 3, 224}));
    EXPECT_EQ(r.nhwc_tensors.count("a"), format == "nchw" ? 1u : 0u);
    EXPECT_EQ(r.nhwc_tensors.count("b"), 0u);
  }
}

// A window layer reads NHWC: an input kept as declared is transposed in front of it, once
// for every consumer; the window keys follow the layout.
TEST(NNEFLayoutPass, WindowLayersReadNhwc) {
  for (const std::string format : {"nchw", "nhwc"}) {
    SCOPED_TRACE(format);
    NNEFImporter r = bare_reader(format);
    build(r.nxgraph,
          {{"x", external({1, 64, 112, 112})},
           {"p1", pool("x", {1, 64, 56, 56})},
           {"p2", pool("x", {1, 64, 56, 56})},
           // A stride per spatial axis stays as it is.
           {"sep", Record{{"op", "separable_conv"}, {"input", "x"}, {"stride", IntList{2, 1}},
                          {"output_shape", IntList{1, 64, 56, 112}}}}},
          {{"x", "p1"}, {"x", "p2"}, {"x", "sep"}});
    r.convert_operations();
    const Graph& g = r.nxgraph;
    const std::string read = format == "nchw" ? "x" : "x_nhwc";
    for (const char* p : {"p1", "p2"}) {
      EXPECT_EQ(g.node(p).at("input"), Value(read));
      EXPECT_EQ(g.predecessors(p), std::vector<std::string>{read});
      EXPECT_EQ(g.node(p).at("size"), Value(IntList{1, 3, 2, 1}));
      EXPECT_EQ(g.node(p).at("stride"), Value(IntList{1, 2, 2, 1}));
      EXPECT_EQ(g.node(p).at("output_shape"), Value(IntList{1, 56, 56, 64}));
    }
    EXPECT_EQ(g.node("sep").at("stride"), Value(IntList{2, 1}));
    EXPECT_EQ(g.node("sep").at("output_shape"), Value(IntList{1, 56, 112, 64}));
    EXPECT_EQ(g.has_node("x_nhwc"), format == "nhwc");
    if (format == "nhwc") {
      EXPECT_EQ(g.node("x_nhwc"), (Record{{"op", "transpose"}, {"input", "x"}, {"axes", IntList{0, 2, 3, 1}},
                                          {"output_shape", IntList{1, 112, 112, 64}}}));
    }
  }
}

// Operations that do not depend on element order take their operand's layout, with the axes
// they hold renumbered for it; behind a transpose to NHWC that the graph file writes, the
// tensor is the file's own and its axes stay.
TEST(NNEFLayoutPass, AxesAreRenumberedWithTheShapesTheyCount) {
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
  };
  for (const auto& c : cases) {
    for (const bool behind_transpose : {false, true}) {
      SCOPED_TRACE(std::string(c.op) + " " + c.before.repr() + (behind_transpose ? " behind a transpose" : ""));
      NNEFImporter r = bare_reader("nchw");
      const char* key = std::string(c.op) == "softmax" ? "x" : "input";
      Record n{{"op", c.op}, {key, "t"}, {c.key, c.before}, {"output_shape", behind_transpose ? IntList{1, 4, 2, 8} : IntList{1, 8, 4, 2}}};
      build(r.nxgraph,
            {{"x", external({1, 8, 4, 2})},
             {"t", behind_transpose ? nhwc_transpose("x", {1, 4, 2, 8}) : unary("relu", "x", {1, 8, 4, 2})},
             {"n", n}},
            {{"x", "t"}, {"t", "n"}});
      r.convert_operations();
      const Record& out = r.nxgraph.node("n");
      EXPECT_EQ(out.at(c.key), behind_transpose ? c.before : c.after);
      EXPECT_EQ(out.at("output_shape"), Value(behind_transpose ? IntList{1, 4, 2, 8} : IntList{1, 4, 2, 8}));
      EXPECT_EQ(out.at(key), Value(behind_transpose ? "x" : "t"));
      EXPECT_EQ(r.nhwc_tensors.count("n"), behind_transpose ? 0u : 1u);
    }
  }
}

TEST(NNEFLayoutPass, ConcatAndSliceCountNhwcAxes) {
  NNEFImporter r = bare_reader("nchw");
  build(r.nxgraph,
        {{"x", external({1, 8, 6, 4})},
         {"c1", Record{{"op", "concat"}, {"values", TextList{"x", "x"}}, {"axis", 1}, {"output_shape", IntList{1, 16, 6, 4}}}},
         {"c3", Record{{"op", "concat"}, {"values", TextList{"x", "x"}}, {"axis", 3}, {"output_shape", IntList{1, 8, 6, 8}}}},
         {"one", Record{{"op", "slice"}, {"input", "x"}, {"axes", IntList{1}}, {"begin", IntList{2}},
                        {"end", IntList{5}}, {"output_shape", IntList{1, 3, 6, 4}}}},
         {"three", Record{{"op", "slice"}, {"input", "x"}, {"axes", IntList{3, 1, 2}}, {"begin", IntList{1, 2, 5}},
                          {"end", IntList{3, 5, 6}}, {"output_shape", IntList{1, 3, 1, 2}}}}},
        {{"x", "c1"}, {"x", "c3"}, {"x", "one"}, {"x", "three"}});
  r.convert_operations();
  const Graph& g = r.nxgraph;
  EXPECT_EQ(g.node("c1").at("axis"), Value(3));
  EXPECT_EQ(g.node("c1").at("output_shape"), Value(IntList{1, 6, 4, 16}));
  EXPECT_EQ(g.node("c3").at("axis"), Value(2));
  EXPECT_EQ(g.node("one").at("axes"), Value(IntList{3}));
  EXPECT_EQ(g.node("one").at("begin"), Value(IntList{2}));
  EXPECT_EQ(g.node("one").at("end"), Value(IntList{5}));
  const Record& three = g.node("three");
  EXPECT_EQ(three.at("axes"), Value(IntList{1, 2, 3}));
  EXPECT_EQ(three.at("begin"), Value(IntList{5, 1, 2}));
  EXPECT_EQ(three.at("end"), Value(IntList{6, 3, 5}));
  EXPECT_EQ(three.at("output_shape"), Value(IntList{1, 1, 2, 3}));
}

// Operations that read elements in the model's order (reshape, matmul, linear, and what the
// pass does not know) read an NHWC operand through one transpose back to NCHW; a reshape to
// the operand's own shape (a pass-through) keeps the layout.
TEST(NNEFLayoutPass, OrderDependentOperationsReadTheModelsOrder) {
  NNEFImporter r = bare_reader("nchw");
  build(r.nxgraph,
        {{"x", external({1, 8, 4, 4})},
         {"flat", Record{{"op", "reshape"}, {"input", "x"}, {"shape", IntList{1, 128}}, {"output_shape", IntList{1, 128}}}},
         {"same", Record{{"op", "reshape"}, {"input", "x"}, {"shape", IntList{1, 8, 4, 4}}, {"output_shape", IntList{1, 8, 4, 4}}}},
         {"mm", Record{{"op", "matmul"}, {"A", "x"}, {"B", "x"}, {"output_shape", IntList{1, 8, 4, 4}}}},
         {"tile", node("tile", "x", {1, 8, 4, 8})}},
        {{"x", "flat"}, {"x", "same"}, {"x", "mm"}, {"x", "tile"}});
  r.convert_operations();
  const Graph& g = r.nxgraph;
  EXPECT_EQ(g.node("x_nchw"), (Record{{"op", "transpose"}, {"input", "x"}, {"axes", IntList{0, 3, 1, 2}},
                                      {"output_shape", IntList{1, 8, 4, 4}}}));
  EXPECT_EQ(g.node("flat").at("input"), Value("x_nchw"));
  EXPECT_EQ(g.node("flat").at("output_shape"), Value(IntList{1, 128}));
  EXPECT_EQ(g.node("mm").at("A"), Value("x_nchw"));
  EXPECT_EQ(g.node("mm").at("B"), Value("x_nchw"));
  EXPECT_EQ(g.node("mm").at("output_shape"), Value(IntList{1, 8, 4, 4}));
  EXPECT_EQ(g.node("tile").at("input"), Value("x_nchw"));
  EXPECT_EQ(g.node("same").at("input"), Value("x"));
  EXPECT_EQ(g.node("same").at("shape"), Value(IntList{1, 4, 4, 8}));
  EXPECT_EQ(r.nhwc_tensors, (std::unordered_set<std::string>{"x", "same"}));
  for (const char* consumer : {"flat", "mm", "tile"}) {
    EXPECT_EQ(g.predecessors(consumer), std::vector<std::string>{"x_nchw"}) << consumer;
  }
}

// A four-dimensional transpose keeps its operand's layout with its axes renumbered, or,
// where the other layout makes it the identity, is taken out.
TEST(NNEFLayoutPass, TransposesAreRenumberedOrTakenOut) {
  NNEFImporter r = bare_reader("nchw", {"out"});
  build(r.nxgraph,
        {{"x", external({1, 2, 4, 6})},
         {"hw", Record{{"op", "transpose"}, {"input", "x"}, {"axes", IntList{0, 1, 3, 2}}, {"output_shape", IntList{1, 2, 6, 4}}}},
         {"t", nhwc_transpose("x", {1, 4, 6, 2})},
         {"relu", unary("relu", "t", {1, 4, 6, 2})},
         {"back", Record{{"op", "transpose"}, {"input", "relu"}, {"axes", IntList{0, 3, 1, 2}}, {"output_shape", IntList{1, 2, 4, 6}}}},
         {"out", Record{{"op", "add"}, {"x", "back"}, {"y", "hw"}, {"output_shape", IntList{1, 2, 4, 6}}}}},
        {{"x", "hw"}, {"x", "t"}, {"t", "relu"}, {"relu", "back"}, {"back", "out"}, {"hw", "out"}});
  r.convert_operations();
  const Graph& g = r.nxgraph;
  // [0, 1, 3, 2] of an NHWC tensor swaps its height and width.
  EXPECT_EQ(g.node("hw").at("axes"), Value(IntList{0, 2, 1, 3}));
  EXPECT_EQ(g.node("hw").at("output_shape"), Value(IntList{1, 6, 4, 2}));
  // The model's own way to NHWC and back: no data moves.
  EXPECT_FALSE(g.has_node("t"));
  EXPECT_FALSE(g.has_node("back"));
  EXPECT_EQ(g.node("relu").at("x"), Value("x"));
  EXPECT_EQ(g.node("relu").at("output_shape"), Value(IntList{1, 4, 6, 2}));
  EXPECT_EQ(g.node("out").at("x"), Value("relu"));
  EXPECT_EQ(g.node("out").at("output_shape"), Value(IntList{1, 4, 6, 2}));
  EXPECT_EQ(g.predecessors("out"), (std::vector<std::string>{"hw", "relu"}));
  EXPECT_EQ(r.nhwc_tensors, (std::unordered_set<std::string>{"x", "hw", "out"}));
}

TEST(NNEFLayoutPass, TwoNhwcTransposesInARowLeaveNoEmptyNodeBehind) {
  NNEFImporter r = bare_reader("nchw", {"out"});
  build(r.nxgraph,
        {{"x", external({1, 8, 4, 4})},
         {"t1", nhwc_transpose("x", {1, 4, 4, 8})},
         {"t2", Record{{"op", "transpose"}, {"input", "t1"}, {"axes", IntList{0, 3, 1, 2}}, {"output_shape", IntList{1, 8, 4, 4}}}},
         {"out", unary("relu", "t2", {1, 8, 4, 4})}},
        {{"x", "t1"}, {"t1", "t2"}, {"t2", "out"}});
  r.convert_operations();
  EXPECT_EQ(r.nxgraph.nodes(), (std::vector<std::string>{"x", "out"}));
  EXPECT_EQ(r.nxgraph.node("out").at("x"), Value("x"));
  EXPECT_EQ(r.nxgraph.edges(), (std::vector<Graph::Edge>{{"x", "out"}}));
}

TEST(NNEFLayoutPass, AModelOutputTransposeGivesItsNameToItsProducer) {
  NNEFImporter r = bare_reader("nchw", {"out", "side"});
  build(r.nxgraph,
        {{"x", external({1, 3, 8, 8})},
         {"conv", Record{{"op", "relu"}, {"x", "x"}, {"output_shape", IntList{1, 3, 8, 8}}}},
         {"out", nhwc_transpose("conv", {1, 8, 8, 3})},
         // Another consumer of the producer, reached after the rename.
         {"side", Record{{"op", "add"}, {"x", "conv"}, {"y", "conv"}, {"output_shape", IntList{1, 3, 8, 8}}}},
         // A consumer of the output transpose itself: the file's NHWC tensor.
         {"after", unary("sigmoid", "out", {1, 8, 8, 3})}},
        {{"x", "conv"}, {"conv", "out"}, {"conv", "side"}, {"out", "after"}});
  r.convert_operations();
  const Graph& g = r.nxgraph;
  EXPECT_FALSE(g.has_node("conv"));
  EXPECT_EQ(g.node("out").at("op"), Value("relu"));
  EXPECT_EQ(g.node("out").at("output_shape"), Value(IntList{1, 8, 8, 3}));
  EXPECT_EQ(g.nodes().back(), "out");
  EXPECT_EQ(g.node("side").at("x"), Value("out"));
  EXPECT_EQ(g.node("side").at("y"), Value("out"));
  EXPECT_EQ(g.node("side").at("output_shape"), Value(IntList{1, 8, 8, 3}));
  EXPECT_TRUE(g.has_edge("out", "side"));
  EXPECT_EQ(g.node("after").at("x"), Value("out"));
  EXPECT_TRUE(g.has_edge("out", "after"));
  EXPECT_EQ(g.node("after").at("output_shape"), Value(IntList{1, 8, 8, 3}));
  // The output holds the file's own [1, 8, 8, 3] tensor; "side" the NCHW one in NHWC.
  EXPECT_EQ(r.nhwc_tensors, (std::unordered_set<std::string>{"x", "side"}));
}

TEST(NNEFLayoutPass, AnOutputTransposeOfAGraphInputStaysAsTheIdentity) {
  NNEFImporter r = bare_reader("nchw", {"out"});
  r.graph.inputs = {"x"};
  build(r.nxgraph, {{"x", external({1, 3, 8, 8})}, {"out", nhwc_transpose("x", {1, 8, 8, 3})}}, {{"x", "out"}});
  r.convert_operations();
  EXPECT_EQ(r.nxgraph.nodes(), (std::vector<std::string>{"x", "out"}));
  EXPECT_EQ(r.nxgraph.node("out").at("axes"), Value(IntList{0, 1, 2, 3}));
  EXPECT_EQ(r.nxgraph.node("out").at("output_shape"), Value(IntList{1, 8, 8, 3}));
}

// Constant operands are laid out for the consumer that reads them: four-dimensional ones
// transposed to NHWC once for all consumers that want that, shorter ones given NNEF's
// trailing units; a computed operand of fewer dimensions is reshaped, then transposed.
TEST(NNEFLayoutPass, ElementwiseOperandsAreLaidOutAsNnefBroadcastsThem) {
  NNEFImporter r = bare_reader("nchw");
  build(r.nxgraph,
        {{"x", external({2, 2, 1, 3})},
         {"v", external({2, 2})},
         {"bias", constant(iota({1, 2, 1, 1}))},
         {"k", constant(iota({2, 2, 1, 3}))},
         {"per_channel", constant(iota({1, 2}))},
         {"per_batch", constant(iota({2}))},
         {"a1", Record{{"op", "add"}, {"x", "x"}, {"y", "bias"}, {"output_shape", IntList{2, 2, 1, 3}}}},
         {"a2", Record{{"op", "mul"}, {"x", "bias"}, {"y", "a1"}, {"output_shape", IntList{2, 2, 1, 3}}}},
         {"a3", Record{{"op", "sub"}, {"x", "a2"}, {"y", "k"}, {"output_shape", IntList{2, 2, 1, 3}}}},
         {"a4", Record{{"op", "div"}, {"x", "a3"}, {"y", "per_channel"}, {"output_shape", IntList{2, 2, 1, 3}}}},
         {"a5", Record{{"op", "add"}, {"x", "a4"}, {"y", "per_batch"}, {"output_shape", IntList{2, 2, 1, 3}}}},
         {"a6", Record{{"op", "add"}, {"x", "a5"}, {"y", "v"}, {"output_shape", IntList{2, 2, 1, 3}}}},
         {"cat", Record{{"op", "concat"}, {"values", TextList{"a6", "k"}}, {"axis", 0}, {"output_shape", IntList{4, 2, 1, 3}}}}},
        {{"x", "a1"}, {"bias", "a1"}, {"bias", "a2"}, {"a1", "a2"}, {"a2", "a3"}, {"k", "a3"}, {"a3", "a4"},
         {"per_channel", "a4"}, {"a4", "a5"}, {"per_batch", "a5"}, {"a5", "a6"}, {"v", "a6"}, {"a6", "cat"}, {"k", "cat"}});
  r.convert_operations();
  const Graph& g = r.nxgraph;
  // Read by two adds in NHWC: laid out once.
  EXPECT_EQ(g.node("bias").at("output_shape"), Value(IntList{1, 1, 1, 2}));
  EXPECT_EQ(g.node("bias").at("np_tensor").as_array().to_doubles(), (std::vector<double>{0, 1}));
  // Every element at its NHWC place, a batch of two included: k[n, c, 0, w] = 6n + 3c + w
  // lands at [n, 0, w, c]; the concat reads the same form.
  const NdArray& k = g.node("k").at("np_tensor").as_array();
  EXPECT_EQ(g.node("k").at("output_shape"), Value(IntList{2, 1, 3, 2}));
  EXPECT_EQ(g.node("k").at("shape"), Value(IntList{2, 1, 3, 2}));
  EXPECT_EQ(k.to_doubles(), (std::vector<double>{0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}));
  EXPECT_EQ(g.node("cat").at("values"), Value(TextList{"a6", "k"}));
  EXPECT_EQ(g.node("cat").at("axis"), Value(0));
  // [1, 2] is per channel: as a vector it broadcasts along the NHWC channels already.
  EXPECT_EQ(g.node("per_channel").at("np_tensor").as_array().shape(), Shape{2});
  // [2] is per batch entry: [2, 1, 1, 1].
  EXPECT_EQ(g.node("per_batch").at("np_tensor").as_array().shape(), (Shape{2, 1, 1, 1}));
  // The computed [2, 2]: [2, 2, 1, 1], then NHWC [2, 1, 1, 2].
  EXPECT_EQ(g.node("v_expanded"), (Record{{"op", "reshape"}, {"input", "v"}, {"shape", IntList{2, 2, 1, 1}},
                                          {"output_shape", IntList{2, 2, 1, 1}}}));
  EXPECT_EQ(g.node("v_expanded_nhwc").at("output_shape"), Value(IntList{2, 1, 1, 2}));
  EXPECT_EQ(g.node("a6").at("y"), Value("v_expanded_nhwc"));
  EXPECT_EQ(g.predecessors("a6"), (std::vector<std::string>{"a5", "v_expanded_nhwc"}));
}

// A constant read in two forms keeps the form of the reader the walk meets first (of the nodes
// ready at each step the first by name, whatever the order of the statements: flat, before x
// and so before the add) and gives the readers of the other form a copy of their own.
TEST(NNEFLayoutPass, AConstantReadInTwoFormsIsCopied) {
  for (const bool add_first : {true, false}) {
    SCOPED_TRACE(add_first ? "the add first" : "the add last");
    NNEFImporter r = bare_reader("nchw");
    const std::pair<std::string, Record> add{
        "add", Record{{"op", "add"}, {"x", "x"}, {"y", "k"}, {"output_shape", IntList{1, 2, 2, 2}}}};
    std::vector<std::pair<std::string, Record>> nodes{
        {"x", external({1, 2, 2, 2})},
        {"k", constant(iota({1, 2, 2, 2}))},
        {"flat", Record{{"op", "reshape"}, {"input", "k"}, {"shape", IntList{1, 8}}, {"output_shape", IntList{1, 8}}}},
        {"mm", Record{{"op", "matmul"}, {"A", "k"}, {"B", "k"}, {"output_shape", IntList{1, 2, 2, 2}}}}};
    nodes.insert(add_first ? nodes.begin() + 2 : nodes.end(), add);
    build(r.nxgraph, nodes, {{"x", "add"}, {"k", "add"}, {"k", "flat"}, {"k", "mm"}});
    r.convert_operations();
    const Graph& g = r.nxgraph;
    EXPECT_EQ(g.node("k").at("np_tensor").as_array().to_doubles(), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(g.node("flat").at("input"), Value("k"));
    EXPECT_EQ(g.node("mm").at("A"), Value("k"));
    EXPECT_EQ(g.node("add").at("y"), Value("k_nhwc"));
    EXPECT_EQ(g.node("k_nhwc").at("np_tensor").as_array().to_doubles(),
              (std::vector<double>{0, 4, 1, 5, 2, 6, 3, 7}));
    EXPECT_EQ(g.node("k_nhwc").at("output_shape"), Value(IntList{1, 2, 2, 2}));
    EXPECT_FALSE(g.has_edge("k", "add"));
  }
}

// Two convs that read one transpose of a channels-last input both read the input itself.
TEST(NNEFLayoutPass, TwoConvsReadingOneTransposeOfAChannelsLastInput) {
  NNEFImporter r = bare_reader("nhwc");
  build(r.nxgraph,
        {{"x", external({1, 8, 8, 3})},
         {"t", Record{{"op", "transpose"}, {"input", "x"}, {"axes", IntList{0, 3, 1, 2}}, {"output_shape", IntList{1, 3, 8, 8}}}},
         {"w", constant(iota({4, 3, 1, 1}))},
         {"c1", Record{{"op", "conv"}, {"input", "t"}, {"filter", "w"}, {"groups", 1}, {"output_shape", IntList{1, 4, 8, 8}}}},
         {"c2", Record{{"op", "conv"}, {"input", "t"}, {"filter", "w"}, {"groups", 1}, {"output_shape", IntList{1, 4, 8, 8}}}}},
        {{"x", "t"}, {"t", "c1"}, {"w", "c1"}, {"t", "c2"}, {"w", "c2"}});
  r.convert_operations();
  const Graph& g = r.nxgraph;
  EXPECT_FALSE(g.has_node("t"));
  for (const char* conv : {"c1", "c2"}) {
    EXPECT_EQ(g.node(conv).at("input"), Value("x"));
    EXPECT_EQ(g.node(conv).at("output_shape"), Value(IntList{1, 8, 8, 4}));
  }
  EXPECT_EQ(g.node("w").at("np_tensor").as_array().shape(), (Shape{1, 1, 3, 4}));
}

// ---- conv filters ----

struct ConvCase {
  const char* name;
  IntList input;    // NHWC by the time the conv is visited
  IntList filter;   // O, I, H, W
  std::int64_t groups;
  IntList expected_filter;
  std::int64_t expected_groups;
};

class NNEFConvFilterLayout : public ::testing::TestWithParam<ConvCase> {};

TEST_P(NNEFConvFilterLayout, FiltersEndInTheDriversLayout) {
  const ConvCase& c = GetParam();
  NNEFImporter r = bare_reader();
  const Shape fshape(c.filter.begin(), c.filter.end());
  build(r.nxgraph,
        {{"x", Record{{"op", "external"}, {"output_shape", c.input}}},
         {"w", constant(iota(fshape))},
         {"conv", Record{{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", c.groups},
                         {"output_shape", IntList{1, c.filter[0], 5, 6}}}}},
        {});
  r.convert_conv("conv");
  const Record& conv = r.nxgraph.node("conv");
  const Record& w = r.nxgraph.node("w");
  EXPECT_EQ(conv.at("output_shape"), Value(IntList{1, 5, 6, c.filter[0]}));
  EXPECT_EQ(conv.at("groups"), Value(c.expected_groups));
  EXPECT_EQ(w.at("shape"), Value(c.expected_filter));
  EXPECT_EQ(w.at("output_shape"), Value(c.expected_filter));
  const NdArray& a = w.at("np_tensor").as_array();
  ASSERT_EQ(a.shape(), Shape(c.expected_filter.begin(), c.expected_filter.end()));
  // Element [h, w, i, o] (or [h, w, o, i] when depthwise) is the former [o, i, h, w].
  const bool depthwise = c.expected_filter[3] != c.filter[0];
  const std::int64_t O = c.filter[0], I = c.filter[1], H = c.filter[2], W = c.filter[3];
  for (std::int64_t o = 0; o < O; ++o)
    for (std::int64_t i = 0; i < I; ++i)
      for (std::int64_t h = 0; h < H; ++h)
        for (std::int64_t x = 0; x < W; ++x) {
          const std::int64_t before = ((o * I + i) * H + h) * W + x;
          const std::int64_t after = depthwise ? ((h * W + x) * O + o) * I + i : ((h * W + x) * I + i) * O + o;
          ASSERT_EQ(a.get_double(after), static_cast<double>(before));
        }
}

INSTANTIATE_TEST_SUITE_P(
    , NNEFConvFilterLayout,
    ::testing::Values(ConvCase{"ordinary", {1, 224, 224, 3}, {64, 3, 7, 7}, 1, {7, 7, 3, 64}, 1},
                      ConvCase{"depthwise_groups_0", {1, 16, 16, 32}, {32, 1, 3, 3}, 0, {3, 3, 32, 1}, 32},
                      ConvCase{"depthwise_groups_32", {1, 16, 16, 32}, {32, 1, 3, 3}, 32, {3, 3, 32, 1}, 32},
                      ConvCase{"single_channel_groups_0", {1, 8, 8, 1}, {16, 1, 3, 3}, 0, {3, 3, 1, 16}, 1},
                      ConvCase{"single_channel_groups_1", {1, 8, 8, 1}, {16, 1, 3, 3}, 1, {3, 3, 1, 16}, 1}),
    [](const ::testing::TestParamInfo<ConvCase>& info) { return std::string(info.param.name); });

TEST(NNEFConvLayout, GroupedConvsThatAreNotDepthwiseAreRefused) {
  for (const IntList& filter : {IntList{64, 1, 3, 3}, IntList{64, 16, 3, 3}}) {
    NNEFImporter r = bare_reader();
    build(r.nxgraph,
          {{"x", Record{{"op", "external"}, {"output_shape", IntList{1, 8, 8, 32}}}},
           {"w", constant(iota(Shape(filter.begin(), filter.end())))},
           {"conv", Record{{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", filter[1] == 1 ? 0 : 2},
                           {"output_shape", IntList{1, 64, 8, 8}}}}},
          {});
    try {
      r.convert_conv("conv");
      FAIL();
    } catch (const AssertionFailure& e) {
      // One input channel per group over every channel, 64 outputs of 32: a depthwise conv
      // with a channel multiplier, and said so.
      EXPECT_THAT(e.what(), ::testing::StartsWith(
                                filter[1] == 1 ? "conv 'conv': Kestrova does not support a depthwise convolution "
                                                 "with a channel multiplier above 1: this one has a multiplier of 2"
                                               : "conv 'conv': Kestrova does not support grouped "
                                                 "convolutions that are not depthwise."));
    }
  }
}

TEST(NNEFConvLayout, AFilterSharedByTwoConvsIsLaidOutOnce) {
  NNEFImporter r = bare_reader("nchw");
  build(r.nxgraph,
        {{"x", external({1, 3, 8, 8})},
         {"w", constant(iota({4, 3, 1, 2}))},
         {"c1", Record{{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", 1}, {"output_shape", IntList{1, 4, 8, 7}}}},
         {"c2", Record{{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", 1}, {"output_shape", IntList{1, 4, 8, 7}}}}},
        {{"x", "c1"}, {"w", "c1"}, {"x", "c2"}, {"w", "c2"}});
  r.convert_operations();
  const NdArray& a = r.nxgraph.node("w").at("np_tensor").as_array();
  EXPECT_EQ(a.shape(), (Shape{1, 2, 3, 4}));
  // [h, w, i, o] = [0, 0, 1, 2] is the former [o, i, h, w] = [2, 1, 0, 0], laid out once.
  EXPECT_EQ(a.get_double(((0 * 2 + 0) * 3 + 1) * 4 + 2), ((2 * 3 + 1) * 1 + 0) * 2 + 0.0);
  EXPECT_EQ(r.nxgraph.node("c2").at("output_shape"), Value(IntList{1, 8, 7, 4}));
}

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
  Record without_output_shape{{"op", "constant"}, {"shape", IntList{1, 3}}, {"np_tensor", iota({1, 3})}};
  NNEFImporter::convert_variable(without_output_shape);
  EXPECT_FALSE(without_output_shape.contains("output_shape"));
  EXPECT_EQ(without_output_shape.at("np_tensor").as_array().to_doubles(), (std::vector<double>{0, 1, 2}));
}

}  // namespace
}  // namespace kestrova_qnf::nnef_test
