/*
 * Small graphs are built with a conv feeding a mul, turned into a driver, run through the pass,
 * and checked for the stored arrays, the nodes left and the edges between them. One group of tests
 * expects the fold and compares the filter or bias with hand-computed products. A table of near
 * misses, each breaking a condition of the fold, must come through unchanged. The last test
 * evaluates whole graphs before and after four folds run in sequence, so it checks the computed
 * numbers as well as the structure.
 */
#include <gtest/gtest.h>

#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"
#include "kestrova_qnf/passes/pass_values_test_support.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

// Defaults describe a graph that folds: in -> conv -> mul -> relu. A test changes just the field
// it is about before calling build(), so a fold that fails to happen can be traced to that field.
struct ConvMul {
  NdArray filter = iota_f32({1, 1, 2, 4});  // rows [0 1 2 3] and [4 5 6 7]
  std::int64_t groups = 1;
  // All zeros, so the pass leaves the bias array alone and does not ask whether it has other
  // readers; tests of the bias path must set non-zero values.
  NdArray bias = f32({0, 0, 0, 0});
  // The factors differ from each other, so scaling along the wrong axis or in the wrong order
  // gives other numbers.
  NdArray factors = f32({1, 2, 3, -1});
  bool factor_first = false;
  Record conv_extra = {};
  // The last entry is the channel count the pass compares with the number of factors; with fewer
  // than four entries it would skip the conv.
  IntList out_shape = {1, 8, 8, 4};

  GraphBuilder build() const {
    GraphBuilder g;
    g.input("in").constant("w", filter).constant("b", bias);
    g.conv("conv", "in", "w", "b", out_shape, groups, conv_extra).constant("m", factors);
    if (factor_first) {
      g.binary("mul", "mul", "m", "conv");
    } else {
      g.binary("mul", "mul", "conv", "m");
    }
    // The relu gives the mul a reader, which lets tests see that reader rewired to the conv.
    return g.unary("relu", "relu", "mul");
  }
};

TEST(ConvMulFold, ScalesEachOutputChannelOfTheFilterWhicheverOperandTheFactorIs) {
  for (bool factor_first : {false, true}) {
    ConvMul c;
    c.factor_first = factor_first;
    auto d = make_driver(c.build());
    d->conv_mul_fold_optimization();
    // Both filter rows are multiplied entry by entry with [1 2 3 -1]: [0 1 2 3] gives [0 2 6 -3]
    // and [4 5 6 7] gives [4 10 18 -7].
    EXPECT_EQ(values(*d, "w"), (std::vector<double>{0, 2, 6, -3, 4, 10, 18, -7}));
    EXPECT_EQ(d->tensor_dict.at("w").shape(), (Shape{1, 1, 2, 4}));
    EXPECT_EQ(d->tensor_dict.at("w").dtype(), dtypes::float32);
    EXPECT_FALSE(has(*d, "mul"));
    EXPECT_FALSE(has(*d, "m"));
    EXPECT_EQ(out_nodes(*d, "conv"), Names{"relu"});
    EXPECT_EQ(rec(*d, "relu").at("x").as_text(), "conv");
    // This fold records nothing in relabeled_names.
    EXPECT_TRUE(d->relabeled_names.empty());
  }
}

TEST(ConvMulFold, GroupedFiltersScaleAlongTheirThirdAxis) {
  // Depthwise: height 1, width 2, 4 channels, 1.
  ConvMul depthwise;
  depthwise.filter = iota_f32({1, 2, 4, 1});
  depthwise.groups = 4;
  auto d = make_driver(depthwise.build());
  d->conv_mul_fold_optimization();
  EXPECT_EQ(values(*d, "w"), (std::vector<double>{0, 2, 6, -3, 4, 10, 18, -7}));

  // Grouped with two input channels per group: [1, 1, 4 output channels, 2].
  ConvMul grouped;
  grouped.filter = iota_f32({1, 1, 4, 2});
  grouped.groups = 2;
  d = make_driver(grouped.build());
  d->conv_mul_fold_optimization();
  // Each channel holds two neighbouring values here: (0,1) times 1, (2,3) times 2, (4,5) times 3
  // and (6,7) times -1.
  EXPECT_EQ(values(*d, "w"), (std::vector<double>{0, 1, 4, 6, 12, 15, -6, -7}));
}

