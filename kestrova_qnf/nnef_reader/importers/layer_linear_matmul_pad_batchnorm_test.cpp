// The pad, linear, matmul and batch normalisation importers, on graph text walked without
// the layout post-pass (so shapes stay in the NNEF order).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/nnef_reader/importers/layer_steps.hpp"
#include "kestrova_qnf/nnef_reader/importers/layer_test_support.hpp"

namespace kestrova_qnf::nnef_test {
namespace {

using ::testing::HasSubstr;

TEST(NNEFPadImport, HeadAndTailInTheDriversOrder) {
  struct Case {
    std::string input, padding;
    IntList output_shape, head, tail;
  };
  // The first case pads symmetrically, so it shows the order of the axes but cannot tell head from
  // tail. The second can: height 224 + 0 + 1 = 225 and width 224 + 2 + 3 = 229. The third pads the
  // channels, 3 + 1 + 2 = 6, and those pads must come last in head and tail.
  const std::vector<Case> cases = {
      {"[1, 3, 224, 224]", "[(0, 0), (0, 0), (1, 1), (2, 2)]", {1, 3, 226, 228}, {0, 1, 2, 0}, {0, 1, 2, 0}},
      {"[1, 3, 224, 224]", "[(0, 0), (0, 0), (0, 1), (2, 3)]", {1, 3, 225, 229}, {0, 0, 2, 0}, {0, 1, 3, 0}},
      {"[1, 3, 8, 8]", "[(0, 0), (1, 2), (0, 0), (0, 0)]", {1, 6, 8, 8}, {0, 0, 0, 1}, {0, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padding);
    const Graph g = walked("x", external("x", c.input) + "  out = pad(x, padding = " + c.padding +
                                    ", value = 1.5);");
    const Record& pad = g.node("out");
    // The comparison covers the order of the keys as well as their presence.
    EXPECT_EQ(pad.keys(), (std::vector<std::string>{"op", "input", "padding", "head", "tail", "value",
                                                    "output_shape"}));
    EXPECT_EQ(pad.at("output_shape"), Value(c.output_shape));
    EXPECT_EQ(pad.at("head"), Value(c.head));
    EXPECT_EQ(pad.at("tail"), Value(c.tail));
    EXPECT_EQ(pad.at("value"), Value(1.5));
    EXPECT_EQ(pad.at("padding").as_list().size(), 4u) << "the operation's own list";
    EXPECT_EQ(g.node("x").at("output_shape"), Value(graph_shape(c.input))) << "the input is left alone";
  }
}

// ---- linear and matmul ----

TEST(NNEFLinearImport, OperandsShapeAndBias) {
  // The five operations differ mainly in their bias: a tensor, none, a literal zero, none again
  // with a 4-D input, and a literal other than zero.
  const Graph g = walked("x, v", external("x", "[1, 1024]") + variable("w", "[1000, 1024]") +
                                  variable("b", "[1, 1000]") + external("v", "[1, 512, 1, 1]") +
                                  variable("u", "[10, 512]") +
                                  "  out = linear(x, w, b);\n"
                                  "  none = linear(x, w);\n"
                                  "  zero = linear(x, w, 0.0);\n"
                                  "  flat = linear(v, u);\n"
                                  "  lit = linear(v, u, 2.0);");
  EXPECT_EQ(g.node("out"), (Record{{"op", "linear"}, {"A", "x"}, {"B", "w"}, {"bias", "b"},
                                   {"output_shape", IntList{1, 1000}}}));
  EXPECT_EQ(g.predecessors("out"), (std::vector<std::string>{"x", "w", "b"}));
  // A missing bias and a literal zero must be indistinguishable: the number 0.0 in the record and
  // no third edge.
  for (const char* name : {"none", "zero"}) {
    EXPECT_EQ(g.node(name).at("bias"), Value(0.0));
    EXPECT_EQ(g.predecessors(name), (std::vector<std::string>{"x", "w"}));
  }
  // The 512 * 1 * 1 features of v collapse into one axis, so the output has only the batch and the
  // 10 outputs of the filter.
  EXPECT_EQ(g.node("flat").at("output_shape"), Value(IntList{1, 10}));
  // The literal 2.0 is replaced by a constant node named after the operation and the role, with
  // one value for each of the 10 outputs.
  EXPECT_EQ(g.node("lit").at("bias"), Value("lit_bias"));
  EXPECT_EQ(g.node("lit_bias").at("output_shape"), Value(IntList{1, 10}));

  // Loading stays outside the expectation, so only the walk can satisfy it. The input has 256
  // features per row where the filter takes 128.
  NNEFImporter mismatch = load("x", external("x", "[4, 256]") + variable("w", "[10, 128]") + "  out = linear(x, w);");
  EXPECT_THROW(walk(mismatch), ValueError);
}

TEST(NNEFMatmulImport, ShapesFlagsAndConstantB) {
  // Given to the variable k as its data, to be compared below with both the copies and the
  // original. Its two sides differ, so a transposed shape can be told from the stored one.
  const NdArray b43 = iota({4, 3});
  const Graph g = walked("a, p, q, ab, bb",
                         external("a", "[2, 3]") + external("p", "[3, 2]") + external("q", "[4, 3]") +
                             variable("k", "[4, 3]") + external("ab", "[5, 2, 3]") + external("bb", "[5, 3, 4]") +
                             "  plain = matmul(a, q, transposeB = true);\n"
                             "  ta = matmul(p, k, transposeA = true, transposeB = true);\n"
                             "  tb = matmul(a, k, transposeB = true);\n"
                             "  batched = matmul(ab, bb);",
                         {{"k", b43}}, "batched");
  // A B produced by an operation is read transposed by the node.
  EXPECT_EQ(g.node("plain"), (Record{{"op", "matmul"}, {"A", "a"}, {"B", "q"}, {"transposeA", false},
                                     {"transposeB", true}, {"output_shape", IntList{2, 4}}}));
  // The edge comes straight from q: with nothing folded, no constant is put between them.
  EXPECT_EQ(g.predecessors("plain"), (std::vector<std::string>{"a", "q"}));
  // Each matmul that reads the shared constant transposed gets its own transposed copy; the
  // constant itself keeps its data for the other.
  for (const char* name : {"ta", "tb"}) {
    SCOPED_TRACE(name);
    const std::string folded = std::string(name) + "_B";
    EXPECT_EQ(g.node(name).at("B"), Value(folded));
    EXPECT_EQ(g.node(name).at("transposeB"), Value(false));
    EXPECT_EQ(g.node(name).at("output_shape"), Value(IntList{2, 4}));
    EXPECT_EQ(g.node(folded).at("np_tensor"), Value(transpose(b43, {1, 0})));
    EXPECT_EQ(g.node(folded).at("shape"), Value(IntList{3, 4}));
    // The copy takes the place of k among the predecessors, so the edge agrees with the name
    // stored under B.
    EXPECT_EQ(g.predecessors(name).back(), folded);
  }
  // Folding concerns B alone, so the flag of A must survive it: p of [3, 2] is still read as [2,
  // 3].
  EXPECT_EQ(g.node("ta").at("transposeA"), Value(true));
  EXPECT_EQ(g.node("k").at("np_tensor"), Value(b43));
  // The shared batch axis 5 is kept in front of the 2 rows of ab and the 4 columns of bb.
  EXPECT_EQ(g.node("batched").at("output_shape"), Value(IntList{5, 2, 4}));

  // The only reader of a constant leaves no unread copy behind.
  const Graph alone = walked("a", external("a", "[2, 3]") + variable("k", "[4, 3]") +
                                      "  out = matmul(a, k, transposeB = true);");
  // Here the count of readers is 1, so k is removed once its transposed copy exists. In the graph
  // above k has two readers and stays.
  EXPECT_FALSE(alone.has_node("k"));
  EXPECT_EQ(alone.predecessors("out"), (std::vector<std::string>{"a", "out_B"}));
}

// ---- sample and separable convolutions ----

TEST(NNEFBatchNormImport, TensorAndLiteralOperands) {
  // The second operation passes m as both mean and variance and leaves out the rest, which covers
  // a repeated tensor and the default literals at once.
  const Graph g = walked("x", external("x", "[1, 4, 8, 8]") + variable("m", "[1, 4]") + variable("v", "[1, 4]") +
                                  variable("o", "[1, 4]") + variable("s", "[1, 4]") +
                                  "  out = batch_normalization(x, m, v, o, s, epsilon = 1e-05);\n"
                                  "  lit = batch_normalization(x, m, m);");
  EXPECT_EQ(g.node("out").keys(), (std::vector<std::string>{"op", "input", "mean", "variance", "offset", "scale",
                                                            "epsilon", "output_shape"}));
  // The record names the epsilon constant; its value is found only in that node.
  EXPECT_EQ(g.node("out").at("epsilon"), Value("out_eps"));
  EXPECT_EQ(g.node("out").at("output_shape"), Value(IntList{1, 4, 8, 8}));
  EXPECT_EQ(g.node("out_eps").at("np_tensor"), Value(NdArray::full(dtypes::float32, {1}, 1e-05)));
  EXPECT_EQ(g.node("out_eps").at("output_shape"), Value(IntList{1}));
  // The edges follow the operands' order in the record, with the epsilon constant last.
  EXPECT_EQ(g.predecessors("out"), (std::vector<std::string>{"x", "m", "v", "o", "s", "out_eps"}));
  // The defaults offset 0 and scale 1 become constants with one value per channel.
  EXPECT_EQ(g.node("lit").at("offset"), Value("lit_offset"));
  EXPECT_EQ(g.node("lit").at("scale"), Value("lit_scale"));
  EXPECT_EQ(g.node("lit_offset").at("np_tensor"), Value(NdArray::full(dtypes::float32, {1, 4}, 0.0)));
  EXPECT_EQ(g.node("lit_scale").at("np_tensor"), Value(NdArray::full(dtypes::float32, {1, 4}, 1.0)));
  // An epsilon left out of the call arrives as 0.0 and still gets its own one-element constant.
  EXPECT_EQ(g.node("lit_eps").at("np_tensor"), Value(NdArray::full(dtypes::float32, {1}, 0.0)));
  // Although m fills two roles, it appears once among the predecessors, so their positions do not
  // map one to one onto the roles. The role names in the record have to be used for that.
  EXPECT_EQ(g.predecessors("lit"), (std::vector<std::string>{"x", "m", "lit_offset", "lit_scale", "lit_eps"}));
}

// ---- shape-check failures ----

}  // namespace
}  // namespace kestrova_qnf::nnef_test
