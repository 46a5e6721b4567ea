// force_activations_to_uint8, clean_zero_point and update_alt_inputs.

#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

// Real values are scale * (q - zero point), so moving the stored values and the zero point up by
// 128 together changes nothing they stand for. That is why the scale and axis must come out
// untouched while the zero point moves.
TEST(ForceActivationsToUint8, Int8LayersWithAnActivationMoveTo128) {
  struct Case {
    const char* activation;
    std::vector<std::int64_t> zero;
    std::vector<double> moved;
  };
  // The relu case takes the lowest int8 zero point to the lowest uint8 one: -128 + 128 = 0. The
  // linear case shows that the text "linear" counts as an activation too, and that a zero point of
  // several entries moves entry by entry up to the top of the range: 127 + 128 = 255.
  for (const Case& c : std::vector<Case>{{"relu", {-128}, {0}},
                                         {"linear", {0, -3, 127}, {128, 125, 255}}}) {
    SCOPED_TRACE(c.activation);
    GraphBuilder b;
    b.node("conv", {{"op", "conv"}, {"activation", c.activation}, {"datatype", dtypes::int8},
                    {"quant_scale", f32({0.5f})}, {"zero_point", NdArray::from_ints(dtypes::int64, c.zero)},
                    {"quant_axis", 0}});
    auto d = make_driver(std::move(b));
    d->force_activations_to_uint8();
    const Record& n = d->kx_nx_graph.node("conv");
    EXPECT_EQ(n.at("datatype"), Value(dtypes::uint8));
    // The conv was built without `data_format`, so the pass itself has to write this key.
    EXPECT_EQ(n.at("data_format"), Value("UINT8"));
    // The int64 zero point comes back in the target type, uint8; making it int32 is left to
    // clean_zero_point.
    expect_array(n.at("zero_point"), dtypes::uint8, c.moved);
    expect_array(n.at("quant_scale"), dtypes::float32, {0.5});
    EXPECT_EQ(n.at("quant_axis"), Value(0));
  }
}

// An int8 node without an `activation` key, and convs that are uint8, float32 or without a
// datatype, must all be left alone.
TEST(ForceActivationsToUint8, OtherNodesStay) {
  const NdArray z = NdArray::from_ints(dtypes::int64, {0});
  GraphBuilder b;
  b.node("add", {{"op", "add"}, {"datatype", dtypes::int8}, {"zero_point", z}});
  b.node("u", {{"op", "conv"}, {"activation", "relu"}, {"datatype", dtypes::uint8}, {"zero_point", z}});
  b.node("f", {{"op", "conv"}, {"activation", "relu"}, {"datatype", dtypes::float32}});
  b.node("n", {{"op", "conv"}, {"activation", "relu"}});
  auto d = make_driver(std::move(b));
  // A copy by value, taken before the call because the pass edits the driver's graph in place.
  const Graph before = d->kx_nx_graph;
  d->force_activations_to_uint8();
  expect_same_graph(d->kx_nx_graph, before);

  // An int8 conv that qualifies but has no `zero_point` raises KeyError instead of being skipped.
  GraphBuilder missing;
  missing.node("conv", {{"op", "conv"}, {"activation", "relu"}, {"datatype", dtypes::int8}});
  auto e = make_driver(std::move(missing));
  EXPECT_THROW(e->force_activations_to_uint8(), KeyError);
}

// Values survive the change of type, and a scalar gains a dimension: 7 of shape {} becomes {7} of
// shape {1}.
TEST(CleanZeroPoint, EveryZeroPointBecomesAnInt32Vector) {
  const std::vector<std::pair<NdArray, std::vector<double>>> cases = {
      {NdArray::from_ints(dtypes::int64, {3, -4}), {3, -4}},
      {NdArray::from_ints(dtypes::uint8, {255}), {255}},
      {NdArray::from_ints(dtypes::int8, {-128}), {-128}},
      {NdArray::from_ints(dtypes::int16, {0, 0, 0}), {0, 0, 0}},
      {NdArray::scalar(dtypes::int64, 7), {7}},
  };
  GraphBuilder b;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    b.node("n" + std::to_string(i), {{"op", "quant"}, {"zero_point", cases[i].first}});
  }
  b.node("plain", {{"op", "relu"}});
  auto d = make_driver(std::move(b));
  d->clean_zero_point();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    expect_array(d->kx_nx_graph.node("n" + std::to_string(i)).at("zero_point"), dtypes::int32,
                 cases[i].second, Shape{static_cast<std::int64_t>(cases[i].second.size())});
  }
  // A node without a zero point is not given one.
  EXPECT_FALSE(d->kx_nx_graph.node("plain").contains("zero_point"));
}

TEST(UpdateAltInputs, NamesFollowTheChainOfFolds) {
  GraphBuilder b;
  b.node("a", {{"op", "conv"}, {"alt_input", "r"}});
  b.node("b", {{"op", "avg_pool"}, {"alt_input", "kept"}});
  b.node("c", {{"op", "conv"}});
  b.node("d", {{"op", "conv"}, {"alt_input", "x"}});
  auto d = make_driver(std::move(b));
  d->update_alt_inputs();  // empty map: nothing changes
  EXPECT_EQ(d->kx_nx_graph.node("a").at("alt_input"), Value("r"));

  // From "r" the walk goes to "c1", then to "c2", which has no entry and so is the result. "kept"
  // has no entry at all and stays. "x" leads to "y", whose entry points back to "x", so "y" is
  // expected.
  d->relabeled_names = {{"r", "c1"}, {"c1", "c2"}, {"x", "y"}, {"y", "x"}};
  d->update_alt_inputs();
  const Graph& g = d->kx_nx_graph;
  EXPECT_EQ(g.node("a").at("alt_input"), Value("c2"));
  EXPECT_EQ(g.node("b").at("alt_input"), Value("kept"));
  EXPECT_FALSE(g.node("c").contains("alt_input"));
  // A chain that comes back on itself ends instead of looping.
  EXPECT_EQ(g.node("d").at("alt_input"), Value("y"));
}

}  // namespace
}  // namespace kestrova_qnf