TEST(ConvMulFold, NonZeroBiasIsScaledWithTheFilter) {
  ConvMul c;
  c.bias = f32({1, 1, 1, 1});
  auto d = make_driver(c.build());
  d->conv_mul_fold_optimization();
  EXPECT_EQ(values(*d, "b"), (std::vector<double>{1, 2, 3, -1}));
  EXPECT_FALSE(has(*d, "mul"));
}

TEST(ConvMulFold, FactorConstantThatFeedsAnotherNodeStays) {
  GraphBuilder g = ConvMul{}.build();
  g.binary("other", "add", "in", "m");
  auto d = make_driver(std::move(g));
  d->conv_mul_fold_optimization();
  EXPECT_FALSE(has(*d, "mul"));
  // The fold drops the mul's edge from m, but the constant itself may go only once nothing reads
  // it.
  EXPECT_EQ(out_nodes(*d, "m"), Names{"other"});
}

// In each case the third member lists the model outputs, and it is empty unless being an output is
// what stops the fold.
TEST(ConvMulFold, LeavesEveryOtherPatternUnchanged) {
  const auto with = [](auto change) { return build_with<ConvMul>(change); };
  std::vector<UnchangedCase> cases;
  for (DType t : {dtypes::int8, dtypes::uint8, dtypes::float16}) {
    cases.push_back({"quantised or half conv",
                     with([&](ConvMul& c) {
                       c.conv_extra = {{"datatype", t}};
                     }),
                     {}});
  }
  cases.push_back(
      {"one factor for four channels", with([](ConvMul& c) { c.factors = f32({2}); }), {}});
  cases.push_back({"C x 1 factors",
                   with([](ConvMul& c) {
                     // Four values for four channels, so the count fits; the second dimension
                     // alone rules the array out.
                     c.factors = f32({1, 2, 3, 4}, Shape{4, 1});
                   }),
                   {}});
  // The pass tests ndim() before it reads shape()[0], so an empty shape is rejected without being
  // indexed.
  cases.push_back({"factors without dimensions",
                   with([](ConvMul& c) { c.factors = NdArray::scalar(dtypes::float32, 2); }),
                   {}});
  cases.push_back({"non-zero bias shared with another conv",
                   [] {
                     ConvMul c;
                     // The bias must be non-zero for sharing to matter: an all-zero one is not
                     // rewritten, and the conv would fold. conv2 has its own filter, which leaves
                     // the bias as the sole obstacle.
                     c.bias = f32({1, 1, 1, 1});
                     GraphBuilder g = c.build();
                     g.constant("w2", iota_f32({1, 1, 2, 4})).conv("conv2", "in", "w2", "b");
                     return g;
                   }(),
                   {}});
  {
    GraphBuilder g = ConvMul{}.build();
    // This relu needs the unscaled conv result, which would no longer exist after a fold.
    g.unary("second", "relu", "conv");
    cases.push_back({"two consumers", std::move(g), {}});
  }
  {
    GraphBuilder g = ConvMul{}.build();
    // Scaling w in place would also change what conv2 computes. The shared b is all zeros and
    // plays no part.
    g.conv("conv2", "in", "w", "b");
    cases.push_back({"filter shared with another conv", std::move(g), {}});
  }
  for (const char* op : {"add", "div"}) {
    GraphBuilder g;
    g.input("in").constant("w", iota_f32({1, 1, 2, 4})).constant("b", f32({0, 0, 0, 0}));
    g.conv("conv", "in", "w", "b").constant("m", f32({1, 2, 3, 4})).binary("op", op, "conv", "m");
    cases.push_back({op, std::move(g), {}});
  }
  {
    GraphBuilder g;
    g.input("in")
        .input("in2")
        .constant("w", iota_f32({1, 1, 2, 4}))
        .constant("b", f32({0, 0, 0, 0}));
    g.conv("conv", "in", "w", "b").binary("mul", "mul", "conv", "in2");
    cases.push_back({"mul of a computed tensor", std::move(g), {}});
  }
  cases.push_back({"conv is a model output", ConvMul{}.build(), {"conv"}});
  // A filter or bias the model computes (a dequantisation of stored integers): no array to
  // scale.
  for (const bool computed_filter : {true, false}) {
    GraphBuilder g;
    g.input("in").input("stored").unary("dq", "dequant", "stored");
    g.constant("w", iota_f32({1, 1, 2, 4})).constant("b", f32({0, 0, 0, 0}));
    // Just one of the two operands is computed in each round, so the filter and the bias are each
    // tested with the other one constant.
    g.conv("conv", "in", computed_filter ? "dq" : "w", computed_filter ? "b" : "dq")
        .constant("m", f32({1, 2, 3, -1}))
        .binary("mul", "mul", "conv", "m");
    cases.push_back({computed_filter ? "computed filter" : "computed bias", std::move(g), {}});
  }
  expect_unchanged(cases, &GraphPasses::conv_mul_fold_optimization);
}

