// Concat and QLinearConcat, on models run through the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

// Checks what node a concatenation becomes once a small model has gone through the reader. The
// tests build a model, import it and read back the node's record and edges, or expect the import
// to fail. Plain Concat models mostly come from one builder that turns a list of operands into
// graph inputs or constants; the quantized models are put together by hand, since scales and zero
// points sit between their operands. Whether operands are constant matters to the result: joined
// values are expected only when all of them are, and a constant beside a graph input changes the
// expected format.
struct Operand {
  std::string name;
  // An entry of -1 stands for an open dimension.
  Ints shape;
  bool constant = false;
};

// Concat of the operands (graph inputs, or constants holding 0, 1, 2, ...) along `axis`.
ModelBytes concat_model(const std::vector<Operand>& operands, std::optional<std::int64_t> axis,
                        const std::vector<std::string>& order = {}) {
  ONNXModelBuilder b;
  std::vector<std::string> inputs;
  for (const auto& o : operands) {
    if (o.constant) {
      b.initializer(counting(o.name, o.shape));
    } else {
      b.input(o.name, TP::FLOAT, dims_of(o.shape));
    }
    inputs.push_back(o.name);
  }
  std::vector<onnx::AttributeProto> attrs;
  // Without an axis the attribute is left off the node altogether, so the importer's own default
  // is what gets tested.
  if (axis) attrs.push_back(attribute("axis", *axis));
  // A given order replaces the input list as a whole. That lets a node name one operand twice
  // while the loop above still declares it once.
  b.node("Concat", order.empty() ? inputs : order, {"y"}, attrs);
  b.output("y");
  return b.finish();
}

TEST(ONNXConcat, ShapesAxesAndFormats) {
  struct Case {
    const char* what;
    std::vector<Operand> operands;
    std::optional<std::int64_t> axis;
    std::string input_format;
    std::int64_t stored_axis;
    Ints out;
    std::string format;
  };
  // The axis is expected counted from the front: -3 of four dimensions is stored as -3 + 4 = 1. An
  // open dimension ends up as 1 in the output shape. In the open join, -1 joined with 2 is itself
  // open and so gives 1, not 1 + 2 = 3. A constant has no layout of its own to agree with, and the
  // case that mixes one with an nchw input expects "none".
  const std::vector<Case> cases = {
      {"axis 1", {{"a", {1, 3, 8, 8}}, {"b", {1, 5, 8, 8}}}, 1, "nchw", 1, {1, 8, 8, 8}, "nchw"},
      {"axis -3", {{"a", {1, 3, 8, 8}}, {"b", {1, 5, 8, 8}}}, -3, "nchw", 1, {1, 8, 8, 8}, "nchw"},
      {"all nhwc", {{"a", {1, 8, 8, 3}}, {"b", {1, 8, 8, 5}}}, 3, "nhwc", 3, {1, 8, 8, 8}, "nhwc"},
      {"one constant",
       {{"a", {1, 3, 8, 8}}, {"c", {1, 2, 8, 8}, true}},
       1,
       "nchw",
       1,
       {1, 5, 8, 8},
       "none"},
      {"default axis 0", {{"a", {2, 3}}, {"b", {4, 3}}}, std::nullopt, "none", 0, {6, 3}, "none"},
      {"one operand", {{"a", {2, 3}}}, 1, "none", 1, {2, 3}, "none"},
      {"an open dimension", {{"a", {-1, 3}}, {"b", {-1, 2}}}, 1, "none", 1, {1, 5}, "none"},
      {"an open join", {{"a", {-1, 3}}, {"b", {2, 3}}}, 0, "none", 0, {1, 3}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderOptions o;
    o.input_format = c.input_format;
    AsImported m(concat_model(c.operands, c.axis), o);
    const Record& y = m.node("y");
    TextList names;
    for (const auto& op : c.operands) names.push_back(op.name);
    EXPECT_EQ(y.at("op").as_text(), "concat");
    EXPECT_EQ(y.at("values").as_text_list(), names);
    EXPECT_EQ(y.at("axis").as_int(), c.stored_axis);
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.out);
    EXPECT_EQ(y.at("format").as_text(), c.format);
    EXPECT_EQ(y.at("datatype").as_dtype(), dtypes::float32);
    // Edges have to arrive in operand order, matching the "values" list, because the order decides
    // what the joined tensor holds.
    EXPECT_EQ(m.graph().predecessors("y"), names);
  }
}

TEST(ONNXConcat, TheSameOperandTwice) {
  AsImported m(concat_model({{"a", {1, 2}}}, 1, {"a", "a"}));
  const Record& y = m.node("y");
  EXPECT_EQ(y.at("values").as_text_list(), (TextList{"a", "a"}));
  EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{1, 4}));
  // The operand is listed twice in "values" but linked by a single edge, so the in-degree can't be
  // used as the number of operands. The joined size still counts both: 2 + 2 = 4.
  EXPECT_EQ(m.graph().in_degree("y"), 1u);
}

