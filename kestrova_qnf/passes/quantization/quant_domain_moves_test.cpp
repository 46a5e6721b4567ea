// quantize_pool, quantize_dequant_ops_optimization and sigmoid_expansion_optimization.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

// Parameters of the quantised source tensor (int8) and of the quant behind (uint8).
Record source_params() {
  // The two parameter sets differ in scale, zero point and datatype, so a node that was given the
  // wrong set is noticed.
  return {{"quant_scale", f32({0.5f})},
          {"zero_point", NdArray::from_ints(dtypes::int64, {3})},
          {"quant_axis", 0},
          {"datatype", dtypes::int8}};
}
Record quant_params() {
  return {{"quant_scale", f32({0.25f})},
          {"zero_point", NdArray::from_ints(dtypes::int64, {-1})},
          {"quant_axis", 0},
          {"datatype", dtypes::uint8}};
}

// s -> dq -> [reshape r1] -> middle -> [reshape r2] -> q -> c
GraphBuilder chain(const char* middle_op, bool front_reshape = false, bool back_reshape = false,
                   const char* middle_key = "input") {
  // `in` holds the name of the last node added, so each optional reshape slips into the chain
  // without changing the other steps. `middle_key` is the key under which the middle op names its
  // input: "input" for the pools, "x" for exp and the other unary ops. The order of creation
  // matters, because tests compare nodes() as an ordered list.
  GraphBuilder b;
  Record s{{"op", "external"}};
  s.update(source_params());
  b.node("s", s);
  b.node("dq", {{"op", "dequant"}, {"x", "s"}, {"datatype", dtypes::float32}});
  std::string in = "dq";
  if (front_reshape) {
    b.node("r1", {{"op", "reshape"}, {"input", "dq"}, {"datatype", dtypes::float32}});
    in = "r1";
  }
  b.node("m", {{"op", middle_op}, {middle_key, in}, {"datatype", dtypes::float32}});
  in = "m";
  if (back_reshape) {
    b.node("r2", {{"op", "reshape"}, {"input", "m"}, {"datatype", dtypes::float32}});
    in = "r2";
  }
  Record q{{"op", "quant"}, {"x", in}};
  q.update(quant_params());
  b.node("q", q);
  b.node("c", {{"op", "relu"}, {"x", "q"}});
  return b;
}

void expect_params(const Record& node, const Record& params) {
  // Only the keys in `params` are compared; other keys of the node are not looked at.
  for (const auto& [key, value] : params) EXPECT_EQ(node.at(key), value) << key;
}

// ---- quantize_pool ----

TEST(QuantizePool, PoolBetweenDequantAndQuantMovesIntoTheQuantisedDomain) {
  for (const char* op : {"avg_pool", "max_pool"}) {
    SCOPED_TRACE(op);
    auto d = make_driver(chain(op));
    d->quantize_pool();
    const Graph& g = d->kx_nx_graph;
    // Both conversions are gone. The pool reads the int8 source directly and carries the quant's
    // parameters, so "c" receives a tensor with the scale and type it had before.
    EXPECT_EQ(g.nodes(), (Names{"s", "m", "c"}));
    EXPECT_EQ(g.node("m").at("input"), Value("s"));
    expect_params(g.node("m"), quant_params());
    EXPECT_EQ(g.node("c").at("x"), Value("m"));
    EXPECT_EQ(g.edges(), (Edges{{"s", "m"}, {"m", "c"}}));
  }
}

TEST(QuantizePool, ReshapesOnBothSides) {
  auto d = make_driver(chain("max_pool", true, true));
  d->quantize_pool();
  const Graph& g = d->kx_nx_graph;
  EXPECT_EQ(g.nodes(), (Names{"s", "r1", "m", "r2", "c"}));
  EXPECT_EQ(g.node("r1").at("input"), Value("s"));
  // A reshape only rearranges data, so each one takes the parameters of the side it is on: in
  // front of the pool those of "s", behind it those of the removed quant.
  expect_params(g.node("r1"), source_params());
  expect_params(g.node("m"), quant_params());
  expect_params(g.node("r2"), quant_params());
  EXPECT_EQ(g.node("c").at("x"), Value("r2"));
  EXPECT_EQ(g.edges(), (Edges{{"s", "r1"}, {"r1", "m"}, {"m", "r2"}, {"r2", "c"}}));
  // Every node holds arrays of its own.
  const NdArray& pool_scale = g.node("m").at("quant_scale").as_array();
  // The same parameters go to several nodes. With shared storage, writing into one node's array
  // would change the others as well.
  EXPECT_FALSE(pool_scale.shares_storage_with(g.node("r2").at("quant_scale").as_array()));
  EXPECT_FALSE(g.node("r1").at("zero_point").as_array().shares_storage_with(
      g.node("s").at("zero_point").as_array()));
}

