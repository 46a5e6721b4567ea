// QLinearMatMul and QGemm, on models run through the reader.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unordered_set>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

// An int8 constant of `shape` holding 1s.
onnx::TensorProto ones8(const std::string& name, const Ints& shape) {
  return tensor<std::int8_t>(name, shape, std::vector<std::int8_t>(count_of(shape), 1));
}

ModelBytes qlinear_matmul(const Ints& a_shape, const Ints& b_shape, int consumers = 1) {
  ONNXModelBuilder b;
  b.input("a", TP::INT8, dims_of(a_shape));
  b.initializer(ones8("b", b_shape));
  quantization<std::int8_t>(b, "a", 0.5f, 1);
  quantization<std::int8_t>(b, "b", 0.25f, 0);
  quantization<std::int8_t>(b, "y", 0.125f, 3);
  for (int i = 0; i < consumers; ++i) {
    const std::string y = i == 0 ? std::string("y") : fmt::format("y{}", i);
    b.node("QLinearMatMul", {"a", "a_scale", "a_zp", "b", "b_scale", "b_zp", "y_scale", "y_zp"},
           {y});
    b.output(y);
  }
  return b.finish();
}

TEST(ONNXQLinearMatMul, ProductAndReshapes) {
  struct Case {
    Ints a, b;
    bool operand_reshape;
    Ints product, out;
  };
  const std::vector<Case> cases = {
      {{1, 197, 768}, {768, 3072}, true, {197, 3072}, {1, 197, 3072}},
      {{2, 5, 8}, {8, 4}, false, {2, 5, 4}, {2, 5, 4}},
      {{1, 1, 5, 8}, {8, 4}, true, {5, 4}, {1, 1, 5, 4}},
      {{5, 8}, {8, 4}, false, {5, 4}, {5, 4}},
      // A b of more than two dimensions: the leading dimensions broadcast as in numpy's
      // matmul, and a one-dimensional a drops its row again.
      {{5, 8}, {2, 8, 4}, false, {2, 5, 4}, {2, 5, 4}},
      {{1, 5, 8}, {2, 8, 4}, true, {2, 5, 4}, {2, 5, 4}},
      {{3, 1, 5, 8}, {2, 8, 4}, false, {3, 2, 5, 4}, {3, 2, 5, 4}},
      {{8}, {2, 8, 4}, false, {2, 4}, {2, 4}},
      // A one-dimensional b is one column, which the product and the result drop.
      {{2, 8}, {8}, false, {2}, {2}},
      {{1, 5, 8}, {8}, true, {5}, {1, 5}},
      {{3, 1, 5, 8}, {8}, false, {3, 1, 5}, {3, 1, 5}},
      {{8}, {8}, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a));
    AsImported m(qlinear_matmul(c.a, c.b));
    const std::string a_operand = c.operand_reshape ? "a_ks_matmul_reshape" : "a";
    const Record& p = m.node("y_ks_batch_matmul");
    EXPECT_EQ(p.at("op").as_text(), "matmul");
    EXPECT_EQ(p.at("A").as_text(), a_operand);
    EXPECT_EQ(p.at("B").as_text(), "b");
    EXPECT_FALSE(p.at("transposeA").as_bool());
    EXPECT_FALSE(p.at("transposeB").as_bool());
    EXPECT_EQ(p.at("output_shape").as_int_list(), c.product);
    EXPECT_EQ(p.at("zero_point").as_array().to_doubles(), (std::vector<double>{3}));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), "reshape");
    EXPECT_EQ(y.at("input").as_text(), "y_ks_batch_matmul");
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.out);
    EXPECT_EQ(y.at("zero_point").as_array().to_doubles(), (std::vector<double>{3}));
    EXPECT_EQ(y.at("datatype").as_dtype(), dtypes::int8);
    EXPECT_EQ(m.graph().predecessors("y_ks_batch_matmul"), (TextList{a_operand, "b"}));
    // The operand that the product reads carries a's parameters; once the grids of moved
    // integers are settled, so does a (the reshape only moves its stored integers).
    EXPECT_EQ(m.node(a_operand).at("zero_point").as_array().to_doubles(), (std::vector<double>{1}));
    Imported settled(qlinear_matmul(c.a, c.b));
    EXPECT_EQ(settled.node("a").at("zero_point").as_array().to_doubles(), (std::vector<double>{1}));
    if (c.operand_reshape) {
      EXPECT_EQ(m.node(a_operand).at("output_shape").as_int_list(), Ints(c.a.end() - 2, c.a.end()));
      EXPECT_EQ(m.graph().predecessors(a_operand), (TextList{"a"}));
    }
    EXPECT_EQ(m.node("b").at("quant_axis").as_int(), 0);
  }
}

