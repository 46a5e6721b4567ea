// QLinearAdd, QLinearMul, QLinearLeakyRelu and QLinearSigmoid, on models run through the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

// Inputs of the two-operand QLinear operators: A, its scale and zero point, B, its scale and
// zero point, the output's scale and zero point.
struct Operand {
  // Two operands with equal names stand for one tensor, which qlinear_binary then declares once.
  std::string name;
  Ints shape;
  // True makes the operand an initializer filled with ones, false a graph input.
  bool constant = false;
  std::string format_input = "none";  // the input_format that a model input takes
};

// Builds a model of a single two-operand node with result y. The three grids differ in both scale
// and zero point (1, 2 and 3), so a parameter placed on the wrong tensor shows up in the checks.
ModelBytes qlinear_binary(const std::string& op_type, const Operand& a, const Operand& b_op) {
  ONNXModelBuilder b;
  for (const auto* o : {&a, &b_op}) {
    // The pointer test matters: a's name always equals itself, so comparing names alone would skip
    // the first operand too.
    if (o->name == a.name && o == &b_op) continue;  // the same tensor twice
    if (o->constant) {
      b.initializer(tensor<std::uint8_t>(o->name, o->shape,
                                         std::vector<std::uint8_t>(count_of(o->shape), 1)));
    } else {
      b.input(o->name, TP::UINT8, dims_of(o->shape));
    }
  }
  // The parameters are named after the operand's position, not its tensor, so one tensor given
  // twice is read on two different grids.
  quantization<std::uint8_t>(b, "a", 0.5f, 1);
  quantization<std::uint8_t>(b, "b", 0.25f, 2);
  quantization<std::uint8_t>(b, "y", 0.125f, 3);
  b.node(op_type, {a.name, "a_scale", "a_zp", b_op.name, "b_scale", "b_zp", "y_scale", "y_zp"},
         {"y"});
  b.output("y");
  // The tests look these constants up by name to compare storage; y_zp is not among them, so the
  // output's zero point is compared by value.
  for (const char* kept : {"a_scale", "a_zp", "b_scale", "b_zp", "y_scale"}) b.output(kept);
  return b.finish();
}

// Checks which operand decides the result's format and shape, and that each of the three grids
// lands on its own node.
TEST(ONNXQLinearBinary, ShapesFormatsAndTypes) {
  struct Case {
    const char* what;
    const char* op_type;
    Operand a, b;
    Ints shape;
    std::string format;
  };
  // An add takes the first operand's format only if that operand already has the result's shape:
  // {8, 1, 1} does not match {1, 8, 16, 16}, so the second operand decides, while with equal
  // shapes the first does. A mul ignores shapes and takes the first operand's format unless it is
  // "none"; with two constants it falls through to the second's, which is "none" as well.
  const std::vector<Case> cases = {
      {"per-channel constant first",
       "QLinearAdd",
       {"c", {8, 1, 1}, true},
       {"x", {1, 8, 16, 16}},
       {1, 8, 16, 16},
       "nchw"},
      {"equal shapes: y's shape, x's format",
       "QLinearAdd",
       {"x", {1, 2, 4, 4}},
       {"c", {1, 2, 4, 4}, true},
       {1, 2, 4, 4},
       "nchw"},
      {"mul takes the first layout that is not none",
       "QLinearMul",
       {"c", {1, 2, 4, 4}, true},
       {"x", {1, 2, 4, 4}},
       {1, 2, 4, 4},
       "nchw"},
      {"mul of two constants",
       "QLinearMul",
       {"c", {1, 2}, true},
       {"d", {1, 2}, true},
       {1, 2},
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AsImported m(qlinear_binary(c.op_type, c.a, c.b), nchw());
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), std::string(c.op_type) == "QLinearAdd" ? "add" : "mul");
    EXPECT_EQ(y.at("x").as_text(), c.a.name);
    EXPECT_EQ(y.at("y").as_text(), c.b.name);
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.shape);
    EXPECT_EQ(y.at("format").as_text(), c.format);
    EXPECT_EQ(y.at("datatype").as_dtype(), dtypes::uint8);
    // Even with two constant operands the node stays an operation and holds no computed array.
    EXPECT_FALSE(y.contains("np_tensor"));
    EXPECT_TRUE(y.at("quant_scale")
                    .as_array()
                    .shares_storage_with(m.node("y_scale").at("np_tensor").as_array()));
    EXPECT_EQ(y.at("zero_point").as_array().to_doubles(), (std::vector<double>{3}));
    EXPECT_EQ(y.at("quant_axis").as_int(), 0);
    // Each operand carries its own parameters, constants as well.
    for (const auto& [operand, prefix] : {std::pair{c.a.name, "a"}, std::pair{c.b.name, "b"}}) {
      const Record& r = m.node(operand);
      EXPECT_TRUE(r.at("quant_scale")
                      .as_array()
                      .shares_storage_with(
                          m.node(std::string(prefix) + "_scale").at("np_tensor").as_array()));
      EXPECT_TRUE(
          r.at("zero_point")
              .as_array()
              .shares_storage_with(m.node(std::string(prefix) + "_zp").at("np_tensor").as_array()));
      EXPECT_EQ(r.at("quant_axis").as_int(), 0);
    }
    // The operand names differ in each case, so there is one edge per operand.
    EXPECT_EQ(m.graph().in_degree("y"), 2u);
  }
}

