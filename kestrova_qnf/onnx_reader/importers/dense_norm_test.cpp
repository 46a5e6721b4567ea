// Gemm, MatMul and BatchNormalization, on models run through the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

// Builds one-node ONNX models, runs them through the reader and compares the resulting node with a
// complete expected record, or checks that the import throws. Each table row becomes a fresh model
// under its own trace, so a failure names its row. The Gemm tests share this helper: a is a model
// input, b a stored initializer, and the third operand is passed only when c is non-empty, so an
// empty c means an absent operand and not a zero-sized tensor. Nodes are looked up by the name of
// their output.
ModelBytes gemm_model(IntList a, IntList b, std::vector<std::int64_t> c,
                      std::vector<onnx::AttributeProto> attrs) {
  ONNXModelBuilder m;
  m.input("a", TP::FLOAT, dims_of(a));
  m.initializer(counting("b", b));
  std::vector<std::string> inputs{"a", "b"};
  if (!c.empty()) {
    m.initializer(counting("c", c));
    inputs.push_back("c");
  }
  m.node("Gemm", inputs, {"y"}, attrs);
  m.output("y");
  return m.finish();
}

TEST(ONNXGemm, FlagCombinations) {
  struct Case {
    const char* what;
    IntList a, b, c;
    // A vector and not a map, because the order counts: one row repeats transB and expects the
    // later value to hold.
    std::vector<onnx::AttributeProto> attrs;
    const char* op;
    bool trans_a, trans_b;
    IntList shape;
  };
  // In these rows the node is "linear" only when transB is set and transA is not; every other
  // combination gives "dense". The shapes follow the transposed operands: with transA, [512, 4]
  // reads as [4, 512], and times [512, 10] gives [4, 10]. The last row leaves the batch open as
  // -1, and the expected output shape holds 1 in its place.
  const std::vector<Case> cases = {
      {"transB: linear",
       {1, 512},
       {1000, 512},
       {1000},
       {attribute("transB", 1)},
       "linear",
       false,
       true,
       {1, 1000}},
      {"no flags: dense", {1, 512}, {512, 1000}, {}, {}, "dense", false, false, {1, 1000}},
      {"transA", {512, 4}, {512, 10}, {}, {attribute("transA", 1)}, "dense", true, false, {4, 10}},
      {"both",
       {512, 4},
       {10, 512},
       {},
       {attribute("transA", 1), attribute("transB", 1)},
       "dense",
       true,
       true,
       {4, 10}},
      {"transB 2 counts as set",
       {1, 8},
       {4, 8},
       {},
       {attribute("transB", 2)},
       "linear",
       false,
       true,
       {1, 4}},
      {"explicit zeros, last repeat wins",
       {1, 8},
       {8, 4},
       {},
       {attribute("transB", 1), attribute("transA", 0), attribute("transB", 0)},
       "dense",
       false,
       false,
       {1, 4}},
      {"alpha and beta 1 given",
       {-1, 8},
       {8, 4},
       {4},
       {attribute("alpha", 1.0f), attribute("beta", 1.0f)},
       "dense",
       false,
       false,
       {1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AsImported m(gemm_model(c.a, c.b, c.c, c.attrs));
    Record expected{{"op", c.op},
                    {"A", "a"},
                    {"B", "b"},
                    {"transposeA", c.trans_a},
                    {"transposeB", c.trans_b},
                    {"datatype", dtypes::float32},
                    {"format", "none"},
                    {"output_shape", c.shape}};
    std::vector<std::string> producers{"a", "b"};
    // The third operand has to show up twice, as the bias key and as the last predecessor. The key
    // without the edge would leave the node reading a tensor the graph does not order before it.
    if (!c.c.empty()) {
      expected.set("bias", "c");
      producers.push_back("c");
    }
    EXPECT_EQ(m.node("y"), expected);
    EXPECT_EQ(m.graph().predecessors("y"), producers);
  }
}

TEST(ONNXGemm, ScalingAndInconsistentShapesAreRefused) {
  struct Case {
    const char* what;
    IntList a, b, c;
    std::vector<onnx::AttributeProto> attrs;
    const char* message;
  };
  // Gemm computes alpha * A * B + beta * C, and the node record has no key for either factor, so a
  // factor other than 1 that has an effect is refused. The factors 0.5 and 0 are exact in float32
  // and so print without extra digits. In the last row C holds 2 * 4 = 8 values while the output
  // has 4 columns, so it is not one value per column.
  const std::vector<Case> cases = {
      {"alpha", {1, 8}, {8, 4}, {}, {attribute("alpha", 0.5f)}, "\"alpha\" is 0.5"},
      {"beta with C", {1, 8}, {8, 4}, {4}, {attribute("beta", 0.0f)}, "\"beta\" is 0"},
      {"inner sizes", {1, 8}, {9, 4}, {}, {}, "the input has 8 channels"},
      {"C that is no bias row", {2, 8}, {8, 4}, {2, 4}, {}, "the bias holds 8 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = import_error<ValueError>(gemm_model(c.a, c.b, c.c, c.attrs));
    // Only a fragment is searched for, so the wording around it may change without breaking the
    // test; the full message is printed on failure.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // Without C, beta scales nothing.
  AsImported no_c(gemm_model({1, 8}, {8, 4}, {}, {attribute("beta", 0.0f)}));
  // The same beta of 0 is refused in the table above, where a C is present.
  EXPECT_FALSE(no_c.node("y").contains("bias"));
  // An omitted C (empty name) is no bias.
  ONNXModelBuilder omitted;
  omitted.input("a", TP::FLOAT, {1, 8});
  omitted.initializer(counting("b", {8, 4}));
  omitted.node("Gemm", {"a", "b", ""}, {"y"});
  omitted.output("y");
  AsImported o(omitted.finish());
  EXPECT_FALSE(o.node("y").contains("bias"));
  // ONNX marks an omitted optional input by an empty name. Taken literally, that name would turn
  // into a node of its own.
  EXPECT_FALSE(o.graph().has_node(""));
}

TEST(ONNXMatMul, OutputShapes) {
  struct Case {
    const char* what;
    IntList a, b;
    IntList shape;  // empty: refused
  };
  // Leading dimensions broadcast from the right: [2, 1] against [5] gives [2, 5], and 3x4 times
  // 4x6 adds [3, 6]. A vector A acts as a 1x4 row and a vector B as a 4x1 column, and the added
  // dimension is dropped from the result, hence [5] and [2, 3]. Leading sizes 2 and 3 cannot
  // broadcast, as neither is 1.
  const std::vector<Case> cases = {
      {"matrices", {1, 128}, {128, 10}, {1, 10}},
      {"batched A", {2, 3, 4}, {4, 5}, {2, 3, 5}},
      {"open batch (closed by the batch size)", {-1, 3, 4}, {4, 5}, {1, 3, 5}},
      {"vector A", {4}, {4, 5}, {5}},
      {"vector B", {2, 3, 4}, {4}, {2, 3}},
      {"batched B", {3, 4}, {2, 4, 5}, {2, 3, 5}},
      {"broadcast leading", {2, 1, 3, 4}, {5, 4, 6}, {2, 5, 3, 6}},
      {"inner sizes differ", {1, 8}, {9, 4}, {}},
      {"leading sizes differ", {2, 3, 4}, {3, 4, 5}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("a", TP::FLOAT, dims_of(c.a));
    b.initializer(counting("b", c.b));
    b.node("MatMul", {"a", "b"}, {"y"});
    b.output("y");
    // Because an empty shape marks a refusal, this table cannot hold a row whose result is a
    // scalar, such as vector times vector.
    if (c.shape.empty()) {
      import_error<ValueError>(b.finish());
      continue;
    }
    AsImported m(b.finish());
    // MatMul has no transpose attributes, so both flags are false whatever the ranks of the
    // operands.
    EXPECT_EQ(m.node("y"), (Record{{"op", "matmul"},
                                   {"A", "a"},
                                   {"B", "b"},
                                   {"transposeA", false},
                                   {"transposeB", false},
                                   {"datatype", dtypes::float32},
                                   {"format", "none"},
                                   {"output_shape", c.shape}}));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"a", "b"}));
  }
}

TEST(ONNXBatchNormalization, EpsilonConstantAndOperands) {
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
    float epsilon;
    int type;
  };
  // The expected epsilons are float literals because they are compared exactly with a stored
  // float32. In the int8 row only the node's own datatype follows the data; the epsilon constant
  // stays float32.
  const std::vector<Case> cases = {
      {"default", {}, 1e-05f, TP::FLOAT},
      {"given, other attributes passed over",
       {attribute("momentum", 0.5f), attribute("epsilon", 0.001f)},
       0.001f,
       TP::FLOAT},
      {"int8 data, float32 epsilon", {}, 1e-05f, TP::INT8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", c.type, {1, 4, 8, 8});
    for (const char* p : {"scale", "offset", "mean", "var"}) b.initializer(counting(p, {4}));
    b.node("BatchNormalization", {"x", "scale", "offset", "mean", "var"}, {"y"}, c.attrs);
    b.output("y");
    AsImported m(b.finish(), nchw());
    // Epsilon is an attribute in ONNX but an operand here: a constant named after the output y,
    // which the node refers to by name.
    const Record& eps = m.node("y_bn_epsilon_ks");
    EXPECT_EQ(eps.at("op").as_text(), "constant");
    EXPECT_EQ(eps.at("datatype").as_dtype(), dtypes::float32);
    EXPECT_EQ(eps.at("output_shape").as_int_list(), (IntList{1}));
    const NdArray& value = eps.at("np_tensor").as_array();
    // This has to stop the test, since the next line reads the payload as float and would mean
    // nothing for another type.
    ASSERT_EQ(value.dtype(), dtypes::float32);
    EXPECT_EQ(value.values<float>()[0], c.epsilon);
    const DType type = c.type == TP::FLOAT ? dtypes::float32 : dtypes::int8;
    EXPECT_EQ(m.node("y"), (Record{{"op", "batch_normalization"},
                                   {"input", "x"},
                                   {"scale", "scale"},
                                   {"offset", "offset"},
                                   {"mean", "mean"},
                                   {"variance", "var"},
                                   {"epsilon", "y_bn_epsilon_ks"},
                                   {"datatype", type},
                                   {"format", "nchw"},
                                   {"output_shape", IntList{1, 4, 8, 8}}}));
    // The epsilon constant comes after the five operands of the model.
    EXPECT_EQ(m.graph().predecessors("y"),
              (std::vector<std::string>{"x", "scale", "offset", "mean", "var", "y_bn_epsilon_ks"}));
  }
  // A model tensor already bears the epsilon's name: the constant takes the next free one.
  ONNXModelBuilder taken;
  taken.input("y_bn_epsilon_ks", TP::FLOAT, {1, 4, 8, 8});
  for (const char* p : {"scale", "offset", "mean", "var"}) taken.initializer(counting(p, {4}));
  taken.node("BatchNormalization", {"y_bn_epsilon_ks", "scale", "offset", "mean", "var"}, {"y"});
  taken.output("y");
  AsImported t(taken.finish());
  EXPECT_EQ(t.node("y").at("epsilon").as_text(), "y_bn_epsilon_ks_1");
  EXPECT_EQ(t.node("y").at("input").as_text(), "y_bn_epsilon_ks");
  // The model's input keeps its name and its node; had the constant taken that name, the data
  // operand would have been replaced by the epsilon.
  EXPECT_EQ(t.node("y_bn_epsilon_ks").at("op").as_text(), "external");

  // A parameter that no node produced, or an omitted one, is refused before anything is added.
  ONNXModelBuilder missing;
  missing.input("x", TP::FLOAT, {1, 4, 8, 8});
  for (const char* p : {"scale", "offset", "mean"}) missing.initializer(counting(p, {4}));
  missing.node("BatchNormalization", {"x", "scale", "offset", "mean", ""}, {"y"});
  missing.output("y");
  // A KeyError, unlike the ValueError that inconsistent shapes raise in the tests above.
  import_error<KeyError>(missing.finish());
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
