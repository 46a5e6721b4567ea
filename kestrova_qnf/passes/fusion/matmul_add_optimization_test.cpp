#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"
#include "kestrova_qnf/passes/pass_values_test_support.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

// a, b -> mm (output [1, 3]) -> consumer
GraphBuilder matmul(Record extra = {}) {
  GraphBuilder g;
  g.input("a", {1, 2}).constant("b", iota_f32({2, 3}));
  Record mm{{"op", "matmul"},
            {"A", "a"},
            {"B", "b"},
            {"transposeA", false},
            {"transposeB", false},
            {"output_shape", IntList{1, 3}}};
  mm.update(extra);
  return g.node("mm", mm);
}

GraphBuilder matmul_add(Record extra = {}, bool constant_first = false) {
  GraphBuilder g = matmul(extra);
  g.constant("k", f32({1, 2, 3}));
  if (constant_first) {
    g.binary("add", "add", "k", "mm");
  } else {
    g.binary("add", "add", "mm", "k");
  }
  return g.unary("relu", "relu", "add");
}

// A dense layer reads one weight matrix: a matmul against a batch of matrices stays a matmul.
TEST(MatmulAdd, BatchedSecondOperandStaysAMatmul) {
  GraphBuilder g;
  g.input("a", {2, 1, 2}).constant("b", iota_f32({2, 2, 3}));
  g.node("mm", Record{{"op", "matmul"},
                      {"A", "a"},
                      {"B", "b"},
                      {"transposeA", false},
                      {"transposeB", false},
                      {"output_shape", IntList{2, 1, 3}}});
  g.unary("relu", "relu", "mm");
  auto d = make_driver(std::move(g));
  d->matmul_add_optimization();
  EXPECT_EQ(rec(*d, "mm").at("op").as_text(), "matmul");
}

TEST(MatmulAdd, BecomesDenseOrLinearByTransposeB) {
  for (bool transposed : {false, true}) {
    GraphBuilder g = matmul({{"transposeB", transposed}});
    g.unary("relu", "relu", "mm");
    auto d = make_driver(std::move(g));
    d->matmul_add_optimization();
    EXPECT_EQ(rec(*d, "mm").at("op").as_text(), transposed ? "linear" : "dense");
    EXPECT_FALSE(rec(*d, "mm").contains("bias"));
    EXPECT_TRUE(has(*d, "relu"));
  }
}

TEST(MatmulAdd, StaysAMatmulWithTransposedAOrWithoutOneConsumer) {
  std::vector<UnchangedCase> cases;
  {
    GraphBuilder g = matmul({{"transposeA", true}});
    g.unary("relu", "relu", "mm");
    cases.push_back({"transposeA", std::move(g)});
  }
  {
    GraphBuilder g = matmul();
    g.unary("r1", "relu", "mm").unary("r2", "relu", "mm");
    cases.push_back({"two consumers", std::move(g)});
  }
  cases.push_back({"no consumer", matmul()});
  expect_unchanged(cases, &GraphPasses::matmul_add_optimization);
}

TEST(MatmulAdd, FloatLayerTakesTheAddedConstantAsBias) {
  struct Case {
    Record extra;
    bool constant_first;
  };
  const std::vector<Case> cases = {
      {{}, false}, {{}, true}, {{{"datatype", dtypes::float32}}, false}};
  for (const auto& c : cases) {
    auto d = make_driver(matmul_add(c.extra, c.constant_first));
    d->matmul_add_optimization();
    EXPECT_EQ(rec(*d, "mm").at("op").as_text(), "dense");
    EXPECT_EQ(rec(*d, "mm").at("bias").as_text(), "k");
    EXPECT_EQ(in_nodes(*d, "mm"), (Names{"a", "b", "k"}));
    EXPECT_FALSE(has(*d, "add"));
    EXPECT_EQ(out_nodes(*d, "mm"), Names{"relu"});
    EXPECT_EQ(rec(*d, "relu").at("x").as_text(), "mm");
    EXPECT_TRUE(d->relabeled_names.empty());
  }
}

TEST(MatmulAdd, AddThatIsAModelOutputHandsItsNameToTheLayer) {
  GraphBuilder g = matmul_add();
  g.unary("neg", "neg", "add");
  auto d = make_driver(std::move(g), {"add"});
  d->matmul_add_optimization();
  EXPECT_FALSE(has(*d, "mm"));
  EXPECT_EQ(rec(*d, "add").at("op").as_text(), "dense");
  EXPECT_EQ(rec(*d, "add").at("bias").as_text(), "k");
  EXPECT_EQ(rec(*d, "relu").at("x").as_text(), "add");
  EXPECT_EQ(rec(*d, "neg").at("x").as_text(), "add");
  EXPECT_EQ(out_nodes(*d, "add"), (Names{"relu", "neg"}));
}

