// sigmoid_expansion_optimization: a quantised sigmoid becomes a float computation between
// a dequant and a quant; and, with the exp folding that runs after it, one walk for
// thousands of patterns.

#include <gtest/gtest.h>

#include <cmath>

#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"
#include "testsupport/graph_values.hpp"
#include "testsupport/cpu_time.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

GraphBuilder sigmoid_graph(const char* name = "sig", const char* input = "X") {
  GraphBuilder b;
  if (!b.graph.has_node(input)) b.node(input, {{"op", "external"}});
  Record sig{{"op", "sigmoid"}, {"x", input}, {"output_shape", IntList{1, 4}}};
  sig.update(quant_params());
  b.node(name, sig);
  b.node("C", {{"op", "relu"}, {"x", name}});
  return b;
}

TEST(SigmoidExpansion, QuantisedSigmoidBecomesAFiniteFloatComputation) {
  auto d = make_driver(sigmoid_graph());
  const Record before = d->kx_nx_graph.node("sig");
  d->sigmoid_expansion_optimization();
  const Graph& g = d->kx_nx_graph;
  const std::string p = "sig_ks_sig_expand_";
  EXPECT_EQ(g.nodes(), (Names{"X", "sig", "C", p + "dequant", p + "minus_one", p + "neg",
                              p + "exp", p + "one", p + "add", p + "div"}));
  EXPECT_EQ(g.edges(),
            (Edges{{"X", p + "dequant"}, {"sig", "C"}, {p + "dequant", p + "neg"},
                   {p + "minus_one", p + "neg"}, {p + "neg", p + "exp"}, {p + "exp", p + "add"},
                   {p + "one", p + "add"}, {p + "one", p + "div"}, {p + "add", p + "div"},
                   {p + "div", "sig"}}));
  // Only layers that the file format names: the negation multiplies by a constant -1.
  EXPECT_EQ(g.node(p + "neg").at("op"), Value("mul"));
  EXPECT_EQ(g.node(p + "neg").at("y"), Value(p + "minus_one"));
  expect_array(d->tensor_dict.at(p + "minus_one"), dtypes::float32, {-1.0}, Shape{1});
  // The sigmoid is the final quant: same name, same consumers and parameters.
  const Record& q = g.node("sig");
  EXPECT_EQ(q.at("op"), Value("quant"));
  EXPECT_EQ(q.at("x"), Value(p + "div"));
  for (const auto& key : before.keys()) {
    if (key != "op" && key != "x") {
      EXPECT_EQ(q.at(key), before.at(key)) << key;
    }
  }
  EXPECT_EQ(g.node("C").at("x"), Value("sig"));
  for (const char* n : {"dequant", "neg", "exp", "add", "div"}) {
    const Record& r = g.node(p + n);
    EXPECT_EQ(r.at("datatype"), Value(dtypes::float32)) << n;
    EXPECT_EQ(r.at("output_shape"), Value(IntList{1, 4})) << n;
    EXPECT_FALSE(r.contains("quant_scale")) << n;
  }
  EXPECT_EQ(g.node(p + "dequant").at("x"), Value("X"));
  expect_array(d->tensor_dict.at(p + "one"), dtypes::float32, {1.0}, Shape{1});
  EXPECT_EQ(g.node(p + "one").at("output_shape"), Value(IntList{1}));

  // The float part computes the sigmoid without NaN, also where e^x overflows.
  const std::vector<float> in = {0.0f, 2.0f, -2.0f, 7.5f, 100.0f, -100.0f, 1000.0f, -1000.0f};
  std::vector<double> v;  // four at a time, the nodes' shape [1, 4], from the dequant's values
  for (auto at = in.begin(); at != in.end(); at += 4) {
    testsupport::GraphValues eval(g, &d->tensor_dict);
    eval.feed(p + "dequant", f32(std::vector<float>(at, at + 4), Shape{1, 4}));
    const std::vector<double> part = eval.value(p + "div").to_doubles();
    v.insert(v.end(), part.begin(), part.end());
  }
  ASSERT_EQ(v.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_NEAR(v[i], 1.0 / (1.0 + std::exp(-static_cast<double>(in[i]))), 1e-7) << in[i];
  }

  // The exponential folding that runs next leaves the new exp float.
  d->quantize_dequant_ops_optimization();
  EXPECT_EQ(g.node(p + "exp").at("datatype"), Value(dtypes::float32));
}

TEST(SigmoidExpansion, OnlySigmoidsWithAScaleAreExpanded) {
  GraphBuilder b = sigmoid_graph("s1");
  b.node("s2", {{"op", "sigmoid"}, {"x", "X"}, {"datatype", dtypes::int8}});
  Record s3{{"op", "sigmoid"}, {"x", "X"}, {"output_shape", IntList{2}},
            {"datatype", dtypes::float32}, {"quant_scale", f32({0.1f})}};
  b.node("s3", s3);
  auto d = make_driver(std::move(b), {"X"}, {"s1"});
  d->sigmoid_expansion_optimization();
  const Graph& g = d->kx_nx_graph;
  EXPECT_EQ(g.node("s1").at("op"), Value("quant"));
  EXPECT_EQ(g.node("s2").at("op"), Value("sigmoid"));
  EXPECT_EQ(g.node("s3").at("op"), Value("quant"));
  EXPECT_EQ(g.number_of_nodes(), 5u + 2 * 7);
  EXPECT_TRUE(g.has_node("s3_ks_sig_expand_div"));
  EXPECT_EQ(d->orig_outputs, (Names{"s1"}));
  EXPECT_EQ(d->tensor_dict.size(), 4u);
}

// Thousands of quantised sigmoids, and thousands of exps between a dequant and a quant: one
// walk handles them all, where starting a new walk from the first node after each change
// made the passes quadratic.
TEST(QuantDomainMoves, ThousandsOfSigmoidsAndExpsAreHandledInOneWalk) {
  constexpr int kCount = 4000;
  GraphBuilder b;
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    Record s{{"op", "external"}};
    s.update(source_params());
    b.node("s" + n, s);
    Record sig{{"op", "sigmoid"}, {"x", "s" + n}, {"output_shape", IntList{1, 4}}};
    sig.update(quant_params());
    b.node("sig" + n, sig);
    b.node("dq" + n, {{"op", "dequant"}, {"x", "sig" + n}, {"datatype", dtypes::float32}});
    b.node("e" + n, {{"op", "exp"}, {"x", "dq" + n}, {"datatype", dtypes::float32}});
    Record q{{"op", "quant"}, {"x", "e" + n}};
    q.update(quant_params());
    b.node("q" + n, q);
  }
  auto d = make_driver(std::move(b));
  const double begin = testsupport::process_cpu_seconds();
  d->sigmoid_expansion_optimization();
  d->quantize_dequant_ops_optimization();
  const double seconds =
      testsupport::process_cpu_seconds() - begin;
  EXPECT_LT(seconds, 10.0);  // processor time: generous for sanitizer builds
  const Graph& g = d->kx_nx_graph;
  EXPECT_EQ(g.number_of_nodes(), kCount * (2u + 7 + 1));
  EXPECT_EQ(g.node("sig3999").at("op"), Value("quant"));
  EXPECT_EQ(g.node("e3999").at("x"), Value("sig3999"));
  EXPECT_EQ(g.node("e3999").at("datatype"), Value(dtypes::uint8));
}

}  // namespace
}  // namespace kestrova_qnf
