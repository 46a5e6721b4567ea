#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/cleanup/cleanup_test_support.hpp"

namespace kestrova_qnf::onnx_cleanup_test {
namespace {

NdArray scales(std::vector<float> v) { return NdArray::from_vector(v); }
NdArray zeros(std::vector<std::int8_t> v) { return NdArray::from_vector(v); }

Record dequant(const std::string& x, float scale, std::int64_t axis = 1, std::int8_t zero = 0) {
  return Record{{"op", "dequant"},          {"x", x},
                {"datatype", dtypes::float32}, {"quant_scale", scales({scale})},
                {"zero_point", zeros({zero})}, {"quant_axis", axis}};
}
Record quant(const std::string& x, float scale, std::int8_t zero) {
  return Record{{"op", "quant"},           {"x", x},
                {"datatype", dtypes::int8},   {"quant_scale", scales({scale})},
                {"zero_point", zeros({zero})}, {"quant_axis", 1}};
}

// A quantised input Q0, dequantised by Dx; weights W and bias C behind Dw and Dc; conv N
// quantised by Q, which D2 dequantises for the next layer.
struct QdqConv : Steps {
  explicit QdqConv(bool with_bias, bool float_bias = false) {
    add("in", Record{{"op", "external"}, {"datatype", dtypes::float32}});
    add("Q0", quant("in", 0.5f, 3), {"in"});
    add("Dx", dequant("Q0", 0.5f, 1, 3), {"Q0"});
    add("W", Record{{"op", "constant"}, {"datatype", dtypes::int8}});
    add("Dw", dequant("W", 0.25f, 0), {"W"});
    Record conv{{"op", "conv"}, {"input", "Dx"}, {"filter", "Dw"}, {"datatype", dtypes::float32},
                {"groups", 1}};
    Names producers{"Dx", "Dw"};
    if (with_bias) {
      add("C", Record{{"op", "constant"}, {"datatype", dtypes::int32}});
      if (!float_bias) add("Dc", dequant("C", 0.125f, 0), {"C"});
      conv.set("bias", float_bias ? "C" : "Dc");
      producers.push_back(float_bias ? "C" : "Dc");
    }
    add("N", conv, producers);
    add("Q", quant("N", 2.0f, -4), {"N"});
    add("D2", dequant("Q", 2.0f, 1, -4), {"Q"});
    reader.output_names = {"D2"};
  }
};

TEST(QdqResolver, FoldsAConvWithItsDequantAndQuantNodes) {
  QdqConv s(true);
  s.reader.qdq_resolver();
  const Record& n = s.node("N");
  EXPECT_EQ(n.at("input"), Value("Q0"));
  EXPECT_EQ(n.at("filter"), Value("W"));
  EXPECT_EQ(n.at("bias"), Value("C"));
  EXPECT_EQ(n.at("datatype"), Value(dtypes::int8));
  EXPECT_EQ(n.at("quant_scale"), Value(scales({2.0f})));
  EXPECT_EQ(n.at("zero_point"), Value(zeros({-4})));
  EXPECT_EQ(n.at("quant_axis"), Value(1));
  EXPECT_EQ(s.producers("N"), (Names{"Q0", "W", "C"}));
  EXPECT_EQ(s.node("D2").at("x"), Value("N"));
  EXPECT_EQ(s.consumers("N"), Names{"D2"});
  for (const char* gone : {"Dx", "Dw", "Dc", "Q"}) EXPECT_FALSE(s.g.has_node(gone)) << gone;
  // The sources describe their own quantisation; Q0 keeps its own.
  EXPECT_EQ(s.node("W").at("quant_scale"), Value(scales({0.25f})));
  EXPECT_EQ(s.node("W").at("quant_axis"), Value(0));
  EXPECT_EQ(s.node("C").at("quant_scale"), Value(scales({0.125f})));
  EXPECT_EQ(s.node("C").at("datatype"), Value(dtypes::int32));
  EXPECT_EQ(s.node("Q0").at("quant_scale"), Value(scales({0.5f})));
  // Copies: changing the operator's scale changes no other node's.
  NdArray mine = s.node("N").at("quant_scale").as_array();
  mine.set_double(0, 9.0);
  EXPECT_EQ(s.node("D2").at("quant_scale"), Value(scales({2.0f})));
  EXPECT_FALSE(s.node("W").at("quant_scale").as_array().shares_storage_with(mine));
}

// A quant node that is a model output: the folded conv delivers it under the quant node's
// name (read by name, an output must not become the conv's), and its readers follow.
TEST(QdqResolver, AQuantThatIsAModelOutputGivesTheFoldedConvItsName) {
  QdqConv s(true);
  s.reader.output_names = {"Q", "D2"};
  s.reader.qdq_resolver();
  EXPECT_EQ(s.reader.output_names, (Names{"Q", "D2"}));
  EXPECT_FALSE(s.g.has_node("N"));
  const Record& folded = s.node("Q");
  EXPECT_EQ(folded.at("op"), Value("conv"));
  EXPECT_EQ(folded.at("input"), Value("Q0"));
  EXPECT_EQ(folded.at("datatype"), Value(dtypes::int8));
  EXPECT_EQ(s.node("D2").at("x"), Value("Q"));
  EXPECT_EQ(s.consumers("Q"), Names{"D2"});
}

TEST(QdqResolver, AConvWithoutBiasFoldsAndOneWithAFloatBiasStays) {
  QdqConv without(false);
  without.reader.qdq_resolver();
  EXPECT_EQ(without.node("N").at("filter"), Value("W"));
  EXPECT_FALSE(without.node("N").contains("bias"));

  QdqConv float_bias(true, true);
  const Graph before = float_bias.g;
  float_bias.reader.qdq_resolver();
  EXPECT_EQ(float_bias.g.nodes(), before.nodes());
  EXPECT_EQ(float_bias.g.edges(), before.edges());
  EXPECT_EQ(float_bias.node("N"), before.node("N"));
}

TEST(QdqResolver, GroupsThatDoNotFitStay) {
  // A conv with a second consumer; a mul between dequant and quant nodes.
  QdqConv two(false);
  two.add("side", Record{{"op", "relu"}, {"x", "N"}}, {"N"});
  const Graph before = two.g;
  two.reader.qdq_resolver();
  EXPECT_EQ(two.g.edges(), before.edges());

  // A conv that is a model output itself: its float result stays as the model gives it.
  QdqConv shown(false);
  shown.reader.output_names = {"N", "D2"};
  const Graph shown_before = shown.g;
  shown.reader.qdq_resolver();
  EXPECT_EQ(shown.g.edges(), shown_before.edges());
  EXPECT_EQ(shown.node("N"), shown_before.node("N"));
  EXPECT_EQ(shown.reader.output_names, (Names{"N", "D2"}));

  Steps mul;
  mul.add("a", Record{{"op", "constant"}});
  mul.add("Da", dequant("a", 1.0f), {"a"});
  mul.add("m", Record{{"op", "mul"}, {"x", "Da"}, {"y", "Da"}}, {"Da"});
  mul.add("Qm", quant("m", 1.0f, 0), {"m"});
  const Graph mul_before = mul.g;
  mul.reader.qdq_resolver();
  EXPECT_EQ(mul.g.edges(), mul_before.edges());
  EXPECT_EQ(mul.node("m"), mul_before.node("m"));
}

TEST(QdqResolver, AnAddOfOneDequantNodeUnderBothRolesFolds) {
  Steps s;
  s.add("a", Record{{"op", "external"}, {"datatype", dtypes::int8}});
  s.add("b", Record{{"op", "external"}, {"datatype", dtypes::int8}});
  s.add("Da", dequant("a", 0.5f), {"a"});
  s.add("sum", Record{{"op", "add"}, {"x", "Da"}, {"y", "Da"}}, {"Da"});
  s.add("Qs", quant("sum", 1.0f, 0), {"sum"});
  s.add("cat", Record{{"op", "concat"}, {"values", TextList{"Qs", "b", "Qs"}}, {"datatype", dtypes::int8}}, {"Qs", "b"});
  s.reader.output_names = {"Qs", "cat"};
  s.reader.settle_stored_grids();
  s.reader.qdq_resolver();
  // The folded add delivers the output Qs under its name.
  EXPECT_EQ(s.node("Qs").at("op"), Value("add"));
  EXPECT_EQ(s.node("Qs").at("x"), Value("a"));
  EXPECT_EQ(s.node("Qs").at("y"), Value("a"));
  EXPECT_EQ(s.producers("Qs"), Names{"a"});
  EXPECT_FALSE(s.g.has_node("Da"));
  EXPECT_FALSE(s.g.has_node("sum"));
  EXPECT_EQ(s.node("cat").at("values"), Value(TextList{"Qs", "b", "Qs"}));
  EXPECT_EQ(s.producers("cat"), (Names{"b", "Qs"}));
  EXPECT_EQ(s.reader.output_names, (Names{"Qs", "cat"}));
}

TEST(QdqResolver, ADequantNodeStaysWhileItFeedsAnotherNode) {
  QdqConv s(false);
  s.add("other", Record{{"op", "relu"}, {"x", "Dw"}}, {"Dw"});
  s.reader.qdq_resolver();
  ASSERT_TRUE(s.g.has_node("Dw"));
  EXPECT_EQ(s.consumers("Dw"), Names{"other"});
  EXPECT_FALSE(s.g.has_node("Dx"));
}

// Each operand is read on its dequant node's grid: a computed source on another grid keeps
// the operator unfolded; a constant read by dequant nodes of two grids is read on each
// through a copy of its own, and keeps no grid itself.
TEST(QdqResolver, OperandsAreReadOnTheirDequantNodesGrids) {
  for (const auto& [zero, folds] : std::vector<std::pair<std::int8_t, bool>>{{3, true}, {0, false}}) {
    QdqConv s(false);
    s.node("Dx").set("zero_point", zeros({zero}));
    s.reader.qdq_resolver();
    EXPECT_EQ(s.node("N").at("input"), Value(folds ? "Q0" : "Dx")) << int{zero};
    EXPECT_EQ(s.g.has_node("Q"), !folds) << int{zero};
  }

  Steps s;
  s.add("in", Record{{"op", "external"}, {"datatype", dtypes::int8}});
  s.add("Din", dequant("in", 0.5f), {"in"});
  s.add("c", Record{{"op", "constant"}, {"np_tensor", zeros({1, -2, 3})}});
  for (const auto& [k, scale] : std::vector<std::pair<std::string, float>>{{"1", 0.5f}, {"2", 0.25f}}) {
    s.add("Dc" + k, dequant("c", scale), {"c"});
    s.add("sum" + k, Record{{"op", "add"}, {"x", "Din"}, {"y", "Dc" + k}}, {"Din", "Dc" + k});
    s.add("Q" + k, quant("sum" + k, 1.0f, 0), {"sum" + k});
  }
  s.reader.output_names = {"Q1", "Q2"};
  s.reader.settle_stored_grids();
  s.reader.qdq_resolver();
  // Q1 and Q2 are the model's outputs: the folded adds carry their names.
  ASSERT_EQ(s.node("Q1").at("y"), Value("c_Dc1"));
  EXPECT_EQ(s.node("c_Dc1").at("quant_scale"), Value(scales({0.5f})));
  EXPECT_FALSE(s.node("c").contains("quant_scale"));
  ASSERT_EQ(s.node("Q2").at("y"), Value("c_Dc2"));
  EXPECT_EQ(s.producers("Q2"), (Names{"in", "c_Dc2"}));
  EXPECT_EQ(s.node("c_Dc2").at("quant_scale"), Value(scales({0.25f})));
  EXPECT_EQ(s.node("c_Dc2").at("np_tensor"), s.node("c").at("np_tensor"));
  for (const char* gone : {"Dc1", "Dc2", "sum1", "sum2"}) EXPECT_FALSE(s.g.has_node(gone)) << gone;
}

TEST(QdqResolver, ChainedLayersFoldInEitherOrder) {
  for (const bool first_conv_first : {true, false}) {
    Steps s;
    s.add("in", Record{{"op", "external"}, {"datatype", dtypes::int8}});
    s.add("W1", Record{{"op", "constant"}});
    s.add("W2", Record{{"op", "constant"}});
    s.add("D0", dequant("in", 1.0f), {"in"});
    s.add("Dw1", dequant("W1", 1.0f), {"W1"});
    s.add("Dw2", dequant("W2", 1.0f), {"W2"});
    const auto conv1 = [&] {
      s.add("conv1", Record{{"op", "conv"}, {"input", "D0"}, {"filter", "Dw1"}}, {"D0", "Dw1"});
    };
    const auto conv2 = [&] {
      s.add("conv2", Record{{"op", "conv"}, {"input", "D1"}, {"filter", "Dw2"}}, {"Dw2"});
    };
    if (first_conv_first) conv1(); else conv2();
    if (first_conv_first) conv2(); else conv1();
    s.add("Q1", quant("conv1", 1.0f, 0), {"conv1"});
    s.add("D1", dequant("Q1", 1.0f), {"Q1"});
    s.g.add_edge("D1", "conv2");
    s.add("Q2", quant("conv2", 1.0f, 0), {"conv2"});
    s.reader.output_names = {"Q2"};
    s.reader.settle_stored_grids();
    s.reader.qdq_resolver();
    EXPECT_EQ(s.node("Q2").at("input"), Value("conv1")) << first_conv_first;
    EXPECT_EQ(s.node("Q2").at("op"), Value("conv"));
    EXPECT_EQ(s.consumers("conv1"), Names{"Q2"});
    for (const char* gone : {"Q1", "D1", "conv2"}) EXPECT_FALSE(s.g.has_node(gone)) << gone;
    EXPECT_EQ(s.reader.output_names, Names{"Q2"});
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_cleanup_test