TEST(MatmulAdd, AddThatStaysAnAdd) {
  struct Case {
    const char* what;
    GraphBuilder graph;
    Names outputs;
  };
  std::vector<Case> cases;
  {
    GraphBuilder g = matmul();
    g.input("c", {1, 3}).binary("add", "add", "mm", "c");
    cases.push_back({"add of a computed tensor", std::move(g), {}});
  }
  cases.push_back({"float16 layer", matmul_add({{"datatype", dtypes::float16}}), {}});
  cases.push_back({"matmul is a model output", matmul_add(), {"mm"}});
  {
    GraphBuilder g = matmul();
    g.constant("k", f32({1})).binary("add", "add", "mm", "k");
    cases.push_back({"one value for three outputs", std::move(g), {}});
  }
  {
    GraphBuilder g = matmul_add({{"datatype", dtypes::int8}});
    cases.push_back({"int8 layer whose operands have no scales", std::move(g), {}});
  }
  for (auto& c : cases) {
    auto d = make_driver(std::move(c.graph), c.outputs);
    d->matmul_add_optimization();
    EXPECT_EQ(rec(*d, "mm").at("op").as_text(), "dense") << c.what;
    EXPECT_FALSE(rec(*d, "mm").contains("bias")) << c.what;
    EXPECT_EQ(out_nodes(*d, "mm"), Names{"add"}) << c.what;
    EXPECT_TRUE(has(*d, "add")) << c.what;
  }
}