TEST(QuantizePool, DequantWithOtherConsumersStays) {
  GraphBuilder b = chain("avg_pool");
  // The relu needs the float data, so the dequant must survive for it while the pool is taken off
  // it.
  b.node("other", {{"op", "relu"}, {"x", "dq"}});
  auto d = make_driver(std::move(b));
  d->quantize_pool();
  const Graph& g = d->kx_nx_graph;
  EXPECT_TRUE(g.has_node("dq"));
  EXPECT_EQ(g.successors("dq"), (Names{"other"}));
  EXPECT_EQ(g.node("m").at("input"), Value("s"));
}

TEST(QuantizePool, OtherNeighbourhoodsAreLeftAlone) {
  std::vector<std::pair<const char*, GraphBuilder>> cases;
  {
    // Both quants carry equal parameters, yet a second consumer is enough for the pass to leave
    // the pool alone.
    GraphBuilder b = chain("avg_pool");
    Record q2{{"op", "quant"}, {"x", "m"}};
    q2.update(quant_params());
    b.node("q2", q2);
    cases.emplace_back("pool with two quant consumers", std::move(b));
  }
  {
    GraphBuilder b = chain("avg_pool", true);
    // Turning "r1" into an int8 node would hand integers to this relu, which expects floats.
    b.node("other", {{"op", "relu"}, {"x", "r1"}});
    cases.emplace_back("front reshape with another consumer", std::move(b));
  }
  {
    GraphBuilder b = chain("avg_pool", false, true);
    // The same holds behind the pool: the relu reads the float result of "r2" before it is
    // quantised.
    b.node("other", {{"op", "relu"}, {"x", "r2"}});
    cases.emplace_back("back reshape with another consumer", std::move(b));
  }
  {
    GraphBuilder b = chain("avg_pool", true);
    // The second reshape is wired by hand to give dq -> r0 -> r1 -> m. Edges and input keys are
    // separate data in the graph, so both have to be changed. The pass looks through one reshape
    // in front of the pool, not two.
    b.graph.add_node("r0", {{"op", "reshape"}, {"input", "dq"}});
    b.graph.remove_edge("dq", "r1");
    b.graph.add_edge("dq", "r0");
    b.graph.add_edge("r0", "r1");
    b.graph.node("r1").set("input", "r0");
    cases.emplace_back("two reshapes in front", std::move(b));
  }
  {
    GraphBuilder b;
    b.node("s", {{"op", "external"}});
    b.node("dq", {{"op", "dequant"}, {"x", "s"}});
    // There is no quant to take parameters from, and the list of consumers is empty.
    b.node("m", {{"op", "avg_pool"}, {"input", "dq"}});
    cases.emplace_back("pool without consumers", std::move(b));
  }
  cases.emplace_back("a relu between dequant and quant", chain("relu", false, false, "x"));
  expect_unchanged(cases, &GraphPasses::quantize_pool);
}

TEST(QuantizePool, ModelOutputsFollowTheNodesThatTakeOver) {
  // The quant is a model output: the pool now delivers it. The dequant is one as well: it
  // stays for it.
  GraphBuilder b = chain("avg_pool");
  // Without its consumer the quant is the end of the graph, and its name survives only in the list
  // of model outputs.
  b.graph.remove_node("c");
  auto d = make_driver(std::move(b), {"s"}, {"dq", "q"});
  d->quantize_pool();
  // "q" is replaced by "m" at its position, and "dq" keeps its own entry.
  EXPECT_EQ(d->orig_outputs, (Names{"dq", "m"}));
  EXPECT_TRUE(d->kx_nx_graph.has_node("dq"));
  EXPECT_EQ(d->kx_nx_graph.out_degree("dq"), 0u);
  EXPECT_EQ(d->kx_nx_graph.node("m").at("input"), Value("s"));
}

// ---- quantize_dequant_ops_optimization ----

TEST(QuantizedExp, ExpBetweenDequantAndQuantIsFolded) {
  for (bool typed : {true, false}) {
    SCOPED_TRACE(typed);
    GraphBuilder b = chain("exp", false, false, "x");
    // An exp without a datatype counts as float and is folded like a typed one.
    if (!typed) b.graph.node("m").erase("datatype");
    auto d = make_driver(std::move(b), {"s"}, {"c", "q"});
    // The node goes but its name stays in orig_outputs, so the pass meets an entry that has no
    // node. It must leave that entry alone and rename only "q" to "m".
    d->kx_nx_graph.remove_node("c");
    d->quantize_dequant_ops_optimization();
    const Graph& g = d->kx_nx_graph;
    EXPECT_EQ(g.nodes(), (Names{"s", "m"}));
    EXPECT_EQ(g.node("m").at("x"), Value("s"));
    expect_params(g.node("m"), quant_params());
    EXPECT_EQ(d->orig_outputs, (Names{"c", "m"}));
  }
}

