// Concat, on models run through the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

struct Operand {
  std::string name;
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
  if (axis) attrs.push_back(attribute("axis", *axis));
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
      // An open batch is closed (1) before the join: along it, the extents add up.
      {"an open batch", {{"a", {-1, 3}}, {"b", {-1, 2}}}, 1, "none", 1, {1, 5}, "none"},
      {"a join along an open batch", {{"a", {-1, 3}}, {"b", {2, 3}}}, 0, "none", 0, {3, 3}, "none"},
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
    EXPECT_EQ(m.graph().predecessors("y"), names);
  }
}

TEST(ONNXConcat, TheSameOperandTwice) {
  AsImported m(concat_model({{"a", {1, 2}}}, 1, {"a", "a"}));
  const Record& y = m.node("y");
  EXPECT_EQ(y.at("values").as_text_list(), (TextList{"a", "a"}));
  EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{1, 4}));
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
    EXPECT_EQ(m.node("y").at("np_tensor").as_array().dtype(), dtypes::int64);
    EXPECT_EQ(m.node("y").at("datatype").as_dtype(), dtypes::int64);
  }
}

TEST(ONNXConcat, FiveDimensions) {
  {
    AsImported m(concat_model({{"a", {1, 2, 3, 4, 5}, true}, {"b", {1, 2, 3, 4, 5}, true}}, 2));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("base_shape").as_int_list(), (Ints{1, 2, 6, 4, 5}));
    EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{2, 6, 4, 5}));
    EXPECT_EQ(y.at("base_axis").as_int(), 2);
    EXPECT_EQ(y.at("axis").as_int(), 1);
    // The values join along the full axis 2, in the node's shape.
    const NdArray& folded = y.at("np_tensor").as_array();
    EXPECT_EQ(folded.shape(), (Shape{2, 6, 4, 5}));
    EXPECT_EQ(folded.get_double(60), 0);    // y[0][3][0][0] = b[0][0][0][0][0]
    EXPECT_EQ(folded.get_double(120), 60);  // y[1][0][0][0] = a[0][1][0][0][0]
  }
  EXPECT_EQ(import_error<ValueError>(
                concat_model({{"a", {1, 2, 3, 4, 5}, true}, {"b", {1, 2, 3, 4, 5}, true}}, 0)),
            "Unable to handle, 5-dim layer y, please trim the model before this node.");
}

TEST(ONNXConcat, OperandsThatDoNotJoin) {
  import_error<ValueError>(concat_model({{"a", {1, 3, 8, 8}}, {"b", {1, 3, 8}}}, 1));
  import_error<ValueError>(concat_model({{"a", {1, 3, 8, 8}}, {"b", {1, 3, 4, 8}}}, 1));
  import_error<ValueError>(concat_model({{"a", {1, 3}}, {"b", {1, 3}}}, 2));
  import_error<IndexError>(concat_model({}, 0));
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
