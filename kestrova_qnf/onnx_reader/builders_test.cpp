// The shared element-wise builders: shapes, formats, element types, the five-dimension rule
// and the fold of an add of two constants.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

// A model input is 4-D and "nchw" ("none" otherwise); initializers are "none".
struct Operand {
  std::string name;
  IntList shape;
  bool constant = false;
  int type = TP::FLOAT;
};

ModelBytes binary_model(const std::string& op, const Operand& x, const Operand& y) {
  ONNXModelBuilder b;
  for (const auto* o : {&x, &y}) {
    std::int64_t n = 1;
    for (const auto d : o->shape) n *= d;
    if (!o->constant) {
      std::vector<Dim> dims(o->shape.begin(), o->shape.end());
      b.input(o->name, o->type, dims);
    } else if (o->type == TP::DOUBLE) {
      b.initializer(tensor<double>(o->name, o->shape, std::vector<double>(n, 1.0)));
    } else {
      b.initializer(tensor<float>(o->name, o->shape, std::vector<float>(n, 1.0f)));
    }
  }
  b.node(op, {x.name, y.name}, {"out"});
  b.output("out");
  return b.finish();
}

TEST(ONNXBinaryBuilder, ShapeFormatAndElementType) {
  struct Case {
    const char* what;
    Operand x, y;
    IntList shape;
    std::string format;
    DType datatype;
  };
  const std::vector<Case> cases = {
      {"broadcast over x", {"x", {1, 3, 8, 8}}, {"c", {1, 3, 1, 1}, true}, {1, 3, 8, 8}, "nchw",
       dtypes::float32},
      {"shorter x", {"c", {3}, true, TP::DOUBLE}, {"y", {1, 3, 8, 8}}, {1, 3, 8, 8}, "nchw",
       dtypes::float64},
      {"equal volumes give y", {"x", {1, 1, 4, 4}}, {"c", {1, 1, 2, 8}, true}, {1, 1, 2, 8},
       "none", dtypes::float32},
      {"x holds the result", {"c", {1, 1, 4, 4}, true}, {"y", {1, 1, 1, 4}}, {1, 1, 4, 4}, "none",
       dtypes::float32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AsImported m(binary_model("Mul", c.x, c.y), nchw());
    EXPECT_EQ(m.node("out"), (Record{{"op", "mul"},
                                     {"x", c.x.name},
                                     {"y", c.y.name},
                                     {"datatype", c.datatype},
                                     {"format", c.format},
                                     {"output_shape", c.shape}}));
    EXPECT_EQ(m.graph().predecessors("out"), (std::vector<std::string>{c.x.name, c.y.name}));
  }
}

TEST(ONNXBinaryBuilder, AnOpenDimensionDoesNotCountInTheVolume) {
  ONNXModelBuilder b;
  // The batch is the one dimension an input leaves open (another is refused).
  b.input("x", TP::FLOAT, {"N", 2, 4});
  b.initializer(tensor<float>("c", {1, 2, 2}, {1, 2, 3, 4}));
  b.node("Sub", {"x", "c"}, {"out"});
  b.output("out");
  AsImported m(b.finish());
  // x's known entries hold 8 elements, c's 4: x's shape, its batch closed afterwards.
  EXPECT_EQ(m.node("out").at("output_shape").as_int_list(), (IntList{1, 2, 4}));
}

// Add, Sub, Mul and Div of two constants fold (the shape arithmetic in front of a
// Reshape); Pow does not, nor does an operation of a computed operand.
TEST(ONNXBinaryBuilder, ArithmeticOfTwoConstantsFolds) {
  struct Case {
    std::string op_type;
    bool second_constant;
    std::optional<std::vector<double>> folded;
  };
  const std::vector<Case> cases = {
      {"Add", true, std::vector<double>{11, 22}},
      {"Mul", true, std::vector<double>{10, 40}},
      {"Sub", true, std::vector<double>{-9, -18}},
      {"Div", true, std::vector<double>{0.1, 0.1}},
      {"Pow", true, std::nullopt},
      {"Add", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op_type + (c.second_constant ? " of constants" : " of an input"));
    ONNXModelBuilder b;
    b.initializer(tensor<float>("a", {2}, {1, 2}));
    if (c.second_constant) {
      b.initializer(tensor<float>("b", {2}, {10, 20}));
    } else {
      b.input("b", TP::FLOAT, {2});
    }
    b.node(c.op_type, {"a", "b"}, {"out"});
    b.output("out");
    AsImported m(b.finish());
    const Record& out = m.node("out");
    EXPECT_EQ(out.at("x").as_text(), "a");
    EXPECT_EQ(out.at("y").as_text(), "b");
    EXPECT_EQ(m.graph().in_degree("out"), 2u);
    ASSERT_EQ(out.contains("np_tensor"), c.folded.has_value());
    if (c.folded) {
      const auto values = out.at("np_tensor").as_array().to_doubles();
      ASSERT_EQ(values.size(), c.folded->size());
      for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], (*c.folded)[i], 1e-6);
    }
  }
}

