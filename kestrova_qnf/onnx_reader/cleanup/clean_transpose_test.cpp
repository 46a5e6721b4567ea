#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/cleanup/cleanup_test_support.hpp"

namespace kestrova_qnf::onnx_cleanup_test {
namespace {

const IntList kPost{0, 3, 1, 2};
const IntList kPre{0, 2, 3, 1};

Record transpose_of(const std::string& input, const IntList& axes) {
  return Record{{"op", "transpose"}, {"input", input}, {"axes", axes}};
}
Record relu_of(const std::string& x) { return Record{{"op", "relu"}, {"x", x}}; }

TEST(CleanTranspose, APostTransposeAndAPreTransposeCancel) {
  Steps s;
  s.add("M", Record{{"op", "relu"}});
  s.add("post", transpose_of("M", kPost), {"M"});
  s.add("pre", transpose_of("post", kPre), {"post"});
  s.add("N", relu_of("pre"), {"pre"});
  s.reader.output_names = {"N"};
  s.reader.clean_transpose();
  EXPECT_EQ(s.node("N").at("x"), Value("M"));
  EXPECT_EQ(s.consumers("M"), Names{"N"});
  EXPECT_FALSE(s.g.has_node("pre"));
  EXPECT_FALSE(s.g.has_node("post"));
}

TEST(CleanTranspose, APostTransposeWithOtherConsumersStays) {
  Steps s;
  s.add("M", Record{{"op", "relu"}});
  s.add("post", transpose_of("M", kPost), {"M"});
  s.add("pre1", transpose_of("post", kPre), {"post"});
  s.add("pre2", transpose_of("post", kPre), {"post"});
  s.add("other", relu_of("post"), {"post"});
  s.add("A", Record{{"op", "concat"}, {"values", TextList{"pre1", "pre2", "pre1"}}}, {"pre1", "pre2"});
  // A consumer that reads the removed transpose under another operand key follows it too.
  s.add("B", Record{{"op", "conv"}, {"input", "other"}, {"filter", "pre2"}}, {"other", "pre2"});
  s.reader.output_names = {"A", "B"};
  s.reader.clean_transpose();
  EXPECT_EQ(s.node("A").at("values"), Value(TextList{"M", "M", "M"}));
  EXPECT_EQ(s.node("B").at("filter"), Value("M"));
  EXPECT_EQ(s.consumers("post"), Names{"other"});
  EXPECT_EQ(s.consumers("M"), (Names{"post", "A", "B"}));
  EXPECT_FALSE(s.g.has_node("pre1"));
  EXPECT_FALSE(s.g.has_node("pre2"));
}

TEST(CleanTranspose, TransposesThatDoNotCancelStay) {
  Steps s;
  s.add("in", Record{{"op", "relu"}});
  s.add("t1", transpose_of("in", kPre), {"in"});
  s.add("t2", transpose_of("t1", kPre), {"t1"});
  s.reader.output_names = {"t2"};
  const Graph before = s.g;
  s.reader.clean_transpose();
  EXPECT_EQ(s.g.nodes(), before.nodes());
  EXPECT_EQ(s.g.edges(), before.edges());
}

TEST(CleanTranspose, AnOutputTransposeHandsItsNameToTheProducerOrStaysAsItsCopy) {
  // X feeds only T1: X takes T2's name, and consumers of T1 and T2 follow it.
  {
    Steps s;
    s.add("X", Record{{"op", "conv"}});
    s.add("T1", transpose_of("X", kPost), {"X"});
    s.add("T2", transpose_of("T1", kPre), {"T1"});
    s.add("keep", relu_of("T1"), {"T1"});
    s.add("after", relu_of("T2"), {"T2"});
    s.reader.output_names = {"T2", "keep", "after"};
    s.reader.clean_transpose();
    EXPECT_FALSE(s.g.has_node("X"));
    EXPECT_EQ(s.g.nodes().back(), "T2");
    EXPECT_EQ(s.node("T2").at("op"), Value("conv"));
    EXPECT_EQ(s.node("T1").at("input"), Value("T2"));
    EXPECT_EQ(s.node("after").at("x"), Value("T2"));
    EXPECT_EQ(s.consumers("T2"), (Names{"T1", "after"}));
    EXPECT_EQ(s.reader.output_names, (Names{"T2", "keep", "after"}));
  }
  // X keeps its own name (it feeds another node as well, or it is a model input or output
  // itself): T2 stays under its name as an identity copy of X, so that each output names a
  // node of its own and no output takes an input's name.
  for (const char* x_is : {"read by another node", "a model input", "a model output"}) {
    SCOPED_TRACE(x_is);
    const std::string kind = x_is;
    Steps s;
    s.add("X", Record{{"op", kind == "a model input" ? "external" : "conv"},
                      {"output_shape", IntList{1, 4, 5, 3}},
                      {"format", "nhwc"}});
    s.add("T1", transpose_of("X", kPost), {"X"});
    s.add("T2", transpose_of("T1", kPre), {"T1"});
    s.add("after", relu_of("T2"), {"T2"});
    s.reader.output_names = {"T2", "after"};
    if (kind == "read by another node") s.add("side", relu_of("X"), {"X"});
    if (kind == "a model input") s.reader.input_names = {"X"};
    if (kind == "a model output") s.reader.output_names.push_back("X");
    const Names outputs = s.reader.output_names;
    s.reader.clean_transpose();
    EXPECT_FALSE(s.g.has_node("T1"));
    EXPECT_EQ(s.node("T2"), (Record{{"op", "reshape"},
                                    {"input", "X"},
                                    {"output_shape", IntList{1, 4, 5, 3}},
                                    {"format", "nhwc"}}));
    EXPECT_EQ(s.producers("T2"), Names{"X"});
    EXPECT_EQ(s.node("after").at("x"), Value("X"));
    EXPECT_EQ(s.reader.output_names, outputs);
  }
}

TEST(CleanTranspose, NoModelOutputIsLost) {
  // T1 is an output: it stays although its cancelling consumer went.
  {
    Steps s;
    s.add("X", Record{{"op", "conv"}});
    s.add("T1", transpose_of("X", kPost), {"X"});
    s.add("T2", transpose_of("T1", kPre), {"T1"});
    s.add("N", relu_of("T2"), {"T2"});
    s.reader.output_names = {"T1", "N"};
    s.reader.clean_transpose();
    EXPECT_TRUE(s.g.has_node("T1"));
    EXPECT_EQ(s.node("N").at("x"), Value("X"));
  }
  // Two cancelling outputs behind one T1: X takes the first one's name, the second stays as
  // an identity copy of it.
  {
    Steps s;
    s.add("X", Record{{"op", "conv"}});
    s.add("T1", transpose_of("X", kPost), {"X"});
    s.add("A", transpose_of("T1", kPre), {"T1"});
    s.add("B", transpose_of("T1", kPre), {"T1"});
    s.reader.output_names = {"A", "B"};
    s.reader.clean_transpose();
    EXPECT_EQ(s.node("A").at("op"), Value("conv"));
    EXPECT_EQ(s.node("B").at("op"), Value("reshape"));
    EXPECT_EQ(s.node("B").at("input"), Value("A"));
    EXPECT_EQ(s.reader.output_names, (Names{"A", "B"}));
  }
}

TEST(CleanTranspose, ModelInputsTakeOverTheirTransposes) {
  Steps s;
  s.add("in", Record{{"op", "external"}, {"format", "nchw"}, {"output_shape", IntList{1, 3, 224, 224}}});
  s.add("p1", transpose_of("in", kPre), {"in"});
  s.add("p2", transpose_of("in", kPre), {"in"});
  s.add("a", relu_of("p1"), {"p1"});
  s.add("b", Record{{"op", "add"}, {"x", "p2"}, {"y", "p1"}}, {"p2", "p1"});
  // Inputs that do not qualify: mixed consumers, different permutations, none at all, and
  // a transpose that is a model output.
  s.add("mixed", Record{{"op", "external"}, {"output_shape", IntList{1, 3, 4, 4}}});
  s.add("m1", transpose_of("mixed", kPre), {"mixed"});
  s.add("m2", relu_of("mixed"), {"mixed"});
  s.add("diff", Record{{"op", "external"}, {"output_shape", IntList{1, 3, 4, 4}}});
  s.add("d1", transpose_of("diff", kPre), {"diff"});
  s.add("d2", transpose_of("diff", kPost), {"diff"});
  s.add("alone", Record{{"op", "external"}, {"output_shape", IntList{1, 3, 4, 4}}});
  s.add("shown", Record{{"op", "external"}, {"output_shape", IntList{1, 3, 4, 4}}});
  s.add("o1", transpose_of("shown", kPre), {"shown"});
  // An input whose only consumer is a transpose without consumers.
  s.add("lone", Record{{"op", "external"}, {"output_shape", IntList{1, 3, 4, 5}}});
  s.add("l1", transpose_of("lone", kPre), {"lone"});
  // The model's own transposes (not the conversion's) never fold: the input keeps its shape.
  s.add("own", Record{{"op", "external"}, {"output_shape", IntList{1, 3, 4, 4}}});
  s.add("t_own", transpose_of("own", kPre), {"own"});
  s.add("r_own", relu_of("t_own"), {"t_own"});
  s.add("flat", Record{{"op", "external"}, {"output_shape", IntList{4, 5}}});
  s.add("t_flat", Record{{"op", "transpose"}, {"input", "flat"}, {"axes", IntList{1, 0}}}, {"flat"});
  s.add("r_flat", relu_of("t_flat"), {"t_flat"});
  for (const char* t : {"p1", "p2", "m1", "d1", "o1", "l1"}) s.reader.layout_transposes.insert(t);
  s.reader.output_names = {"a", "b", "m1", "m2", "d1", "d2", "o1", "r_own", "r_flat"};
  s.reader.clean_transpose();

  EXPECT_EQ(s.node("in").at("output_shape"), Value(IntList{1, 224, 224, 3}));
  EXPECT_EQ(s.node("in").at("format"), Value("nchw"));
  EXPECT_EQ(s.node("a").at("x"), Value("in"));
  EXPECT_EQ(s.node("b").at("x"), Value("in"));
  EXPECT_EQ(s.node("b").at("y"), Value("in"));
  EXPECT_EQ(s.consumers("in"), (Names{"a", "b"}));
  EXPECT_FALSE(s.g.has_node("p1"));
  EXPECT_FALSE(s.g.has_node("p2"));
  for (const char* kept : {"mixed", "diff", "alone", "shown"}) {
    EXPECT_EQ(s.node(kept).at("output_shape"), Value(IntList{1, 3, 4, 4})) << kept;
  }
  for (const char* kept : {"m1", "d1", "d2", "o1"}) EXPECT_TRUE(s.g.has_node(kept)) << kept;
  EXPECT_EQ(s.node("lone").at("output_shape"), Value(IntList{1, 4, 5, 3}));
  EXPECT_FALSE(s.g.has_node("l1"));
  EXPECT_EQ(s.node("own").at("output_shape"), Value(IntList{1, 3, 4, 4}));
  EXPECT_EQ(s.node("flat").at("output_shape"), Value(IntList{4, 5}));
  EXPECT_TRUE(s.g.has_node("t_own"));
  EXPECT_TRUE(s.g.has_node("t_flat"));
  EXPECT_EQ(s.reader.relaid_inputs, (std::unordered_set<std::string>{"in", "lone"}));
}

}  // namespace
}  // namespace kestrova_qnf::onnx_cleanup_test
