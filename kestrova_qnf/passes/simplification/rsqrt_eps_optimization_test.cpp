// rsqrt_eps_optimization: the epsilon of a max before rsqrt goes into the rsqrt.

#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"
#include "testsupport/graph_values.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

// The shared fixture for the fold: chain() builds t -> max <- c and max -> rs, and the tests alter
// that graph before they run the pass.
class RsqrtEps : public SimplifyTest {
 protected:
  // max(t, c) -> rsqrt
  void chain(const NdArray& c, IntList c_shape = {1}) {
    external("t", {1, 4});
    constant("c", c, c_shape);
    node("max", {{"op", "max"}, {"x", "t"}, {"y", "c"}, {"output_shape", IntList{1, 4}}});
    node("rs", {{"op", "rsqrt"}, {"x", "max"}, {"output_shape", IntList{1, 4}}});
  }
};

TEST_F(RsqrtEps, MaxWithSmallConstantBecomesTheEpsilon) {
  chain(f32({1e-6f}));
  run(&K::rsqrt_eps_optimization);
  EXPECT_EQ(at("rs").at("x").as_text(), "t");
  // The expected value is the float32 constant widened to double. The double literal 1e-6 differs
  // from it and would fail this comparison.
  EXPECT_DOUBLE_EQ(at("rs").at("epsilon").to_double(), static_cast<double>(1e-6f));
  // The whole edge list is compared, so an edge left over from max would fail here.
  EXPECT_EQ(g().in_edges("rs"), (Edges{{"t", "rs"}}));
  EXPECT_FALSE(has("max"));
  EXPECT_FALSE(has("c"));
}

// Each case changes one thing in a graph that would otherwise fold. Shapes [1, 1] and [] also hold
// a single element, yet only [1] is accepted. With two consumers the max has to stay for neg, and
// rs is then not rewritten either.
TEST_F(RsqrtEps, NonMatchingMaxIsLeftAlone) {
  struct Case {
    const char* what;
    IntList c_shape;
    const char* consumer_op;
    bool second_consumer;
  };
  const Case cases[] = {
      {"constant [1, 1]", {1, 1}, "rsqrt", false},
      {"constant []", {}, "rsqrt", false},
      {"consumer not rsqrt", {1}, "sqrt", false},
      {"two consumers", {1}, "rsqrt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    chain(c.c_shape.empty() ? NdArray::scalar(dtypes::float32, 1e-6) : f32({1e-6f}, Shape(c.c_shape)),
          c.c_shape);
    graph_.node("rs").set("op", c.consumer_op);
    if (c.second_consumer) node("neg", {{"op", "neg"}, {"x", "max"}, {"output_shape", IntList{1, 4}}});
    run(&K::rsqrt_eps_optimization);
    EXPECT_TRUE(has("max"));
    EXPECT_EQ(at("rs").at("x").as_text(), "max");
    EXPECT_FALSE(at("rs").contains("epsilon"));
  }
}

// c feeds two foldable maxes and an add. Each fold may remove only its own edge from c, so that c
// survives for the add.
TEST_F(RsqrtEps, SharedConstantStays) {
  chain(f32({1e-5f}));
  node("other", {{"op", "add"}, {"x", "t"}, {"y", "c"}, {"output_shape", IntList{1, 4}}});
  external("u", {1, 4});
  node("max2", {{"op", "max"}, {"x", "u"}, {"y", "c"}, {"output_shape", IntList{1, 4}}});
  node("rs2", {{"op", "rsqrt"}, {"x", "max2"}, {"output_shape", IntList{1, 4}}});
  run(&K::rsqrt_eps_optimization);
  EXPECT_FALSE(has("max"));
  EXPECT_FALSE(has("max2"));
  EXPECT_EQ(at("rs2").at("x").as_text(), "u");
  EXPECT_EQ(g().out_edges("c"), (Edges{{"c", "other"}}));
}

// Both operands qualify as the constant, and max gives the same result either way. The test pins
// the choice: y becomes the epsilon and x stays as the input.
TEST_F(RsqrtEps, BothOperandsConstant) {
  constant("k", f32({4.0f}));
  constant("c", f32({1e-3f}));
  node("max", {{"op", "max"}, {"x", "k"}, {"y", "c"}, {"output_shape", IntList{1}}});
  node("rs", {{"op", "rsqrt"}, {"x", "max"}, {"output_shape", IntList{1}}});
  run(&K::rsqrt_eps_optimization);
  EXPECT_EQ(at("rs").at("x").as_text(), "k");
  EXPECT_DOUBLE_EQ(at("rs").at("epsilon").to_double(), static_cast<double>(1e-3f));
}

TEST_F(RsqrtEps, MaxThatIsAModelOutputOrHasAQuantisedConstantStays) {
  for (const bool quantised : {false, true}) {
    SCOPED_TRACE(quantised);
    reset();
    if (quantised) {
      // The stored integer 1 with scale 1e-5 stands for 1e-5. Folding the stored value would give
      // an epsilon of 1.
      chain(NdArray::from_ints(dtypes::int8, {1}));
      graph_.node("c").set("quant_scale", NdArray::from_vector(std::vector<float>{1e-5f}));
    } else {
      chain(f32({1e-6f}));
      outputs_ = {"max", "rs"};
    }
    run(&K::rsqrt_eps_optimization);
    EXPECT_TRUE(has("max"));
    EXPECT_FALSE(at("rs").contains("epsilon"));
  }
}

// An rsqrt that has an epsilon of its own keeps the larger of the two bounds:
// rsqrt(max(max(t, c), e)) is rsqrt(max(t, max(c, e))).
TEST_F(RsqrtEps, AnEpsilonOfItsOwnKeepsTheLargerBound) {
  // The expected epsilon is the larger of 0.5 and the rsqrt's own: 0.125 gives 0.5 and 1.5 gives
  // 1.5. These values are exact in float32, so widening them to double changes nothing.
  struct Case {
    const char* what;
    std::optional<double> own;
    double want;
  };
  const Case cases[] = {
      {"no epsilon of its own", std::nullopt, 0.5},
      {"a smaller epsilon of its own", 0.125, 0.5},
      {"a larger epsilon of its own", 1.5, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    chain(f32({0.5f}));
    if (c.own) graph_.node("rs").set("epsilon", *c.own);
    outputs_ = {"rs"};
    GraphPasses& d = build();
    // The inputs lie on both sides of the bounds: 0.25 is raised to 0.5 in the first two cases,
    // while 0.25 and 1.0 are both raised to 1.5 in the last.
    const std::map<std::string, NdArray> in{{"t", f32({0.25f, 1.0f, 2.0f, 4.0f}, Shape{1, 4})}};
    // The reference has to be computed before the pass, which rewrites the graph of this same
    // driver.
    const NdArray before = pass_values::evaluate(d, in, {"rs"}).at("rs");
    d.rsqrt_eps_optimization();
    EXPECT_FALSE(has("max"));
    EXPECT_DOUBLE_EQ(at("rs").at("epsilon").to_double(), c.want);
    testsupport::expect_close(pass_values::evaluate(d, in, {"rs"}).at("rs"), before, c.what);
  }
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