TEST(MatmulAdd, QuantisedLayerGetsAZeroBiasAndKeepsTheAdd) {
  GraphBuilder g;
  g.node("a",
         Record{{"op", "external"}, {"output_shape", IntList{1, 2}}, {"quant_scale", f32({0.5f})}});
  g.constant("b", iota_f32({2, 3}), {{"quant_scale", f32({0.25f, 0.125f, 0.0625f})}});
  g.node("mm", Record{{"op", "matmul"},
                      {"A", "a"},
                      {"B", "b"},
                      {"transposeA", false},
                      {"transposeB", true},
                      {"datatype", dtypes::int8},
                      {"output_shape", IntList{1, 3}}});
  g.constant("k", f32({1, 2, 3}), {{"output_shape", IntList{3}}});
  g.binary("add", "add", "mm", "k");
  // A float matmul in the same graph takes the other path.
  g.input("a2", {1, 2}).constant("b2", iota_f32({2, 3})).constant("k2", f32({1, 1, 1}));
  g.node("mm2", Record{{"op", "matmul"},
                       {"A", "a2"},
                       {"B", "b2"},
                       {"transposeA", false},
                       {"transposeB", false},
                       {"output_shape", IntList{1, 3}}});
  g.binary("add2", "add", "mm2", "k2").unary("relu2", "relu", "add2");
  auto d = make_driver(std::move(g));
  d->matmul_add_optimization();

  const std::string bias = "mm_ks_quant_dense_bias";
  EXPECT_EQ(rec(*d, "mm").at("op").as_text(), "linear");
  EXPECT_EQ(rec(*d, "mm").at("bias").as_text(), bias);
  const Record& b = rec(*d, bias);
  EXPECT_EQ(b.at("op").as_text(), "constant");
  EXPECT_EQ(b.at("datatype").as_dtype(), dtypes::int32);
  EXPECT_EQ(b.at("format").as_text(), "none");
  EXPECT_EQ(b.at("output_shape").to_int_list(), IntList{3});
  EXPECT_EQ(b.at("quant_scale").as_array().to_doubles(),
            (std::vector<double>{0.125, 0.0625, 0.03125}));
  EXPECT_EQ(b.at("zero_point").as_array().dtype(), dtypes::int32);
  EXPECT_EQ(b.at("zero_point").as_array().to_doubles(), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(b.at("quant_axis").to_int(), 0);
  EXPECT_EQ(d->tensor_dict.at(bias).dtype(), dtypes::int32);
  EXPECT_EQ(values(*d, bias), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(out_nodes(*d, bias), Names{"mm"});
  EXPECT_TRUE(has(*d, "add"));
  EXPECT_TRUE(has(*d, "k"));
  EXPECT_EQ(out_nodes(*d, "mm"), Names{"add"});

  EXPECT_FALSE(has(*d, "add2"));
  EXPECT_EQ(rec(*d, "mm2").at("bias").as_text(), "k2");
  EXPECT_FALSE(has(*d, "mm2_ks_quant_dense_bias"));
}

TEST(MatmulAdd, AddThatDoesNotReadTheMatmulIsAValueError) {
  GraphBuilder g = matmul();
  g.input("p").input("q").binary("add", "add", "p", "q");
  g.graph.add_edge("mm", "add");
  auto d = make_driver(std::move(g));
  try {
    d->matmul_add_optimization();
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Node mm does not exist as an input to the add node add");
  }
  EXPECT_EQ(rec(*d, "mm").at("op").as_text(), "dense");
}

// On values: the add becomes the dense layer's bias only when it adds constant[j] to
// column j and leaves the shape; a column, a constant that enlarges the output or one of
// higher rank stays an add. Either way the graph computes what it computed.
TEST(MatmulAdd, BiasFoldKeepsTheValues) {
  struct Case {
    const char* what;
    IntList x, w, c;
    bool folds;
  };
  const Case cases[] = {
      {"x[4,6] W[6,4] + c[4,1]", {4, 6}, {6, 4}, {4, 1}, false},
      {"x[1,5,6] W[6,5] + c[5,1]", {1, 5, 6}, {6, 5}, {5, 1}, false},
      {"x[1,6] W[6,4] + c[4,1] (sum [4,4])", {1, 6}, {6, 4}, {4, 1}, false},
      {"x[1,6] W[6,4] + c[1,1,4] (rank 3)", {1, 6}, {6, 4}, {1, 1, 4}, false},
      {"x[3,6] W[6,1] + c[3] (sum [3,3])", {3, 6}, {6, 1}, {3}, false},
      {"x[1,6] W[6,4] + c[4]", {1, 6}, {6, 4}, {4}, true},
      {"x[4,6] W[6,4] + c[1,4]", {4, 6}, {6, 4}, {1, 4}, true},
      {"x[2,3,6] W[6,4] + c[1,1,4]", {2, 3, 6}, {6, 4}, {1, 1, 4}, true},
      {"x[3,6] W[6,1] + c[1]", {3, 6}, {6, 1}, {1}, true},
  };
  const auto seeded = [](const IntList& shape, float offset) {
    std::vector<float> v;
    for (std::int64_t i = 0; i < checked_numel(Shape(shape.begin(), shape.end())); ++i) {
      v.push_back(offset + static_cast<float>((i * 5) % 7) * 0.5f - 1.5f);
    }
    return f32(v, Shape(shape.begin(), shape.end()));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IntList mm_shape = c.x;
    mm_shape.back() = c.w.back();
    const Shape sum = broadcast_shapes(Shape(mm_shape.begin(), mm_shape.end()), Shape(c.c.begin(), c.c.end()));
    GraphBuilder g;
    g.input("x", c.x).constant("w", seeded(c.w, 0.25f)).constant("k", seeded(c.c, 3.0f));
    g.node("mm", Record{{"op", "matmul"}, {"A", "x"}, {"B", "w"}, {"transposeA", false},
                        {"transposeB", false}, {"output_shape", mm_shape}});
    g.node("add", Record{{"op", "add"}, {"x", "mm"}, {"y", "k"}, {"output_shape", IntList(sum.begin(), sum.end())}});
    g.unary("out", "relu", "add", Record{{"output_shape", IntList(sum.begin(), sum.end())}});
    auto d = make_driver(std::move(g), {"out"});
    const std::map<std::string, NdArray> inputs{{"x", seeded(c.x, 0.0f)}};
    const NdArray before = pass_values::evaluate(*d, inputs, {"out"}).at("out");
    d->matmul_add_optimization();
    EXPECT_EQ(has(*d, "add"), !c.folds);
    testsupport::expect_close(pass_values::evaluate(*d, inputs, {"out"}).at("out"), before, c.what);
  }
}

// A quantised layer keeps the add; its zero bias has one entry per output column, and a
// constant that is no bias gives it none.
TEST(MatmulAdd, QuantisedZeroBiasHasOneEntryPerColumn) {
  for (const IntList& k_shape : {IntList{1, 3}, IntList{3, 1}}) {
    GraphBuilder g;
    g.node("a", Record{{"op", "external"}, {"output_shape", IntList{3, 2}}, {"quant_scale", f32({0.5f})}});
    g.constant("b", iota_f32({2, 3}), {{"quant_scale", f32({0.25f})}});
    g.node("mm", Record{{"op", "matmul"}, {"A", "a"}, {"B", "b"}, {"transposeA", false},
                        {"transposeB", false}, {"datatype", dtypes::int8}, {"output_shape", IntList{3, 3}}});
    g.constant("k", f32({1, 2, 3}, Shape(k_shape.begin(), k_shape.end())));
    g.binary("add", "add", "mm", "k");
    auto d = make_driver(std::move(g));
    d->matmul_add_optimization();
    EXPECT_TRUE(has(*d, "add"));
    if (k_shape[0] == 1) {
      const std::string bias = rec(*d, "mm").at("bias").as_text();
      EXPECT_EQ(rec(*d, bias).at("output_shape").to_int_list(), IntList{3});
      EXPECT_EQ(values(*d, bias), (std::vector<double>{0, 0, 0}));
    } else {
      EXPECT_FALSE(rec(*d, "mm").contains("bias"));
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
