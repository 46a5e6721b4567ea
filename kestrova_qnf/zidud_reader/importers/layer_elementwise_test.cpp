// Element-wise operators, AddN, Softmax and Log_softmax.
#include <gtest/gtest.h>

#include "kestrova_qnf/zidud_reader/importers/layer_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

TEST(ZIdudElementwise, ForwardersGiveTheirOperation) {
  struct Case {
    const char* ir_op;
    const char* op;
    bool binary;
  };
  const std::vector<Case> cases = {
      {"Abs", "abs", false},       {"Cos", "cos", false},         {"Elu", "elu", false},
      {"Exp", "exp", false},       {"Log", "log", false},         {"Neg", "neg", false},
      {"Relu", "relu", false},     {"Rsqrt", "rsqrt", false},     {"Sigmoid", "sigmoid", false},
      {"Sin", "sin", false},       {"Tanh", "tanh", false},       {"Square", "sqr", false},
      {"Sqrt", "sqrt", false},     {"Add", "add", true},          {"AddV2", "add", true},
      {"BiasAdd", "add", true},    {"Div", "div", true},          {"RealDiv", "div", true},
      {"Mul", "mul", true},        {"Pow", "pow", true},          {"Sub", "sub", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ir_op);
    ZIdudModelBuilder b;
    b.data_input("p", {1, 6});
    b.data_input("q", {6});
    // Binary nodes take the broadcast of their operands' shapes, unary ones their operand's
    // (here through "/read" and an output index).
    b.op("n", c.ir_op, c.binary ? TextList{"p:0", "q/read"} : TextList{"p/read:0"}, {-1, 6});
    Layers r(b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    if (c.binary) {
      EXPECT_EQ(r.node("n"), (Record{{"op", c.op}, {"x", "p"}, {"y", "q"}, {"output_shape", IntList{1, 6}}}));
      EXPECT_EQ(r.in_from("n"), (TextList{"p", "q"}));
    } else {
      EXPECT_EQ(r.node("n"), (Record{{"op", c.op}, {"x", "p"}, {"output_shape", IntList{1, 6}}}));
      EXPECT_EQ(r.in_from("n"), (TextList{"p"}));
    }
  }
}

TEST(ZIdudElementwise, LeakyReluCarriesItsSlope) {
  struct Case {
    std::optional<float> alpha;
    double expected;
  };
  for (const auto& c : std::vector<Case>{{0.1f, static_cast<double>(0.1f)}, {0.0f, 0.0}, {std::nullopt, 0.2}}) {
    ZIdudModelBuilder b;
    b.data_input("p", {1, 6});
    auto& n = b.op("n", "Leaky_relu", {"p"}, {-1, 6});
    if (c.alpha) set_attr_float(n, "alpha", *c.alpha);
    Layers r(b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    EXPECT_EQ(r.node("n"), (Record{{"op", "leaky_relu"}, {"x", "p"}, {"output_shape", IntList{1, 6}}, {"alpha", c.expected}}));
  }
}

TEST(ZIdudElementwise, BiasAddUsesTheReadersOwnAdd) {
  // A plug-in that imports Add takes the Add nodes, not the BiasAdd ones.
  ZIdudModelBuilder b;
  b.data_input("p", {1, 6});
  b.data_input("q", {6});
  b.op("plain", "Add", {"p", "q"}, {1, 6});
  b.op("bias", "BiasAdd", {"plain", "q"}, {1, 6});
  auto plugin = importer_plugin({{"Add", [](ZIdudImporter& reader, const zidud_ir::NodeDef& n) {
                                    reader.nxgraph.add_node(n.name(), Record{{"op", "mul"}, {"output_shape", IntList{1, 6}}});
                                    reader.nxgraph.add_edge("p", n.name());
                                  }}});
  Layers r(b, {plugin});
  ASSERT_EQ(r.error_kind, "") << r.error_text;
  EXPECT_EQ(r.node("plain").at("op"), Value("mul"));
  EXPECT_EQ(r.node("bias"), (Record{{"op", "add"}, {"x", "plain"}, {"y", "q"}, {"output_shape", IntList{1, 6}}}));
}

TEST(ZIdudAddN, OperandsEdgesAndShape) {
  {
    // p comes after the AddN (imported on demand); q twice gives two entries, one edge.
    ZIdudModelBuilder b;
    b.op("sum", "AddN", {"p_id", "q:0", "r/read", "q"}, {-1, 3});
    b.data_input("p", {1, 3});
    b.op("p_id", "Identity", {"p"}, {-1, 3});
    b.data_input("q", {1, 3});
    b.data_input("r", {1, 3});
    Layers r(b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    EXPECT_EQ(r.node("sum"), (Record{{"op", "add_n"}, {"values", TextList{"p", "q", "r", "q"}}, {"output_shape", IntList{1, 3}}}));
    EXPECT_EQ(r.in_from("sum"), (TextList{"p", "q", "r"}));
  }
  {
    // An operand after the first that names no node of the model is refused.
    ZIdudModelBuilder b;
    b.data_input("p", {1, 3});
    b.op("sum", "AddN", {"p", "ghost"}, {-1, 3});
    Layers r(b);
    EXPECT_EQ(r.error_kind, "AssertionFailure");
    EXPECT_EQ(r.error_text,
              "Graph doesn't contain required node: ghost; AddN sum: input 1 ('ghost') names no node of the model");
    EXPECT_FALSE(r.has("ghost"));
  }
}

// A two-input node's shape is its operands' broadcast (numpy's rule, the layer's); an entry
// the model records as -1 takes the computed one. Operands that do not broadcast are
// refused naming the node and both shapes, and so is a concrete record that differs.
TEST(ZIdudElementwise, BinaryShapeIsTheOperandsBroadcast) {
  struct Case {
    const char* name;
    IntList x, y, recorded;
    std::optional<IntList> shape;  // none: refused
    const char* error;
  };
  const std::vector<Case> cases = {
      {"open spatial entries", {1, 4, 5, 3}, {3}, {-1, -1, -1, 3}, IntList{1, 4, 5, 3}, ""},
      {"y the larger", {1, 1, 5, 1}, {2, 4, 1, 3}, {-1, 4, 5, 3}, IntList{2, 4, 5, 3}, ""},
      {"a channel vector that does not fit", {1, 4, 3, 5}, {4}, {-1, 4, 3, 5}, std::nullopt,
       "Sub n: operands of shapes [1, 4, 3, 5] and [4] do not broadcast together"},
      {"two shapes apart in the last entry", {1, 4, 3, 5}, {1, 4, 3, 4}, {-1, 4, 3, 5}, std::nullopt,
       "Sub n: operands of shapes [1, 4, 3, 5] and [1, 4, 3, 4] do not broadcast together"},
      {"a record that disagrees", {1, 4, 5, 3}, {3}, {1, 4, 5, 4}, std::nullopt,
       "Sub n: its operands give the output shape [1, 4, 5, 3], but the model records [1, 4, 5, 4]; the model "
       "file is inconsistent"},
      {"a record of another rank", {1, 4, 5, 3}, {3}, {-1, 3}, std::nullopt,
       "Sub n: its operands give the output shape [1, 4, 5, 3], but the model records [-1, 3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    set_output_shapes(b.data_input("p", c.x), {c.x});
    b.const_float("q", c.y, std::vector<float>(static_cast<std::size_t>(checked_numel(c.y)), 1.0f));
    b.op("n", "Sub", {"p", "q"}, c.recorded);
    Layers r(b);
    if (c.shape) {
      ASSERT_EQ(r.error_kind, "") << r.error_text;
      EXPECT_EQ(r.node("n").at("output_shape"), Value(*c.shape));
    } else {
      const std::string said = r.cause ? *r.cause : r.error_text;
      EXPECT_NE(r.error_kind, "");
      EXPECT_NE(said.find(c.error), std::string::npos) << said;
    }
  }
}

// The source operators normalise the last axis: the classes of [N, classes], the channels
// of an NHWC tensor.
TEST(ZIdudSoftmax, SoftmaxOverTheLastAxis) {
  for (const auto& [shape, axis] : {std::pair{IntList{1, 1000}, 1}, {IntList{1, 7, 7, 21}, 3}, {IntList{1, 5, 6}, 2}}) {
    ZIdudModelBuilder b;
    b.data_input("p", shape);
    b.node("s", "Softmax", {"p"});
    Layers r(b);
    ASSERT_EQ(r.error_kind, "") << r.error_text;
    EXPECT_EQ(r.node("s"), (Record{{"op", "softmax"}, {"x", "p"}, {"output_shape", shape}, {"axes", IntList{axis}}}));
    EXPECT_EQ(r.in_from("s"), (TextList{"p"}));
  }
}

TEST(ZIdudSoftmax, LogSoftmaxResultBearsTheIrName) {
  // The log is the result: consumers and the model's outputs find it under the IR name. A
  // plug-in's Softmax importer takes no part in it.
  ZIdudModelBuilder b;
  b.data_input("p", {1, 10});
  b.op("ls", "Log_softmax", {"p"}, {-1, 10});
  b.op("out", "Relu", {"ls"}, {-1, 10});
  auto plugin = importer_plugin({{"Softmax", [](ZIdudImporter&, const zidud_ir::NodeDef&) { FAIL() << "asked"; }}});
  Layers r(b, {plugin});
  ASSERT_EQ(r.error_kind, "") << r.error_text;
  EXPECT_EQ(r.node("ls_softmax"), (Record{{"op", "softmax"}, {"x", "p"}, {"output_shape", IntList{1, 10}}, {"axes", IntList{1}}}));
  EXPECT_EQ(r.node("ls"), (Record{{"op", "log"}, {"x", "ls_softmax"}, {"output_shape", IntList{1, 10}}}));
  EXPECT_EQ(r.in_from("ls"), (TextList{"ls_softmax"}));
  EXPECT_EQ(r.node("out").at("x"), Value("ls"));
  EXPECT_EQ(r.outputs(), (TextList{"out"}));
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
