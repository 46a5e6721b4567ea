// QLinearConcat, on models run through the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

// QLinearConcat over A (a graph input without parameters) and B (the output of a
// QuantizeLinear, which has its own): A takes the parameters of its inputs, B keeps its own.
TEST(ONNXQLinearConcat, ParametersOfTheOutputAndOfOperandsWithout) {
  ONNXModelBuilder b;
  b.input("A", TP::UINT8, {1, 2, 4, 4});
  b.input("x", TP::FLOAT, {1, 3, 4, 4});
  quantization<std::uint8_t>(b, "y", 0.5f, 10);
  quantization<std::uint8_t>(b, "a", 0.25f, 20);
  quantization<std::uint8_t>(b, "q", 0.125f, 30);
  quantization<std::uint8_t>(b, "no", 0.75f, 99);  // B's inputs, not read: it has its own
  b.node("QuantizeLinear", {"x", "q_scale", "q_zp"}, {"B"});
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
    b.initializer(tensor<float>("a_scale", a_scale, std::vector<float>(count_of(a_scale), 0.25f)));
    b.initializer(tensor<float>("c_scale", {1}, {0.125f}));
    b.node("QLinearConcat", {"y_scale", "", "A", "a_scale", "", "C", "c_scale"}, {"cat"},
           {attribute("axis", 1)});
    b.output("cat");
    if (a_scale != Ints{1}) {
      const std::string error = import_error<ValueError>(b.finish(), nchw());
      EXPECT_NE(error.find("QLinearConcat node 'cat_node' (output 'cat'): the scale 'a_scale' (input 3)"),
                std::string::npos)
          << error;
      continue;
    }
    AsImported m(b.finish(), nchw());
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
  b.node("Concat", {"xq", "xq"}, {"y"}, {attribute("axis", 1)});
  b.output("y");
  AsImported m(b.finish());
  EXPECT_FALSE(m.node("y").contains("quant_scale"));
  EXPECT_FALSE(m.node("y").contains("zero_point"));
  EXPECT_FALSE(m.node("y").contains("quant_axis"));
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