TEST(ONNXConcat, Folds) {
  {
    AsImported m(concat_model({{"a", {1, 2}, true}, {"b", {1, 3}, true}}, 1));
    EXPECT_EQ(values_of(m.node("y")), (std::vector<double>{0, 1, 0, 1, 2}));
    EXPECT_EQ(m.node("y").at("np_tensor").as_array().shape(), (Shape{1, 5}));
  }
  {
    AsImported m(concat_model({{"a", {1, 2}, true}, {"b", {1, 3}}}, 1));
    // One operand known only at run time is enough to prevent folding, even though the other is
    // constant.
    EXPECT_FALSE(m.node("y").contains("np_tensor"));
  }
  {
    // Int64 shapes, as a Shape chain gives them.
    ONNXModelBuilder b;
    b.initializer(int64s("a", {1}));
    b.initializer(int64s("b", {-1, 12}));
    b.node("Concat", {"a", "b"}, {"y"}, {attribute("axis", 0)});
    b.output("y");
    AsImported m(b.finish());
    EXPECT_EQ(values_of(m.node("y")), (std::vector<double>{1, -1, 12}));
    // Folding has to keep int64 both in the array and in the record, as the values are dimensions,
    // where -1 has a meaning of its own.
    EXPECT_EQ(m.node("y").at("np_tensor").as_array().dtype(), dtypes::int64);
    EXPECT_EQ(m.node("y").at("datatype").as_dtype(), dtypes::int64);
  }
}

TEST(ONNXConcat, FiveDimensions) {
  {
    AsImported m(concat_model({{"a", {1, 2, 3, 4, 5}, true}, {"b", {1, 2, 3, 4, 5}, true}}, 2));
    const Record& y = m.node("y");
    // The full shape, 3 + 3 = 6 along axis 2, stays in "base_shape", while "output_shape" drops
    // the leading 1. Axis 2 of the full shape is therefore axis 1 of the node, and both are
    // recorded.
    EXPECT_EQ(y.at("base_shape").as_int_list(), (Ints{1, 2, 6, 4, 5}));
    EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{2, 6, 4, 5}));
    EXPECT_EQ(y.at("base_axis").as_int(), 2);
    EXPECT_EQ(y.at("axis").as_int(), 1);
    // The values join along the full axis 2, in the node's shape.
    const NdArray& folded = y.at("np_tensor").as_array();
    EXPECT_EQ(folded.shape(), (Shape{2, 6, 4, 5}));
    // In [2, 6, 4, 5] one step of the second index covers 4 * 5 = 20 values, so offset 60 is index
    // 3 there, the first entry that comes from b.
    EXPECT_EQ(folded.get_double(60), 0);    // y[0][3][0][0] = b[0][0][0][0][0]
    // One step of the first index covers 6 * 20 = 120 values. In a, the same step covers 3 * 20 =
    // 60, which is also the value held there because a counts from 0.
    EXPECT_EQ(folded.get_double(120), 60);  // y[1][0][0][0] = a[0][1][0][0][0]
  }
  // Joining along axis 0 makes the leading size 1 + 1 = 2, which can't be dropped to reach four
  // dimensions, so the import must refuse it.
  EXPECT_EQ(import_error<ValueError>(
                concat_model({{"a", {1, 2, 3, 4, 5}, true}, {"b", {1, 2, 3, 4, 5}, true}}, 0)),
            "Unable to handle, 5-dim layer y, please trim the model before this node.");
}

TEST(ONNXConcat, OperandsThatDoNotJoin) {
  // The four refusals are, in order: operands of different rank, sizes 8 and 4 off the join axis,
  // axis 2 on operands of two dimensions, and a node without inputs. The last is an IndexError,
  // the others are ValueErrors.
  import_error<ValueError>(concat_model({{"a", {1, 3, 8, 8}}, {"b", {1, 3, 8}}}, 1));
  import_error<ValueError>(concat_model({{"a", {1, 3, 8, 8}}, {"b", {1, 3, 4, 8}}}, 1));
  import_error<ValueError>(concat_model({{"a", {1, 3}}, {"b", {1, 3}}}, 2));
  import_error<IndexError>(concat_model({}, 0));
}