TEST(ONNXQLinearMatMul, OneOperandReshapeForEveryReader) {
  AsImported m(qlinear_matmul({1, 4, 8}, {8, 2}, 2));
  EXPECT_EQ(m.node("y1_ks_batch_matmul").at("A").as_text(), "a_ks_matmul_reshape");
  EXPECT_EQ(m.graph().successors("a"), (TextList{"a_ks_matmul_reshape"}));
  EXPECT_EQ(m.graph().successors("a_ks_matmul_reshape"),
            (TextList{"y_ks_batch_matmul", "y1_ks_batch_matmul"}));
}

// The operand reshape's name gives way to a name asked for the file (reserved while the reader
// runs): the reshape takes the next free one, and every QLinearMatMul that reads a shares it.
TEST(ONNXQLinearMatMul, TheOperandReshapeGivesWayToANameAsked) {
  const std::unordered_set<std::string> asked{"a_ks_matmul_reshape", "y_ks_batch_matmul"};
  const model_graph::ReservedNamesScope reserved(&asked);
  AsImported m(qlinear_matmul({1, 4, 8}, {8, 2}, 2));
  EXPECT_FALSE(m.graph().has_node("a_ks_matmul_reshape"));
  EXPECT_EQ(m.graph().successors("a"), (TextList{"a_ks_matmul_reshape_1"}));
  EXPECT_EQ(m.node("y_ks_batch_matmul_1").at("A").as_text(), "a_ks_matmul_reshape_1");
  EXPECT_EQ(m.node("y1_ks_batch_matmul").at("A").as_text(), "a_ks_matmul_reshape_1");
}

TEST(ONNXQLinearMatMul, Refusals) {
  import_error<ValueError>(qlinear_matmul({2, 8}, {6, 4}));  // 8 features against 6
  import_error<ValueError>(qlinear_matmul({2, 8}, {6}));     // against a vector of 6
  const std::string error = import_error<ValueError>(qlinear_matmul({3, 5, 8}, {2, 8, 4}));
  EXPECT_NE(error.find("QLinearMatMul node 'y_node' (output 'y')"), std::string::npos) << error;
}

// QGemm of A (an input) and B (a constant) with a bias C of 32 entries, given the first
// `inputs` inputs.
ModelBytes qgemm(const Ints& a_shape, const Ints& b_shape, std::vector<onnx::AttributeProto> attrs,
                 int inputs, bool bias = true) {
  ONNXModelBuilder b;
  b.input("A", TP::UINT8, dims_of(a_shape));
  b.initializer(
      tensor<std::uint8_t>("B", b_shape, std::vector<std::uint8_t>(count_of(b_shape), 1)));
  quantization<std::uint8_t>(b, "a", 0.5f, 1);
  quantization<std::uint8_t>(b, "b", 0.25f, 2);
  quantization<std::int8_t>(b, "y", 0.125f, 3);
  b.initializer(tensor<std::int32_t>("C", {32}, std::vector<std::int32_t>(32, 5)));
  std::vector<std::string> names{"A",    "a_scale",       "a_zp",    "B",   "b_scale",
                                 "b_zp", bias ? "C" : "", "y_scale", "y_zp"};
  names.resize(static_cast<std::size_t>(inputs));
  b.node("QGemm", names, {"y"}, std::move(attrs));
  b.output("y");
  return b.finish();
}