TEST(QuantizedExp, ConsumersAndSharedDequants) {
  GraphBuilder b = chain("exp", false, false, "x");
  b.node("other", {{"op", "relu"}, {"x", "dq"}});
  auto d = make_driver(std::move(b));
  d->quantize_dequant_ops_optimization();
  const Graph& g = d->kx_nx_graph;
  EXPECT_EQ(g.successors("dq"), (Names{"other"}));
  EXPECT_EQ(g.node("c").at("x"), Value("m"));
  // The exp hangs directly on "s" beside the dequant, whose one remaining reader is the relu.
  EXPECT_EQ(g.edges(), (Edges{{"s", "dq"}, {"s", "m"}, {"dq", "other"}, {"m", "c"}}));
}

TEST(QuantizedExp, TwoPatternsInARow) {
  GraphBuilder b = chain("exp", false, false, "x");
  b.graph.remove_node("c");
  // The second dequant reads the first quant, which the first fold removes. That fold must
  // redirect "dq2" to "m", so that the second one finds the right source and the result is s -> m
  // -> e2.
  b.node("dq2", {{"op", "dequant"}, {"x", "q"}, {"datatype", dtypes::float32}});
  b.node("e2", {{"op", "exp"}, {"x", "dq2"}, {"datatype", dtypes::float32}});
  Record q2{{"op", "quant"}, {"x", "e2"}};
  q2.update(quant_params());
  b.node("q2", q2);
  auto d = make_driver(std::move(b));
  d->quantize_dequant_ops_optimization();
  EXPECT_EQ(d->kx_nx_graph.nodes(), (Names{"s", "m", "e2"}));
  EXPECT_EQ(d->kx_nx_graph.node("e2").at("x"), Value("m"));
}

TEST(QuantizedExp, OtherPatternsAreLeftAlone) {
  std::vector<std::pair<const char*, GraphBuilder>> cases;
  // An exp that already has an integer type is not folded again.
  for (DType t : {dtypes::int8, dtypes::uint8}) {
    GraphBuilder b = chain("exp", false, false, "x");
    b.graph.node("m").set("datatype", t);
    cases.emplace_back("quantised exp", std::move(b));
  }
  {
    GraphBuilder b = chain("exp", false, false, "x");
    // This relu reads the exp's float result, which would be lost if the exp produced uint8.
    b.node("other", {{"op", "relu"}, {"x", "m"}});
    cases.emplace_back("exp with a second consumer", std::move(b));
  }
  // Unlike quantize_pool, this pass does not look through reshapes on either side.
  cases.emplace_back("reshape behind the exp", chain("exp", false, true, "x"));
  cases.emplace_back("reshape in front of the exp", chain("exp", true, false, "x"));
  // Other unary ops stay float between their dequant and quant, even with the same neighbours.
  for (const char* op : {"sigmoid", "tanh", "log"}) {
    cases.emplace_back(op, chain(op, false, false, "x"));
  }
  expect_unchanged(cases, &GraphPasses::quantize_dequant_ops_optimization);
}

TEST(QuantizedExp, DequantThatIsAModelOutputStays) {
  auto d = make_driver(chain("exp", false, false, "x"), {"s"}, {"dq", "c"});
  d->quantize_dequant_ops_optimization();
  EXPECT_TRUE(d->kx_nx_graph.has_node("dq"));
  // Nothing reads the dequant after the fold; it stays only because the model delivers it.
  EXPECT_EQ(d->kx_nx_graph.out_degree("dq"), 0u);
  EXPECT_EQ(d->kx_nx_graph.node("m").at("x"), Value("s"));
}

// ---- sigmoid_expansion_optimization ----

GraphBuilder sigmoid_graph(const char* name = "sig", const char* input = "X") {
  GraphBuilder b;
  if (!b.graph.has_node(input)) b.node(input, {{"op", "external"}});
  // The sigmoid carries a shape and a full set of parameters: the expansion gives the shape to its
  // float nodes and leaves the parameters on the final quant.
  Record sig{{"op", "sigmoid"}, {"x", input}, {"output_shape", IntList{1, 4}}};
  sig.update(quant_params());
  b.node(name, sig);
  b.node("C", {{"op", "relu"}, {"x", name}});
  return b;
}

// Evaluates the float nodes that the expansion made, for an input array.
NdArray evaluate(const GraphPasses& d, const std::string& name, const NdArray& input) {
  // Walks backwards from the named node through its "x" and "y" keys until it reaches a constant
  // or the dequant. The dequant returns `input` as it is, so the array stands for real values and
  // the scale and zero point play no part.
  const Record& n = d.kx_nx_graph.node(name);
  const std::string op = n.at("op").as_text();
  if (op == "constant") return d.tensor_dict.at(name);
  if (op == "dequant") return input;
  // The operands are read on demand, because an exp has no "y" key to look up.
  auto x = [&] { return evaluate(d, n.at("x").as_text(), input); };
  auto y = [&] { return evaluate(d, n.at("y").as_text(), input); };
  if (op == "mul") return multiply(x(), y());
  if (op == "exp") return exp(x());
  if (op == "add") return add(x(), y());
  if (op == "div") return divide(x(), y());
  ADD_FAILURE() << "unexpected op " << op;
  return input;
}

TEST(SigmoidExpansion, QuantisedSigmoidBecomesAFiniteFloatComputation) {
  auto d = make_driver(sigmoid_graph());
  // A copy from before the pass, since the sigmoid's record is rewritten in place.
  const Record before = d->kx_nx_graph.node("sig");
  d->sigmoid_expansion_optimization();
  const Graph& g = d->kx_nx_graph;
  const std::string p = "sig_ks_sig_expand_";
  // The original nodes keep their places and the seven new ones follow, named after the sigmoid so
  // that several expansions in one graph do not collide.
  EXPECT_EQ(g.nodes(), (Names{"X", "sig", "C", p + "dequant", p + "minus_one", p + "neg",
                              p + "exp", p + "one", p + "add", p + "div"}));
  // The edge from "X" to "sig" is gone. The constant one is used twice, as a summand and as the
  // numerator, which gives 1 / (e^(-x) + 1).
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
  // For x = -1000, e^1000 overflows float32 to infinity and 1 / (infinity + 1) is 0, the right
  // limit. For x = 1000 the exponential is 0 and the result is 1. The form e^x / (1 + e^x) would
  // divide infinity by infinity there and give NaN.
  const std::vector<double> v = evaluate(*d, p + "div", f32(in)).to_doubles();
  ASSERT_EQ(v.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_NEAR(v[i], 1.0 / (1.0 + std::exp(-static_cast<double>(in[i]))), 1e-7) << in[i];
  }

  // The exponential folding that runs next leaves the new exp float.
  d->quantize_dequant_ops_optimization();
  // The new exp sits between a mul and an add, not between a dequant and a quant, so it does not
  // match the pattern.
  EXPECT_EQ(g.node(p + "exp").at("datatype"), Value(dtypes::float32));
}

TEST(SigmoidExpansion, OnlySigmoidsWithAScaleAreExpanded) {
  GraphBuilder b = sigmoid_graph("s1");
  // A quantised datatype without a scale is not enough, so "s2" stays a sigmoid. The scale
  // decides: "s3" is float32 and is still expanded.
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
  // The five nodes are X, s1, C, s2 and s3, and each of the two expansions adds seven, 19 in all.
  EXPECT_EQ(g.number_of_nodes(), 5u + 2 * 7);
  EXPECT_TRUE(g.has_node("s3_ks_sig_expand_div"));
  EXPECT_EQ(d->orig_outputs, (Names{"s1"}));
  // Each expansion stores two constants of its own, minus one and one; they are not shared between
  // sigmoids.
  EXPECT_EQ(d->tensor_dict.size(), 4u);
}


// Thousands of quantised sigmoids, and thousands of exps between a dequant and a quant: one
// walk handles them all, where starting a new walk from the first node after each change
// made the passes quadratic.
TEST(QuantDomainMoves, ThousandsOfSigmoidsAndExpsAreHandledInOneWalk) {
  constexpr int kCount = 4000;
  GraphBuilder b;
  // Each round adds a separate chain s -> sig -> dq -> e -> q, so both passes find 4000 places to
  // change.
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
  const auto begin = std::chrono::steady_clock::now();
  // The order counts: this pass first turns each sigmoid into a quant under its old name, and the
  // exp pass then folds the chain behind it.
  d->sigmoid_expansion_optimization();
  d->quantize_dequant_ops_optimization();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_LT(seconds, 10.0);  // generous for sanitizer builds on a shared machine
  const Graph& g = d->kx_nx_graph;
  // Of each chain, s, sig and e remain, plus the seven nodes of the expansion; dq and q are gone.
  // That makes 10 x 4000 = 40000 nodes.
  EXPECT_EQ(g.number_of_nodes(), kCount * (2u + 7 + 1));
  EXPECT_EQ(g.node("sig3999").at("op"), Value("quant"));
  // The last chain is checked to show that the walk reached the end: its exp reads the former
  // sigmoid directly and has the type of the removed quant.
  EXPECT_EQ(g.node("e3999").at("x"), Value("sig3999"));
  EXPECT_EQ(g.node("e3999").at("datatype"), Value(dtypes::uint8));
}

}  // namespace
}  // namespace kestrova_qnf
