/*
 * Builds small graphs, runs one of the two folding passes on each, and inspects the result.
 * Folding cases check both the layer's record and the rewiring around the removed node. Cases
 * expected to stay as they are get collected into one list per pass and handed to expect_unchanged
 * with that pass's member pointer. The last test evaluates the graph before and after the pass and
 * compares numbers instead of structure. A pass rewrites its driver in place, so each case needs a
 * driver of its own.
 */
#include <gtest/gtest.h>

#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"
#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "testsupport/graph_values.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

// in -> layer -> activation -> tail
GraphBuilder layer_then(const std::string& layer_op, const std::string& act_op,
                        Record layer_extra = {}, Record act_extra = {}) {
  GraphBuilder g;
  Record layer{{"op", layer_op}, {"input", "in"}, {"output_shape", IntList{1, 8, 8, 4}}};
  // Applied after the defaults, so a case can add keys such as `activation` or a grid to the
  // layer.
  layer.update(layer_extra);
  g.input("in").node("layer", layer);
  g.unary("act", act_op, "layer");
  if (!act_extra.empty()) g.node("act", act_extra);
  // The tail gives the activation a reader, which lets a test see whether that reader was moved
  // over to the layer.
  g.unary("tail", "neg", "act");
  return g;
}

// The keys of a quantised tensor: element type, scale and zero point.
Record grid(DType type, double scale, std::int64_t zero) {
  return Record{{"datatype", type}, {"quant_scale", DoubleList{scale}}, {"zero_point", IntList{zero}}};
}

// An int8 grid of one scale per index of `axis`.
Record per_channel_grid(std::int64_t axis) {
  // Starts from the one-scale grid and replaces its scale with four, keeping the single zero point
  // 0. Four matches the last dimension of the 1x8x8x4 output shape, that is axis 3.
  Record r = grid(dtypes::int8, 0.05, 0);
  r.set("quant_scale", DoubleList{0.05, 0.1, 0.05, 0.1});
  r.set("quant_axis", axis);
  return r;
}

enum class Pass { conv, matmul };

void run(GraphPasses& d, Pass pass) {
  if (pass == Pass::conv) {
    d.conv_activation_folding_optimization();
  } else {
    d.matmul_activation_folding_optimization();
  }
}

TEST(ActivationFolding, LayerTakesTheActivation) {
  struct Case {
    Pass pass;
    const char* layer_op;
    const char* act_op;
    Record layer_extra;
    Record act_extra;
  };
  // The first group has float layers or no element type at all, and `linear` counts as having no
  // activation. In the dense + sigmoid case the activation carries a scale and zero point but is
  // float32, so it is not stored as integers.
  const std::vector<Case> cases = {
      {Pass::conv, "conv", "relu", {}, {}},
      {Pass::conv, "conv", "relu6", {}, {}},
      {Pass::conv, "conv", "tanh", {{"activation", "linear"}, {"datatype", dtypes::float32}}, {}},
      {Pass::conv, "conv", "sigmoid", {}, {}},
      // Quantised layers: an activation without a grid of its own, or on the layer's grid.
      {Pass::conv, "conv", "relu", {{"datatype", dtypes::int8}}, {}},
      {Pass::conv, "conv", "relu6", {{"datatype", dtypes::uint8}}, {}},
      {Pass::conv, "conv", "relu", grid(dtypes::int8, 0.05, 3), grid(dtypes::int8, 0.05, 3)},
      {Pass::conv, "conv", "relu6", per_channel_grid(3), per_channel_grid(3)},
      {Pass::matmul, "dense", "relu", grid(dtypes::uint8, 0.05, 131), grid(dtypes::uint8, 0.05, 131)},
      {Pass::matmul, "linear", "relu6", grid(dtypes::int8, 0.1, 0), {}},
      {Pass::matmul, "dense", "sigmoid", {{"datatype", dtypes::float32}}, grid(dtypes::float32, 0.5, 0)},
      {Pass::matmul, "dense", "relu6", {{"activation", "linear"}}, {}},
  };
  for (const auto& c : cases) {
    auto d = make_driver(layer_then(c.layer_op, c.act_op, c.layer_extra, c.act_extra));
    run(*d, c.pass);
    const std::string what = std::string(c.layer_op) + " + " + c.act_op;
    EXPECT_EQ(rec(*d, "layer").at("activation").as_text(), c.act_op) << what;
    EXPECT_FALSE(has(*d, "act")) << what;
    // The edge and the operand name in the tail's record are separate data, so both are checked;
    // moving only one would leave the graph inconsistent.
    EXPECT_EQ(out_nodes(*d, "layer"), Names{"tail"}) << what;
    EXPECT_EQ(rec(*d, "tail").at("x").as_text(), "layer") << what;
    EXPECT_EQ(d->relabeled_names.at("act"), "layer") << what;
  }
}