// ONNX's Div of integers truncates toward zero, also where the signs differ; a divisor of
// 0 is refused by name.
TEST(ONNXBinaryBuilder, AnIntegerDivisionOfConstantsTruncates) {
  ONNXModelBuilder b;
  b.initializer(tensor<std::int64_t>("a", {4}, {7, -7, 7, -8}));
  b.initializer(tensor<std::int64_t>("b", {4}, {2, 2, -2, -2}));
  b.node("Div", {"a", "b"}, {"out"});
  b.output("out");
  AsImported m(b.finish());
  EXPECT_EQ(m.node("out").at("np_tensor").as_array().to_ints(), (IntList{3, -3, -3, 4}));

  ONNXModelBuilder zero;
  zero.initializer(tensor<std::int64_t>("a", {1}, {7}));
  zero.initializer(tensor<std::int64_t>("b", {1}, {0}));
  zero.node("Div", {"a", "b"}, {"out"});
  zero.output("out");
  EXPECT_NE(import_error<ValueError>(zero.finish()).find("Div node 'out'"), std::string::npos);
}

// The sum is stored in the node's element type (that of input 0): an add of constants of
// two types (which ONNX does not allow) never leaves values of another type under it.
TEST(ONNXBinaryBuilder, AFoldedSumTakesTheNodesElementType) {
  ONNXModelBuilder b;
  b.initializer(tensor<std::int8_t>("a", {2}, {1, 2}));
  b.initializer(tensor<std::int64_t>("b", {2}, {10, 20}));
  b.node("Add", {"a", "b"}, {"out"});
  b.output("out");
  AsImported m(b.finish());
  const Record& out = m.node("out");
  EXPECT_EQ(out.at("datatype").as_dtype(), dtypes::int8);
  const NdArray& sum = out.at("np_tensor").as_array();
  EXPECT_EQ(sum.dtype(), dtypes::int8);
  EXPECT_EQ(sum.to_doubles(), (std::vector<double>{11, 22}));
}

TEST(ONNXBinaryBuilder, TheSameTensorTwiceIsOneEdge) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 4});
  b.node("Mul", {"x", "x"}, {"sq"});
  b.output("sq");
  AsImported m(b.finish());
  EXPECT_EQ(m.node("sq").at("y").as_text(), "x");
  EXPECT_EQ(m.graph().in_edges("sq").size(), 1u);
}

TEST(ONNXBinaryBuilder, FiveDimensionOperandsUseTheirFullShape) {
  // x is a 5-D initializer held as [2, 3, 4, 5] with base_shape [1, 2, 3, 4, 5].
  ONNXModelBuilder b;
  b.initializer(tensor<float>("x", {1, 2, 3, 4, 5}, std::vector<float>(120, 1.0f)));
  b.initializer(tensor<float>("y", {5}, {1, 2, 3, 4, 5}));
  b.node("Add", {"x", "y"}, {"out"});
  b.output("out");
  AsImported m(b.finish());
  const Record& out = m.node("out");
  EXPECT_EQ(out.at("base_shape").as_int_list(), (IntList{1, 2, 3, 4, 5}));
  EXPECT_EQ(out.at("output_shape").as_int_list(), (IntList{2, 3, 4, 5}));
  EXPECT_EQ(out.at("np_tensor").as_array().shape(), (Shape{2, 3, 4, 5}));
  EXPECT_EQ(out.at("np_tensor").as_array().get_double(4), 6.0);
}

TEST(ONNXUnaryBuilder, CopiesTheOperandAndAppliesTheFiveDimensionRule) {
  ONNXModelBuilder b;
  b.input("x", TP::INT8, {"N", 3, 4, 5});
  b.initializer(tensor<float>("w", {1, 2, 3, 4, 5}, std::vector<float>(120, 1.0f)));
  b.node("Tanh", {"x"}, {"t"});
  b.node("Exp", {"w"}, {"e"});
  b.output("t");
  b.output("e");
  ReaderOptions o = nchw();
  o.batch = 2;
  AsImported m(b.finish(), o);
  // Each shape list is the node's own: the batch closes both.
  EXPECT_EQ(m.node("t"), (Record{{"op", "tanh"},
                                 {"x", "x"},
                                 {"datatype", dtypes::int8},
                                 {"format", "nchw"},
                                 {"output_shape", IntList{2, 3, 4, 5}}}));
  EXPECT_EQ(m.node("x").at("output_shape").as_int_list(), (IntList{2, 3, 4, 5}));
  EXPECT_EQ(m.node("e").at("output_shape").as_int_list(), (IntList{2, 3, 4, 5}));
  EXPECT_EQ(m.node("e").at("base_shape").as_int_list(), (IntList{1, 2, 3, 4, 5}));
  EXPECT_FALSE(m.node("e").contains("np_tensor"));
}

// A shape of five or more entries whose first is not 1 ends the import; the node and its
// edge stay in the graph. (An open leading entry is a batch the batch size closes to 1.)
TEST(ONNXUnaryBuilder, FiveDimensionsWithAnotherLeadingEntryEndTheImport) {
  for (const Dim& lead : {Dim(2), Dim(3)}) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {lead, 1, 3, 4, 5});
    b.node("Log", {"x"}, {"Y"});
    b.output("Y");
    ConsoleCapture capture;
    ONNXImporter reader(b.finish());
    try {
      reader.run();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "Unable to handle, 5-dim layer Y, please trim the model before this node.");
    }
    EXPECT_TRUE(reader.nxgraph.has_edge("x", "Y"));
  }
}

TEST(ONNXBuilders, MissingPositionsAndOperands) {
  ONNXModelBuilder no_input;
  no_input.node("Relu", {}, {"y"});
  no_input.output("y");
  EXPECT_NE(import_error<IndexError>(no_input.finish()).find("has no input 0"), std::string::npos);

  ONNXModelBuilder one_input;
  one_input.input("x", TP::FLOAT, {2});
  one_input.node("Add", {"x"}, {"y"});
  one_input.output("y");
  EXPECT_NE(import_error<IndexError>(one_input.finish()).find("has no input 1"),
            std::string::npos);

  ONNXModelBuilder omitted;  // an omitted optional input is the empty name: no node
  omitted.input("x", TP::FLOAT, {2});
  omitted.node("Div", {"x", ""}, {"y"});
  omitted.output("y");
  EXPECT_EQ(import_error<ValueError>(omitted.finish()),
            "node 0 (Div 'y_node'): input 1 is empty (the mark of an omitted optional input), but Div "
            "needs it");
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