// Covers one tensor used as both operands, then five-dimensional operands with and without a
// leading 1.
TEST(ONNXQLinearBinary, SameOperandAndFiveDimensions) {
  {
    AsImported m(qlinear_binary("QLinearAdd", {"x", {1, 4}}, {"x", {1, 4}}));
    // Both reads run from x to y, and the graph keeps a single edge for the pair.
    EXPECT_EQ(m.graph().in_degree("y"), 1u);
    // The operand takes the first grid it is read on until the clean-up settles the reads.
    EXPECT_EQ(m.node("x").at("zero_point").as_array().to_doubles(), (std::vector<double>{1}));
    // The node reads the one tensor on two grids, which no tensor of a converted model holds.
    const std::string error = import_error<ValueError>(qlinear_binary("QLinearAdd", {"x", {1, 4}}, {"x", {1, 4}}));
    // Scale 0.25 with zero point 2 is the grid of the second operand, 0.5 with 1 that of the
    // first. 'y' is named as both readers because one node reads the tensor twice.
    EXPECT_EQ(error,
              "Two grids for one tensor of stored integers: 'y' (add node) reads the integers of 'x' on scale [0.25], "
              "zero point [2], and 'y' (add node) reads the integers of 'x' on scale [0.5], zero point [1]; nodes "
              "that move integers keep the grid they are stored on, and a converted model reads a quantised tensor "
              "only on that grid");
  }
  {
    AsImported m(qlinear_binary("QLinearMul", {"x", {1, 2, 8, 16, 16}}, {"c", {1}, true}));
    // A leading 1 is dropped from the five dimensions, leaving {2, 8, 16, 16}, and "base_shape"
    // keeps the model's own shape. The next model starts with 2, which cannot be dropped, so it is
    // refused.
    EXPECT_EQ(m.node("y").at("base_shape").as_int_list(), (Ints{1, 2, 8, 16, 16}));
    EXPECT_EQ(m.node("y").at("output_shape").as_int_list(), (Ints{2, 8, 16, 16}));
  }
  EXPECT_EQ(import_error<ValueError>(
                qlinear_binary("QLinearAdd", {"x", {2, 8, 4, 16, 16}}, {"c", {1}, true})),
            "Unable to handle, 5-dim layer y, please trim the model before this node.");
}

// Builds a model of a single one-operand node over an int8 input. The zero points are -1 for x and
// -2 for y, so a swap of the two grids is noticed.
ModelBytes qlinear_unary(const std::string& op_type, const Ints& shape,
                         std::vector<onnx::AttributeProto> attrs, bool with_zero_points = true) {
  ONNXModelBuilder b;
  b.input("x", TP::INT8, dims_of(shape));
  quantization<std::int8_t>(b, "x", 0.5f, -1);
  quantization<std::int8_t>(b, "y", 0.25f, -2);
  if (with_zero_points) {
    b.node(op_type, {"x", "x_scale", "x_zp", "y_scale", "y_zp"}, {"y"}, std::move(attrs));
  } else {
    // The input's zero point is left out by an empty name, since y_scale must stay at position 3;
    // the output's is last and can simply be missing.
    b.node(op_type, {"x", "x_scale", "", "y_scale"}, {"y"}, std::move(attrs));
  }
  b.output("y");
  return b.finish();
}