TEST(ConvMulFold, MulThatIsAModelOutputHandsItsNameToTheConv) {
  GraphBuilder g = ConvMul{}.build();
  // Reading mul through both operands checks that x and y each still name a valid node after the
  // conv has taken over the name.
  g.binary("both", "add", "mul", "mul");
  auto d = make_driver(std::move(g), {"mul"});
  d->conv_mul_fold_optimization();
  EXPECT_FALSE(has(*d, "conv"));
  EXPECT_EQ(rec(*d, "mul").at("op").as_text(), "conv");
  EXPECT_EQ(d->orig_outputs, Names{"mul"});
  EXPECT_EQ(out_nodes(*d, "mul"), (Names{"relu", "both"}));
  EXPECT_EQ(rec(*d, "both").at("x").as_text(), "mul");
  EXPECT_EQ(rec(*d, "both").at("y").as_text(), "mul");
}

// The walk visits the conv once, and mul2 becomes its consumer only after the first fold. The
// filter is therefore doubled, with a last value of 14; taking both factors would make it 42.
TEST(ConvMulFold, FoldsOnlyTheFirstOfTwoMulsInARow) {
  GraphBuilder g;
  g.input("in").constant("w", iota_f32({1, 1, 2, 4})).constant("b", f32({0, 0, 0, 0}));
  g.conv("conv", "in", "w", "b").constant("m", f32({2, 2, 2, 2})).binary("mul", "mul", "conv", "m");
  g.constant("m2", f32({3, 3, 3, 3})).binary("mul2", "mul", "mul", "m2");
  auto d = make_driver(std::move(g));
  d->conv_mul_fold_optimization();
  EXPECT_EQ(values(*d, "w"), (std::vector<double>{0, 2, 4, 6, 8, 10, 12, 14}));
  EXPECT_EQ(rec(*d, "mul2").at("x").as_text(), "conv");
  // Edge order does not tell which operand is which: m2 comes first here although the conv is x.
  EXPECT_EQ(in_nodes(*d, "mul2"), (Names{"m2", "conv"}));
}