TEST(ActivationFolding, LeavesEveryOtherPatternUnchanged) {
  std::vector<UnchangedCase> conv_cases, matmul_cases;
  // A quantised layer never takes a curve: it would skip the rounding and clamping of its
  // own result in front of the curve, and store the curve on its own grid.
  for (DType t : {dtypes::int8, dtypes::uint8}) {
    for (const char* act : {"tanh", "sigmoid"}) {
      conv_cases.push_back(
          {"quantised conv + curve", layer_then("conv", act, {{"datatype", t}}), {}});
      matmul_cases.push_back(
          {"quantised dense + curve", layer_then("dense", act, {{"datatype", t}}), {}});
      // Both nodes share scale 1/128 and zero point 0, so this case turns on the op being a curve,
      // not on a grid mismatch.
      matmul_cases.push_back({"quantised linear + curve on the same grid",
                              layer_then("linear", act, grid(t, 1.0 / 128, 0), grid(t, 1.0 / 128, 0)),
                              {}});
    }
  }
  // A relu that stores on a grid of its own stays a layer.
  const std::vector<std::pair<const char*, Record>> other_grids = {
      {"finer scale", grid(dtypes::int8, 0.025, 3)},
      {"other zero point", grid(dtypes::int8, 0.05, -128)},
      {"other element type", grid(dtypes::uint8, 0.05, 3)},
      {"scale without zero point", Record{{"quant_scale", DoubleList{0.05}}}},
  };
  // The layer's grid, int8 with scale 0.05 and zero point 3, reaches (127 - 3) * 0.05 = 6.2. With
  // scale 0.025 the top is 3.1, so a result of 5 is clipped on the activation's grid but not on
  // the layer's. With zero point -128 the range is 0 to 12.75.
  for (const auto& [what, act_grid] : other_grids) {
    conv_cases.push_back({std::string("relu on a grid of its own: ") + what,
                          layer_then("conv", "relu", grid(dtypes::int8, 0.05, 3), act_grid), {}});
    matmul_cases.push_back({std::string("relu6 on a grid of its own: ") + what,
                            layer_then("dense", "relu6", grid(dtypes::int8, 0.05, 3), act_grid), {}});
  }
  // A float layer keeps an activation stored as integers: it would store the result unrounded.
  conv_cases.push_back({"float conv + relu on an int8 grid",
                        layer_then("conv", "relu", {{"datatype", dtypes::float32}}, grid(dtypes::int8, 0.05, 3)), {}});
  // This layer has no element type, which counts as not integer, just like the explicit float32
  // above.
  matmul_cases.push_back({"float dense + sigmoid on an int8 grid",
                          layer_then("dense", "sigmoid", {}, grid(dtypes::int8, 1.0 / 256, -128)), {}});
  // The scale lists are identical, so only `quant_axis` tells the two grids apart.
  conv_cases.push_back({"relu on the same scales along another axis",
                        layer_then("conv", "relu", per_channel_grid(3), per_channel_grid(2)), {}});
  // Overwriting relu6 with relu would lose the cap: an input of 10 gives 6 through both, but 10
  // through relu alone.
  conv_cases.push_back(
      {"activation already set", layer_then("conv", "relu", {{"activation", "relu6"}}), {}});
  // Some of these names contain `relu`, so matching on part of an op name would wrongly fold them.
  for (const char* act : {"leaky_relu", "prelu", "elu", "swish", "softmax"}) {
    conv_cases.push_back({act, layer_then("conv", act), {}});
  }
  conv_cases.push_back({"transpose_conv", layer_then("transpose_conv", "relu"), {}});
  conv_cases.push_back({"dense in the conv pass", layer_then("dense", "relu"), {}});
  // Despite the pass's name, its layer ops are `dense` and `linear`; an op called `matmul` is not
  // among them.
  matmul_cases.push_back({"matmul", layer_then("matmul", "relu"), {}});
  matmul_cases.push_back({"conv in the matmul pass", layer_then("conv", "relu"), {}});
  {
    GraphBuilder g = layer_then("conv", "relu");
    // The second reader needs the un-activated value: for a layer result of -2 it yields 2, but
    // after a fold it would see 0.
    g.unary("second", "neg", "layer");
    conv_cases.push_back({"two consumers", std::move(g), {}});
  }
  {
    // Built by hand because layer_then puts an activation behind the layer every time.
    GraphBuilder g;
    g.input("in").node("layer", Record{{"op", "conv"}, {"input", "in"}});
    conv_cases.push_back({"no consumer", std::move(g), {}});
  }
  // The activation is the layer's only consumer in the graph, so the consumer check passes and the
  // output check has to stop the fold.
  conv_cases.push_back({"layer is a model output", layer_then("conv", "relu"), {"layer"}});
  expect_unchanged(conv_cases, &GraphPasses::conv_activation_folding_optimization);
  expect_unchanged(matmul_cases, &GraphPasses::matmul_activation_folding_optimization);
}

TEST(ActivationFolding, ActivationThatIsAModelOutputHandsItsNameToTheLayer) {
  for (Pass pass : {Pass::conv, Pass::matmul}) {
    GraphBuilder g = layer_then(pass == Pass::conv ? "conv" : "dense", "relu");
    // Reads `act` through both operands, so a rename that handled only the first would show up in
    // `y`.
    g.binary("both", "add", "act", "act");
    auto d = make_driver(std::move(g), {"act"});
    run(*d, pass);
    // The merged node ends up under the output's name, so callers still find `act`, while
    // relabeled_names keeps the mapping from `act` to `layer`.
    EXPECT_FALSE(has(*d, "layer"));
    EXPECT_EQ(rec(*d, "act").at("activation").as_text(), "relu");
    EXPECT_EQ(d->orig_outputs, Names{"act"});
    EXPECT_EQ(d->relabeled_names.at("act"), "layer");
    EXPECT_EQ(out_nodes(*d, "act"), (Names{"tail", "both"}));
    EXPECT_EQ(rec(*d, "tail").at("x").as_text(), "act");
    EXPECT_EQ(rec(*d, "both").at("y").as_text(), "act");
    EXPECT_EQ(in_nodes(*d, "act"), Names{"in"});
  }
}

TEST(ActivationFolding, OneActivationPerLayerAndRun) {
  GraphBuilder chain;
  chain.input("in").node("layer", Record{{"op", "conv"}, {"input", "in"}});
  // Once `act` is gone, relu6 is the layer's sole consumer, yet it has to stay: the layer's one
  // `activation` entry already holds relu.
  chain.unary("act", "relu", "layer").unary("act2", "relu6", "act");
  auto d = make_driver(std::move(chain));
  d->conv_activation_folding_optimization();
  EXPECT_EQ(rec(*d, "layer").at("activation").as_text(), "relu");
  EXPECT_EQ(rec(*d, "act2").at("x").as_text(), "layer");
  EXPECT_TRUE(has(*d, "act2"));
}

// A float conv followed by an activation stored on an int8 grid: the grid rounds and clips
// the activation's result, so the conv does not take the activation in.
TEST(ActivationFolding, FloatLayerKeepsAQuantisedActivationsValues) {
  for (const char* act : {"relu", "sigmoid", "tanh"}) {
    SCOPED_TRACE(act);
    GraphBuilder g;
    g.input("in", {1, 1, 2, 1});
    // A 1x1 kernel holding 3 makes the convolution a plain multiplication, so expected values can
    // be worked out by hand.
    g.constant("w", f32({3.0f}, Shape{1, 1, 1, 1}));
    g.conv("layer", "in", "w", Value{}, {1, 1, 2, 1}, 1,
           Record{{"activation", "linear"}, {"datatype", dtypes::float32}, {"head", IntList{0, 0, 0, 0}},
                  {"tail", IntList{0, 0, 0, 0}}});
    g.unary("act", act, "layer", Record{{"output_shape", IntList{1, 1, 2, 1}}});
    g.graph.node("act").update(grid(dtypes::int8, 1.0 / 64, 0));
    auto d = make_driver(std::move(g), {"act"});
    // 0.3 · 3 lies between two steps of 1/64, and 5 · 3 beyond the grid's largest value.
    const std::map<std::string, NdArray> in{{"in", f32({0.3f, 5.0f}, Shape{1, 1, 2, 1})}};
    // Taken before the pass changes the graph. For relu, 0.9 * 64 = 57.6 rounds to 58, giving
    // 0.90625, and 15 is clipped to 127/64 = 1.984375. Sigmoid and tanh of 15 are about 1, inside
    // the range, so for them rounding is what matters.
    const NdArray before = pass_values::evaluate(*d, in, {"act"}).at("act");
    d->conv_activation_folding_optimization();
    // A fold into a model output also leaves a node named `act`, so the comparison of values below
    // is what tells the two outcomes apart.
    EXPECT_TRUE(has(*d, "act"));
    testsupport::expect_close(pass_values::evaluate(*d, in, {d->orig_outputs.at(0)}).at(d->orig_outputs.at(0)),
                              before, act);
  }
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