// Checks both one-operand operators at four and five dimensions, then omitted zero points, then a
// scale without a constant value.
TEST(ONNXQLinearUnary, LeakyReluAndSigmoid) {
  struct Case {
    const char* op_type;
    Ints shape;
    std::vector<onnx::AttributeProto> attrs;
    // Also tells the operators apart: a value means leaky_relu is expected, nullopt means sigmoid,
    // which must carry no "alpha".
    std::optional<double> alpha;
  };
  const std::vector<Case> cases = {
      {"QLinearLeakyRelu", {1, 8, 4, 4}, {}, 0.01},  // the operator's published default
      {"QLinearLeakyRelu", {1, 8, 4, 4}, {attribute("alpha", 0.2f)}, static_cast<double>(0.2f)},
      {"QLinearSigmoid", {1, 8, 4, 4}, {}, std::nullopt},
      {"QLinearLeakyRelu", {1, 2, 8, 4, 4}, {}, 0.01},
      {"QLinearSigmoid", {1, 2, 8, 4, 4}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op_type + ::testing::PrintToString(c.shape));
    AsImported m(qlinear_unary(c.op_type, c.shape, c.attrs), nchw());
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), c.alpha ? "leaky_relu" : "sigmoid");
    EXPECT_EQ(y.contains("alpha"), c.alpha.has_value());
    if (c.alpha) {
      // The comparison is exact, so the expected value has to be the float 0.2f widened to double,
      // which is not the double 0.2. The default never passes through a float and is compared with
      // 0.01 itself.
      EXPECT_EQ(y.at("alpha").to_double(), *c.alpha);
    }
    EXPECT_EQ(y.at("datatype").as_dtype(), dtypes::int8);
    // The result copies the operand's format, and only the four-dimensional input has the nchw
    // layout.
    EXPECT_EQ(y.at("format").as_text(), c.shape.size() == 4 ? "nchw" : "none");
    // {1, 2, 8, 4, 4} is held as {2, 8, 4, 4}, with the full shape in "base_shape".
    if (c.shape.size() == 5) {
      EXPECT_EQ(y.at("base_shape").as_int_list(), c.shape);
      EXPECT_EQ(y.at("output_shape").as_int_list(), Ints(c.shape.begin() + 1, c.shape.end()));
    } else {
      EXPECT_EQ(y.at("output_shape").as_int_list(), c.shape);
    }
    EXPECT_EQ(y.at("zero_point").as_array().to_doubles(), (std::vector<double>{-2}));
    EXPECT_EQ(m.node("x").at("zero_point").as_array().to_doubles(), (std::vector<double>{-1}));
    EXPECT_EQ(m.node("x").at("quant_axis").as_int(), 0);
  }
  {
    // Omitted zero points are 0 of the operand's element type.
    AsImported m(qlinear_unary("QLinearSigmoid", {1, 4}, {}, false));
    // Both zero points come out as int8, because the output's omitted one takes the type of x.
    for (const char* name : {"x", "y"}) {
      const NdArray& zp = m.node(name).at("zero_point").as_array();
      EXPECT_EQ(zp.dtype(), dtypes::int8);
      EXPECT_EQ(zp.to_doubles(), (std::vector<double>{0}));
    }
  }
  {
    // A scale that is no constant.
    ONNXModelBuilder b;
    b.input("x", TP::INT8, {1, 4});
    // Declared as a graph input, the scale has no value at import time, so the node's parameters
    // cannot be read and the import throws.
    b.input("x_scale", TP::FLOAT, {1});
    quantization<std::int8_t>(b, "y", 0.25f, -2);
    b.node("QLinearSigmoid", {"x", "x_scale", "", "y_scale", "y_zp"}, {"y"});
    b.output("y");
    import_error<ValueError>(b.finish());
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