// On values, with the folds that write into a conv in pipeline order (mul, bias, batch
// normalisation, activation): a mul, add or normalisation behind a conv's own activation
// reads the activated result and stays; behind a linear conv it folds. An activation the
// layer names but no fold knows (one a reader could not express) counts as not linear.
TEST(ConvMulFold, FoldsOnlyIntoALinearConv) {
  struct Case {
    const char* what;
    std::int64_t groups;
    const char* activation;  // the conv's own
    std::vector<std::string> chain;  // "mul", "add", "bn", "relu6" in order behind the conv
    // True expects the whole chain to disappear into the conv; false expects its first node to
    // stay directly behind the conv.
    bool folds;
  };
  const std::vector<Case> cases = {
      {"depthwise + relu -> mul", 4, "relu", {"mul"}, false},
      {"conv + relu -> add", 1, "relu", {"add"}, false},
      {"conv + relu6 -> mul -> add", 1, "relu6", {"mul", "add"}, false},
      {"conv + relu -> batch normalisation", 1, "relu", {"bn"}, false},
      {"conv + relu_n1_to_1 -> relu6", 1, "relu_n1_to_1", {"relu6"}, false},
      {"depthwise -> mul", 4, "linear", {"mul"}, true},
      {"conv -> mul -> add", 1, "linear", {"mul", "add"}, true},
      {"conv -> batch normalisation", 1, "linear", {"bn"}, true},
      {"conv -> relu6", 1, "linear", {"relu6"}, true},
  };
  // One shape serves every node, because the 1 x 1 filters keep height and width and map four
  // channels to four.
  const IntList shape{1, 3, 3, 4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphBuilder g;
    g.input("in", shape);
    g.constant("w", c.groups == 1 ? f32({0.5f, -1, 2, 0.25f, -0.5f, 1.5f, -2, 1, 1, 0.5f, -1, -0.75f, 2, -1.5f, 0.5f, 1},
                                        Shape{1, 1, 4, 4})
                                  : f32({1.5f, -2, 0.5f, 3}, Shape{1, 1, 4, 1}));
    g.constant("b", f32({0.25f, -0.5f, 1, 0}));
    g.conv("conv", "in", "w", "b", shape, c.groups, Record{{"activation", std::string(c.activation)}});
    std::string last = "conv";
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      // Names are the op plus its position, such as mul0 and add1; the edge check at the end
      // relies on this for the first node.
      const std::string name = c.chain[i] + std::to_string(i);
      const std::string& op = c.chain[i];
      if (op == "mul" || op == "add") {
        // The negative factors expose a wrong fold behind a relu: for a conv sum of -2 and factor
        // -1, relu then mul gives 0, while scaling first gives relu(2) = 2.
        g.constant(name + "_k", op == "mul" ? f32({-1, 2, -0.5f, 1}) : f32({1, -2, 0.5f, 3}));
        g.node(name, Record{{"op", op}, {"x", last}, {"y", name + "_k"}, {"output_shape", shape}});
      } else if (op == "bn") {
        g.batch_norm(name, last, {0.5f, -1, 0, 2}, {1, 4, 0.25f, 2}, {-1, 0.5f, 2, 1}, {0, 1, -1, 0.5f}, 0.001f);
        g.graph.node(name).set("output_shape", shape);
      } else {
        g.unary(name, op, last, Record{{"output_shape", shape}});
      }
      last = name;
    }
    // A tail no fold takes: a mul by one value for four channels.
    g.constant("one", f32({1.0f}));
    // This node survives every case under the name out, so the same output can be evaluated before
    // and after the folds.
    g.node("out", Record{{"op", "mul"}, {"x", last}, {"y", "one"}, {"output_shape", shape}});
    auto d = make_driver(std::move(g), {"out"});
    std::vector<float> xv;
    // Values run from -2.5 to 2.5 in steps of 0.5, so both signs reach the conv.
    for (int i = 0; i < 36; ++i) xv.push_back(static_cast<float>((i * 7) % 11) * 0.5f - 2.5f);
    const std::map<std::string, NdArray> inputs{{"in", f32(xv, Shape{1, 3, 3, 4})}};
    // Evaluated before any pass runs, since the folds overwrite the stored filter and bias.
    const NdArray before = pass_values::evaluate(*d, inputs, {"out"}).at("out");
    // The order matters: an add behind a mul reads the conv directly only once the mul is gone,
    // and the activation goes last because the conv is no longer linear after taking it in.
    d->conv_mul_fold_optimization();
    d->conv_add_bias_optimization();
    d->conv_batchnorm_folding_optimization();
    d->conv_activation_folding_optimization();
    EXPECT_EQ(out_nodes(*d, "conv"), c.folds ? Names{"out"} : Names{c.chain.front() + "0"});
    // Compared with a tolerance, as folding changes the order of the float operations and so their
    // rounding.
    testsupport::expect_close(pass_values::evaluate(*d, inputs, {"out"}).at("out"), before, c.what);
  }
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
