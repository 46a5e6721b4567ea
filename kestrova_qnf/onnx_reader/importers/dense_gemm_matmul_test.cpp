// Gemm and MatMul, on models run through the reader.
#include <gtest/gtest.h>

#include <map>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"
#include "testsupport/graph_values.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

// Checks the nodes that Gemm and MatMul become, from their recorded fields up to the numbers they
// compute. Most Gemm tests share a builder in which A is a graph input and B and C are constants,
// then compare the imported record and its edges or look for part of an error message. One test
// goes further: it evaluates the imported graph and compares every entry with a product worked out
// in plain loops, since C may end up as a bias or as a separate addition. MatMul is checked for
// its output shape and for operands that must be refused.
ModelBytes gemm_model(IntList a, IntList b, std::vector<std::int64_t> c,
                      std::vector<onnx::AttributeProto> attrs) {
  ONNXModelBuilder m;
  m.input("a", TP::FLOAT, dims_of(a));
  m.initializer(counting("b", b));
  std::vector<std::string> inputs{"a", "b"};
  // An empty list means no C at all. A scalar C has an empty shape too, so it can't be built here,
  // and the test of broadcast forms makes its own models.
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
    std::vector<onnx::AttributeProto> attrs;
    const char* op;
    // These are the flags as the model gives them. A set transA shows up as an extra transpose
    // node, never as "transposeA" on the layer.
    bool trans_a, trans_b;
    IntList shape;
  };
  // The op follows transB alone: "linear" when it is set, "dense" otherwise. Any value but 0 sets
  // a flag. In the repeated case the last transB is 0, so B stays [8, 4] and N is 4; had the first
  // one won, B's inner size would be 4 against A's 8. The open -1 in A gives M = 1.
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
       "linear",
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
    // The layers read A as rows: a transposed A is transposed by a node of its own first.
    const std::string rows = c.trans_a ? "y_ks_transpose_a" : "a";
    Record expected{{"op", c.op},
                    {"A", rows},
                    {"B", "b"},
                    {"transposeA", false},
                    {"transposeB", c.trans_b},
                    {"datatype", dtypes::float32},
                    {"format", "none"},
                    {"output_shape", c.shape}};
    if (c.trans_a) {
      // For the first transA case, A of [512, 4] becomes [4, 512], whose 512 columns then meet B's
      // 512 rows.
      EXPECT_EQ(m.node(rows), (Record{{"op", "transpose"},
                                      {"input", "a"},
                                      {"axes", IntList{1, 0}},
                                      {"datatype", dtypes::float32},
                                      {"format", "none"},
                                      {"output_shape", IntList{c.a[1], c.a[0]}}}));
    }
    // The expected order of the edges is A or its transpose, then B, then the bias where there is
    // one.
    std::vector<std::string> producers{rows, "b"};
    if (!c.c.empty()) {
      expected.set("bias", "c");
      producers.push_back("c");
    }
    // The whole record is compared, so a "bias" on a layer without C would fail here as well.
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
  // Each message is only the part of the error that identifies the check. The C shapes fail for
  // different reasons: [3, 4] has 3 rows against M = 2, [4, 1] has 4 rows against the same 2
  // although N is 4, and [1, 1, 4] has too many dimensions even though the extra one is 1.
  const std::vector<Case> cases = {
      {"alpha", {1, 8}, {8, 4}, {}, {attribute("alpha", 0.5f)}, "\"alpha\" is 0.5"},
      {"beta with C", {1, 8}, {8, 4}, {4}, {attribute("beta", 0.0f)}, "\"beta\" is 0"},
      {"inner sizes", {1, 8}, {9, 4}, {}, {}, "the input has 8 channels"},
      {"C of more rows than the result", {2, 8}, {8, 4}, {3, 4}, {}, "does not broadcast"},
      {"C as a column of N values", {2, 8}, {8, 4}, {4, 1}, {}, "does not broadcast"},
      {"C of three dimensions", {1, 8}, {8, 4}, {1, 1, 4}, {}, "does not broadcast"},
      {"A of three dimensions", {1, 1, 8}, {8, 4}, {}, {}, "must both have two dimensions"},
      {"B of one dimension", {1, 8}, {8}, {}, {}, "must both have two dimensions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = import_error<ValueError>(gemm_model(c.a, c.b, c.c, c.attrs));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // Without C, beta scales nothing.
  AsImported no_c(gemm_model({1, 8}, {8, 4}, {}, {attribute("beta", 0.0f)}));
  EXPECT_FALSE(no_c.node("y").contains("bias"));
  // An omitted C (empty name) is no bias.
  ONNXModelBuilder omitted;
  omitted.input("a", TP::FLOAT, {1, 8});
  omitted.initializer(counting("b", {8, 4}));
  omitted.node("Gemm", {"a", "b", ""}, {"y"});
  omitted.output("y");
  AsImported o(omitted.finish());
  EXPECT_FALSE(o.node("y").contains("bias"));
  // The empty name means an absent input, so it must not turn into a node or the start of an edge.
  EXPECT_FALSE(o.graph().has_node(""));
}

// Every form of C that ONNX broadcasts to the result [M, N] gives the numbers of A'.B' + C.
TEST(ONNXGemm, EveryBroadcastOfCAddsTheRightValues) {
  struct Case {
    const char* what;
    IntList a, b, c;
    bool trans_a, trans_b;
    bool c_constant;
    const char* y_op;        // the op of the node under the output's name
    const char* bias;        // the layer's bias ("" for none)
  };
  // Each case gives a result of [2, 4] with an inner size of 3, so M, N and the inner size all
  // differ and a mixed-up dimension shows. The two [1] cases differ only in whether C is constant:
  // its value can be repeated into a new bias constant during import only when it is known.
  const std::vector<Case> cases = {
      {"[N]", {2, 3}, {3, 4}, {4}, false, false, true, "dense", "c"},
      {"[1, N], transB", {2, 3}, {4, 3}, {1, 4}, false, true, true, "linear", "c"},
      {"[1]: a repeated bias", {2, 3}, {3, 4}, {1}, false, false, true, "dense", "y_ks_bias"},
      {"[]: a scalar repeated as the bias", {2, 3}, {3, 4}, {}, false, false, true, "dense",
       "y_ks_bias"},
      {"[1, 1]: a repeated bias", {3, 2}, {3, 4}, {1, 1}, true, false, true, "dense",
       "y_ks_bias"},
      {"[1] computed: added", {2, 3}, {3, 4}, {1}, false, false, false, "add", ""},
      {"[M, 1]: added", {2, 3}, {3, 4}, {2, 1}, false, false, true, "add", ""},
      {"[M, N]: added", {3, 2}, {4, 3}, {2, 4}, true, true, true, "add", ""},
      {"[M, N] computed: added", {2, 3}, {3, 4}, {2, 4}, false, false, false, "add", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder m;
    m.input("a", TP::FLOAT, dims_of(c.a));
    m.initializer(counting("b", c.b));
    if (c.c_constant) {
      m.initializer(tensor<float>("c", c.c, [&] {
        std::vector<float> v(static_cast<std::size_t>(count_of(c.c)));
        // The test fills c_values by this same formula further down, and the two must stay alike
        // for the expected sums to hold. Steps of 100 make a wrong entry of C stand out, as no
        // product here exceeds 3 * 2 * 12 = 72 in size.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = 100.0f * static_cast<float>(i + 1);
        return v;
      }()));
    } else {
      m.input("c", TP::FLOAT, dims_of(c.c));
    }
    m.node("Gemm", {"a", "b", "c"}, {"y"},
           {attribute("transA", c.trans_a ? 1 : 0), attribute("transB", c.trans_b ? 1 : 0)});
    m.output("y");
    Imported imported(m.finish());
    const Record& y = imported.node("y");
    EXPECT_EQ(y.at("op").as_text(), c.y_op);
    EXPECT_EQ(y.at("output_shape").as_int_list(), (IntList{2, 4}));
    // When C is added separately, the add node takes the output's name, so that later nodes find
    // the full result there, and the layer gets a name of its own.
    const std::string layer = std::string(c.y_op) == "add" ? "y_ks_gemm" : "y";
    if (layer != "y") {
      EXPECT_EQ(y.at("x").as_text(), layer);
      // The field "y" is the add's second operand; it only happens to be spelled like the output
      // tensor.
      EXPECT_EQ(y.at("y").as_text(), "c");
      EXPECT_EQ(imported.graph().predecessors("y"), (TextList{layer, "c"}));
    }
    const Record& dense = imported.node(layer);
    EXPECT_EQ(dense.contains("bias"), *c.bias != '\0');
    if (*c.bias != '\0') {
      EXPECT_EQ(dense.at("bias").as_text(), c.bias);
    }

    // The numbers, against A'.B' + C computed entry by entry.
    const std::int64_t k = c.trans_a ? c.a[0] : c.a[1];
    std::vector<float> a_values(static_cast<std::size_t>(count_of(c.a)));
    for (std::size_t i = 0; i < a_values.size(); ++i) {
      // Gives -2, 0, 2, -1, 1, -2 for the six entries. Small whole numbers keep the float
      // arithmetic exact, which the EXPECT_EQ on the sums below depends on.
      a_values[i] = static_cast<float>((i * 7) % 5) - 2.0f;
    }
    std::map<std::string, NdArray> feeds{{"a", NdArray::from_vector(a_values, c.a)}};
    std::vector<float> c_values(static_cast<std::size_t>(count_of(c.c)));
    for (std::size_t i = 0; i < c_values.size(); ++i) {
      c_values[i] = 100.0f * static_cast<float>(i + 1);
    }
    // A constant C is already held in the graph, so only a computed one has to be fed.
    if (!c.c_constant) feeds.emplace("c", NdArray::from_vector(c_values, c.c));
    testsupport::GraphValues eval(imported.graph());
    eval.feed(feeds);
    const NdArray got = eval.value("y");
    ASSERT_EQ(got.shape(), (Shape{2, 4}));
    const std::vector<double> values = got.to_doubles();
    // Brings C to two dimensions by putting a 1 in front, as broadcasting does: [4] becomes [1,
    // 4], and both [1] and the scalar become [1, 1].
    const IntList c2 = c.c.size() == 2 ? c.c : IntList{1, c.c.empty() ? 1 : c.c[0]};
    for (std::int64_t i = 0; i < 2; ++i) {
      for (std::int64_t j = 0; j < 4; ++j) {
        double sum = 0;
        for (std::int64_t q = 0; q < k; ++q) {
          // A transposed A is stored as [3, 2], so entry (i, q) of A' lies at q * 2 + i; otherwise
          // the rows are k long.
          const double av = a_values[static_cast<std::size_t>(c.trans_a ? q * 2 + i : i * k + q)];
          // B holds 1, 2, 3, ... in row-major order.
          const double bv = static_cast<double>(c.trans_b ? j * k + q : q * 4 + j) + 1.0;
          sum += av * bv;
        }
        // A dimension of size 1 is read at index 0 throughout, which repeats its entry. For C of
        // [2, 1], row 1 takes value 1 * 1 + 0 = 1, that is 200, in all four columns.
        const std::int64_t ci = c2[0] == 1 ? 0 : i, cj = c2[1] == 1 ? 0 : j;
        sum += c_values[static_cast<std::size_t>(ci * c2[1] + cj)];
        EXPECT_EQ(values[static_cast<std::size_t>(i * 4 + j)], sum) << i << ", " << j;
      }
    }
  }
}

TEST(ONNXMatMul, OutputShapes) {
  struct Case {
    const char* what;
    IntList a, b;
    IntList shape;  // empty: refused
  };
  // A one-dimensional operand leaves no dimension behind: [4] by [4, 5] gives [5]. Leading
  // dimensions broadcast from the right, so [2, 1] with [5] gives [2, 5], followed by the 3 and 6
  // of the matrices. Leading sizes 2 and 3 don't broadcast and are refused.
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
    // An empty shape can mark a refusal because no case multiplies two vectors, whose product
    // would have that very shape.
    if (c.shape.empty()) {
      import_error<ValueError>(b.finish());
      continue;
    }
    AsImported m(b.finish());
    // Finding "matmul" under the output's name also shows that no reshape was put after the
    // product in these cases.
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

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