// QLinearConcat over A (a graph input without parameters) and B (the output of a
// QuantizeLinear, which has its own): A takes the parameters of its inputs, B keeps its own.
TEST(ONNXQLinearConcat, ParametersOfTheOutputAndOfOperandsWithout) {
  ONNXModelBuilder b;
  b.input("A", TP::UINT8, {1, 2, 4, 4});
  b.input("x", TP::FLOAT, {1, 3, 4, 4});
  quantization<std::uint8_t>(b, "y", 0.5f, 10);
  quantization<std::uint8_t>(b, "a", 0.25f, 20);
  quantization<std::uint8_t>(b, "q", 0.125f, 30);
  b.node("QuantizeLinear", {"x", "q_scale", "q_zp"}, {"B"});
  // The output's scale and zero point come first, then a group of tensor, scale and zero point for
  // each operand. Nothing in the model declares no_scale or no_zp, so the import succeeds only if
  // B's own parameters make that pair unnecessary.
  b.node("QLinearConcat", {"y_scale", "y_zp", "A", "a_scale", "a_zp", "B", "no_scale", "no_zp"},
         {"cat"}, {attribute("axis", 1)});
  b.output("cat");
  b.output("y_scale");  // kept, to compare arrays with
  b.output("a_scale");
  AsImported m(b.finish(), nchw());
  const Record& cat = m.node("cat");
  EXPECT_EQ(cat.at("op").as_text(), "concat");
  EXPECT_EQ(cat.at("values").as_text_list(), (TextList{"A", "B"}));
  EXPECT_EQ(cat.at("output_shape").as_int_list(), (Ints{1, 5, 4, 4}));
  EXPECT_EQ(cat.at("datatype").as_dtype(), dtypes::uint8);
  // Sharing storage is a stronger check than equal values: the record must refer to the
  // initializer's array and not to a copy.
  EXPECT_TRUE(cat.at("quant_scale")
                  .as_array()
                  .shares_storage_with(m.node("y_scale").at("np_tensor").as_array()));
  EXPECT_EQ(cat.at("zero_point").as_array().to_doubles(), (std::vector<double>{10}));
  EXPECT_EQ(cat.at("quant_axis").as_int(), 0);
  EXPECT_EQ(m.graph().predecessors("cat"), (TextList{"A", "B"}));

  const Record& a = m.node("A");
  EXPECT_TRUE(a.at("quant_scale")
                  .as_array()
                  .shares_storage_with(m.node("a_scale").at("np_tensor").as_array()));
  EXPECT_EQ(a.at("zero_point").as_array().to_doubles(), (std::vector<double>{20}));
  EXPECT_EQ(a.at("quant_axis").as_int(), 0);
  const Record& q = m.node("B");
  EXPECT_EQ(q.at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.125}));
  // B keeps the axis its QuantizeLinear gave it, 1 by ONNX's default, while parameters placed by
  // the QLinearConcat are recorded with axis 0. The difference shows that B was not overwritten.
  EXPECT_EQ(q.at("quant_axis").as_int(), 1);
}

TEST(ONNXQLinearConcat, OmittedZeroPointsAndScaleLengths) {
  // Zero points left out by an empty name or by a short input list are 0 in the type of the
  // tensor they belong to; the output takes the first operand's type. Every scale the node
  // gives holds one value.
  for (const Ints& a_scale : {Ints{1}, Ints{2}}) {
    SCOPED_TRACE(::testing::PrintToString(a_scale));
    ONNXModelBuilder b;
    b.input("A", TP::INT8, {1, 2, 4, 4});
    b.input("C", TP::UINT8, {1, 3, 4, 4});
    b.initializer(tensor<float>("y_scale", {1}, {0.5f}));
    // Both rounds use the same value, 0.25, so only the length of the scale differs between them.
    b.initializer(tensor<float>("a_scale", a_scale, std::vector<float>(count_of(a_scale), 0.25f)));
    b.initializer(tensor<float>("c_scale", {1}, {0.125f}));
    // Empty names stand at inputs 1 and 4, and the list ends after c_scale at input 6, so C's zero
    // point is missing altogether. Both ways of leaving one out are covered.
    b.node("QLinearConcat", {"y_scale", "", "A", "a_scale", "", "C", "c_scale"}, {"cat"},
           {attribute("axis", 1)});
    b.output("cat");
    // Two scales would match A's two channels, yet they are refused. The message must name the
    // tensor and its position in the node's input list, counted from 0.
    if (a_scale != Ints{1}) {
      const std::string error = import_error<ValueError>(b.finish(), nchw());
      EXPECT_NE(error.find("QLinearConcat node 'cat': the scale 'a_scale' (input 3)"),
                std::string::npos)
          << error;
      continue;
    }
    AsImported m(b.finish(), nchw());
    // Checks that the zero point is a single 0 and returns its type, which is the part that
    // differs between the tensors.
    const auto zero_of = [&](const std::string& name) {
      const NdArray& zp = m.node(name).at("zero_point").as_array();
      EXPECT_EQ(zp.to_doubles(), (std::vector<double>{0})) << name;
      return zp.dtype();
    };
    EXPECT_EQ(zero_of("cat"), dtypes::int8);
    EXPECT_EQ(zero_of("A"), dtypes::int8);
    EXPECT_EQ(zero_of("C"), dtypes::uint8);
    EXPECT_EQ(m.node("C").at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.125}));
    EXPECT_EQ(m.node("cat").at("output_shape").as_int_list(), (Ints{1, 5, 4, 4}));
  }
}

TEST(ONNXQLinearConcat, ConcatPlacesNoParameters) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3});
  quantization<std::uint8_t>(b, "q", 0.125f, 30);
  b.node("QuantizeLinear", {"x", "q_scale", "q_zp"}, {"xq"});
  // The operand carries parameters from its QuantizeLinear, so their absence on y shows that a
  // plain Concat doesn't pass them on.
  b.node("Concat", {"xq", "xq"}, {"y"}, {attribute("axis", 1)});
  b.output("y");
  AsImported m(b.finish());
  EXPECT_FALSE(m.node("y").contains("quant_scale"));
  EXPECT_FALSE(m.node("y").contains("zero_point"));
  EXPECT_FALSE(m.node("y").contains("quant_axis"));
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