TEST(ONNXQGemm, FlagsBiasAndOutputParameters) {
  {
    // With a bias: a linear layer (B transposed) over A transposed by a node of its own; the
    // int32 bias is on the scale a_scale x b_scale, zero point 0.
    AsImported m(qgemm({64, 10}, {32, 64}, {attribute("transA", 1), attribute("transB", 1)}, 9));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), "linear");
    EXPECT_EQ(y.at("A").as_text(), "y_ks_transpose_a");
    EXPECT_FALSE(y.at("transposeA").as_bool());
    EXPECT_TRUE(y.at("transposeB").as_bool());
    EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{10, 32}));
    EXPECT_EQ(y.at("bias").as_text(), "C");
    EXPECT_EQ(m.graph().predecessors("y"), (TextList{"y_ks_transpose_a", "B", "C"}));
    const Record& rows = m.node("y_ks_transpose_a");
    EXPECT_EQ(rows.at("op").as_text(), "transpose");
    EXPECT_EQ(rows.at("input").as_text(), "A");
    EXPECT_EQ(rows.at("output_shape").as_int_list(), (Ints{10, 64}));
    EXPECT_EQ(rows.at("zero_point").as_array().to_doubles(), (std::vector<double>{1}));
    // The output's parameters describe the layer, whose type is the output zero point's.
    EXPECT_EQ(y.at("zero_point").as_array().to_doubles(), (std::vector<double>{3}));
    EXPECT_EQ(y.at("quant_axis").as_int(), 0);
    EXPECT_EQ(y.at("datatype").as_dtype(), dtypes::int8);
    EXPECT_EQ(m.node("A").at("zero_point").as_array().to_doubles(), (std::vector<double>{1}));
    EXPECT_EQ(m.node("B").at("zero_point").as_array().to_doubles(), (std::vector<double>{2}));
    EXPECT_EQ(m.node("C").at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.125}));
    EXPECT_EQ(m.node("C").at("zero_point").as_array().to_doubles(), (std::vector<double>{0}));
  }
  {
    // Without a bias: a matmul that transposes A itself.
    AsImported m(qgemm({64, 10}, {32, 64}, {attribute("transA", 1), attribute("transB", 1)}, 9,
                       false));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), "matmul");
    EXPECT_TRUE(y.at("transposeA").as_bool());
    EXPECT_EQ(m.graph().predecessors("y"), (TextList{"A", "B"}));
  }
  for (const int inputs : {7, 8}) {
    // A bias without output parameters: a float product.
    SCOPED_TRACE(inputs);
    AsImported m(qgemm({10, 64}, {64, 32}, {}, inputs));
    const Record& y = m.node("y");
    EXPECT_FALSE(y.at("transposeA").as_bool());
    EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{10, 32}));
    EXPECT_EQ(y.at("bias").as_text(), "C");
    EXPECT_EQ(y.contains("quant_scale"), inputs == 8);
    EXPECT_EQ(y.at("datatype").as_dtype(), inputs == 8 ? dtypes::uint8 : dtypes::float32);
  }
  {
    // No bias: an omitted input 6 and no edge.
    AsImported m(qgemm({10, 64}, {64, 32}, {}, 9, false));
    EXPECT_FALSE(m.node("y").contains("bias"));
    EXPECT_EQ(m.graph().in_degree("y"), 2u);
    EXPECT_EQ(m.node("y").at("datatype").as_dtype(), dtypes::int8);
  }
  {
    AsImported m(qgemm({10, 64}, {64, 32}, {attribute("alpha", 1.0f)}, 6));
    EXPECT_EQ(m.node("y").at("datatype").as_dtype(), dtypes::float32);
  }
}

TEST(ONNXQGemm, Refusals) {
  EXPECT_EQ(import_error<ValueError>(qgemm({10, 64}, {64, 32}, {attribute("alpha", 0.5f)}, 9)),
            "Support not implemented for scaled QGemm calls");
  EXPECT_EQ(import_error<ValueError>(qgemm({10, 64}, {64, 32}, {attribute("beta", 0.5f)}, 9)),
            "QGemm node 'y_node' (output 'y'): \"beta\" is 0.5; only 1 is supported");
  import_error<ValueError>(qgemm({10, 64}, {32, 32}, {}, 6));     // 64 features against 32
  import_error<ValueError>(qgemm({10, 64}, {64, 16}, {}, 9));     // a bias of 32 for 16
  import_error<ValueError>(qgemm({1, 10, 64}, {64, 32}, {}, 6));  // three dimensions
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
