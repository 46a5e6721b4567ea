/*
 * Runs the two zero-bias passes on small hand-built graphs and checks the constant they attach,
 * its name, shape, scale and payload, or the exact refusal. A shared builder makes one layer with
 * an activation operand and a weight operand; each test varies the layer's datatype, the operands'
 * scales or the existing bias, turns the builder into a driver, runs a pass and then reads the
 * graph and the tensor dictionary. Node records and payloads live apart, linked by the name
 * L_zero_bias, so tests look in both places.
 */
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

// A layer `op` named "L" reading `act` and `weight`, with the given extra keys.
GraphBuilder layer_graph(const char* op, const char* act_key, const char* weight_key,
                         Record extra, NdArray act_scale = f32({0.5}),
                         NdArray weight_scale = f32({0.25})) {
  GraphBuilder b;
  // With the default scales an int8 or uint8 layer gets a bias scale of 0.5 x 0.25 = 0.125, which
  // the tests below expect. The channel count does not come from here but from the last entry of
  // the layer's own output_shape, which callers pass in extra.
  b.node("in", {{"op", "external"}, {"quant_scale", act_scale}, {"output_shape", IntList{1, 8}}});
  b.constant("w", i8({1, 2, 3, 4}), {{"quant_scale", weight_scale}});
  Record rec{{"op", op}, {act_key, "in"}, {weight_key, "w"}};
  rec.update(extra);
  b.node("L", rec);
  return b;
}

TEST(ZeroBias, FloatConvGetsAFloatZeroBias) {
  // Two ways of having no bias: the key is absent (the none value is never stored), or it holds
  // the number 0.0 instead of a node name. Both must end with the key naming the new constant.
  for (const Value& bias : {Value(), Value(0.0)}) {
    SCOPED_TRACE(bias.repr());
    Record extra{{"output_shape", IntList{1, 112, 112, 32}}, {"datatype", dtypes::float32}};
    if (!bias.is_none()) extra.set("bias", bias);
    auto d = make_driver(layer_graph("conv", "input", "filter", extra));
    d->conv_add_zero_bias();
    const Graph& g = d->kx_nx_graph;
    EXPECT_EQ(g.node("L").at("bias"), Value("L_zero_bias"));
    const Record& z = g.node("L_zero_bias");
    EXPECT_EQ(z.at("op"), Value("constant"));
    EXPECT_EQ(z.at("shape"), Value(IntList{32}));
    EXPECT_EQ(z.at("output_shape"), Value(IntList{32}));
    EXPECT_EQ(z.at("datatype"), Value(dtypes::float32));
    EXPECT_FALSE(z.contains("quant_scale"));
    // The pass adds the bias edge after the operand edges exist, so it is the last one into the
    // layer.
    EXPECT_EQ(g.in_edges("L").back(), (Graph::Edge{"L_zero_bias", "L"}));
    expect_array(d->tensor_dict.at("L_zero_bias"), dtypes::float32, std::vector<double>(32, 0.0));
  }
}

TEST(ZeroBias, QuantisedLayersGetInt32BiasWithProductScale) {
  struct Case {
    const char* what;
    const char* op;
    const char* act_key;
    const char* weight_key;
    DType dtype;
    NdArray weight_scale;
    std::vector<double> scale;
  };
  // The input scale is 0.5, so each expected entry is half the filter's: channel 0 gives 0.125 x
  // 0.5 = 0.0625 and channel 31 gives 4.0 x 0.5 = 2.0. These are exact in binary, so float
  // rounding plays no part.
  std::vector<double> halved(32);
  std::vector<float> per_channel(32);
  for (int c = 0; c < 32; ++c) {
    per_channel[static_cast<std::size_t>(c)] = 0.125f * static_cast<float>(c + 1);
    halved[static_cast<std::size_t>(c)] = 0.0625 * (c + 1);
  }
  const std::vector<Case> cases = {
      {"int8 conv, per-channel filter", "conv", "input", "filter", dtypes::int8,
       f32(per_channel), halved},
      {"int8 conv, one filter scale", "conv", "input", "filter", dtypes::int8, f32({0.25}),
       {0.125}},
      {"uint8 transpose_conv", "transpose_conv", "input", "filter", dtypes::uint8, f32({0.25}),
       {0.125}},
      {"uint8 dense reads A and B", "dense", "A", "B", dtypes::uint8, f32({0.25}), {0.125}},
      {"int8 linear", "linear", "A", "B", dtypes::int8, f32({0.25}), {0.125}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = make_driver(layer_graph(c.op, c.act_key, c.weight_key,
                                     {{"output_shape", IntList{1, 32}}, {"datatype", c.dtype}},
                                     f32({0.5}), c.weight_scale));
    // The search also matches transpose_conv, which the conv pass handles together with conv;
    // dense and linear go to the matmul pass.
    const bool conv = std::string(c.op).find("conv") != std::string::npos;
    conv ? d->conv_add_zero_bias() : d->matmul_add_zero_bias();
    const Record& z = d->kx_nx_graph.node("L_zero_bias");
    // The record repeats the layer's datatype, while the zero point and the payload are int32.
    EXPECT_EQ(z.at("datatype"), Value(c.dtype));
    expect_array(z.at("quant_scale"), dtypes::float32, c.scale);
    expect_array(z.at("zero_point"), dtypes::int32, std::vector<double>(c.scale.size(), 0.0));
    EXPECT_EQ(z.at("quant_axis"), Value(0));
    // The payload holds one zero per output channel, whatever the number of scales.
    expect_array(d->tensor_dict.at("L_zero_bias"), dtypes::int32, std::vector<double>(32, 0.0));
  }
}

TEST(ZeroBias, OtherElementTypesAndMissingDatatype) {
  auto d = make_driver(layer_graph("conv", "input", "filter",
                                   {{"output_shape", IntList{1, 4, 4, 3}}, {"datatype", dtypes::int16}}));
  // The operands do carry scales here, but int16 is neither int8 nor uint8, so the bias gets no
  // scale and its zeros take the layer's own type.
  d->conv_add_zero_bias();
  EXPECT_FALSE(d->kx_nx_graph.node("L_zero_bias").contains("quant_scale"));
  expect_array(d->tensor_dict.at("L_zero_bias"), dtypes::int16, {0, 0, 0});

  auto u = make_driver(layer_graph("transpose_conv", "input", "filter",
                                   {{"output_shape", IntList{1, 8, 8, 2}}}));
  // Without a datatype on the layer the record gets none either, and the payload falls back to
  // float32.
  u->conv_add_zero_bias();
  EXPECT_FALSE(u->kx_nx_graph.node("L_zero_bias").contains("datatype"));
  expect_array(u->tensor_dict.at("L_zero_bias"), dtypes::float32, {0, 0});
}

TEST(ZeroBias, LayersWithABiasNameOrOfOtherKindsAreLeftAlone) {
  // The name matches no node, yet a name in the key counts as a bias: the pass does not look it
  // up.
  GraphBuilder b = layer_graph("conv", "input", "filter",
                               {{"output_shape", IntList{1, 2}}, {"bias", "nowhere"}});
  b.node("D", {{"op", "dense"}, {"A", "in"}, {"B", "w"}, {"output_shape", IntList{1, 2}}});
  auto d = make_driver(std::move(b));
  const std::size_t before = d->kx_nx_graph.number_of_nodes();
  d->conv_add_zero_bias();
  EXPECT_EQ(d->kx_nx_graph.number_of_nodes(), before);
  EXPECT_EQ(d->kx_nx_graph.node("L").at("bias"), Value("nowhere"));
  EXPECT_FALSE(d->kx_nx_graph.node("D").contains("bias"));
}

TEST(ZeroBias, BiasNodesFollowTheLayerOrder) {
  GraphBuilder b;
  b.node("in", {{"op", "external"}});
  // The names are deliberately out of alphabetical order, so sorting them would fail the test. No
  // filter is needed because operands are read only for int8 and uint8 layers.
  for (const char* n : {"c2", "c1", "c3"}) {
    b.node(n, {{"op", "conv"}, {"input", "in"}, {"output_shape", IntList{1, 1}}});
  }
  auto d = make_driver(std::move(b));
  d->conv_add_zero_bias();
  // Biases are collected while walking the layers and added afterwards, so they come after the
  // existing nodes instead of next to their layers.
  EXPECT_EQ(d->kx_nx_graph.nodes(),
            (Names{"in", "c2", "c1", "c3", "c2_zero_bias", "c1_zero_bias", "c3_zero_bias"}));
}

// A pad or reshape without a grid of its own moves its operand's values as they are stored:
// a layer reading it reads them on the operand's grid, and its zero bias takes that scale.
TEST(ZeroBias, AnOperandThatOnlyMovesValuesGivesItsSourcesScale) {
  for (const char* op : {"pad", "reshape"}) {
    SCOPED_TRACE(op);
    GraphBuilder b = layer_graph("conv", "input", "filter",
                                 {{"output_shape", IntList{1, 2}}, {"datatype", dtypes::int8}});
    b.node("moved", {{"op", op}, {"input", "in"}, {"datatype", dtypes::int8}, {"output_shape", IntList{1, 8}}});
    // Changing the operand name does not move the edge, so the edge is rewired by hand to keep
    // record and graph in step.
    b.graph.node("L").set("input", "moved");
    b.graph.remove_edge("in", "L");
    b.graph.add_edge("moved", "L");
    auto d = make_driver(std::move(b));
    d->conv_add_zero_bias();
    // The moved node has no scale, so the look-up goes on to its input: 0.5 x 0.25 = 0.125.
    expect_array(d->kx_nx_graph.node("L_zero_bias").at("quant_scale"), dtypes::float32, {0.125});
  }
}

TEST(ZeroBias, QuantisedLayerWithoutOperandScaleIsRefusedByName) {
  for (const auto& [operand, role] : {std::pair{"w", "filter"}, std::pair{"in", "input"}}) {
    GraphBuilder b = layer_graph("conv", "input", "filter",
                                 {{"output_shape", IntList{1, 2}}, {"datatype", dtypes::int8}});
    // One operand loses its scale per round while the other keeps its own, so the message must
    // name the right one.
    b.graph.node(operand).erase("quant_scale");
    auto d = make_driver(std::move(b));
    try {
      d->conv_add_zero_bias();
      ADD_FAILURE() << operand;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("The conv layer 'L' is int8, but its ") + role + " '" + operand +
                                           "' carries no quant_scale: the bias it needs has no scale (input scale "
                                           "times weight scale)");
    }
  }
}

// A bias on input scale x weight scale has one scale or one per output channel only when the
// input has one scale and the weight one or one per output channel.
TEST(ZeroBias, QuantisedLayerWithoutABiasGridIsRefusedByName) {
  struct Case {
    const char* what;
    NdArray act_scale, weight_scale;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"input per channel", f32({0.5, 0.25, 0.125, 0.5}), f32({0.25}),
       "The conv layer 'L' is int8, but its input 'in' holds 4 scales for 5 output channels"},
      {"weight per input channel", f32({0.5}), f32({0.25, 0.5, 0.75}),
       "The conv layer 'L' is int8, but its filter 'w' holds 3 scales for 5 output channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = make_driver(layer_graph("conv", "input", "filter",
                                     {{"output_shape", IntList{1, 2, 2, 5}}, {"datatype", dtypes::int8}},
                                     c.act_scale, c.weight_scale));
    try {
      d->conv_add_zero_bias();
      ADD_FAILURE() << "no refusal";
    } catch (const ValueError& e) {
      // Finding the text at position 0 makes this a prefix check; the explanation that follows in
      // the message is not compared.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf
