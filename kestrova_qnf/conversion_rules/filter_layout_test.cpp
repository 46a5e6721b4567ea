// The shared conv filter layout rule: values, output shapes and quantisation axes follow the
// permutation; a filter and a constant are laid out once; the walk over conv layers.
#include "kestrova_qnf/conversion_rules/filter_layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "testsupport/error_text.hpp"

namespace kestrova_qnf {
namespace {

using ::testing::ElementsAre;

// Elements 0, 1, 2, ... in row-major order.
NdArray counting(const Shape& shape) {
  std::int64_t n = 1;
  for (const auto d : shape) n *= d;
  std::vector<float> values(static_cast<std::size_t>(n));
  // Every element differs, so comparing values also catches a wrong permutation that leaves the
  // shape alike, such as one that swaps the two axes of length 3 in {4, 2, 3, 3}.
  std::iota(values.begin(), values.end(), 0.0f);
  return NdArray::from_vector(values, shape);
}

// A node whose output_shape agrees with its array. lay_out_filter takes the dimensions from the
// array when there is one and overwrites output_shape with the permuted sizes.
Record constant(const Shape& shape) {
  return Record{{"op", "constant"},
                {"np_tensor", counting(shape)},
                {"output_shape", IntList(shape.begin(), shape.end())}};
}

TEST(ConvFilterLayoutTest, TheConstantTakesThePermutationByValue) {
  // Four different sizes give each permutation its own result shape: {1, 2, 3, 0} turns this one
  // into {3, 4, 5, 2}.
  const Shape shape{2, 3, 4, 5};
  for (const IntList& perm : {IntList{1, 2, 3, 0}, IntList{2, 3, 1, 0}, IntList{2, 3, 0, 1}}) {
    Graph g;
    g.add_node("w", constant(shape));
    ConvFilterLayout layout;
    EXPECT_EQ(layout.lay_out_filter(g, "w", "w", perm), perm);
    const NdArray& laid_out = g.node("w").at("np_tensor").as_array();
    const NdArray expected = transpose(counting(shape), perm);
    EXPECT_TRUE(laid_out.is_deferred()) << "laid out as it is written";
    EXPECT_TRUE(array_equal(laid_out, expected));
    EXPECT_EQ(g.node("w").at("output_shape"),
              Value(IntList(expected.shape().begin(), expected.shape().end())));
    // The keys keep their places.
    std::vector<std::string> keys;
    for (const auto& [key, value] : g.node("w")) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("op", "np_tensor", "output_shape"));
  }
}

TEST(ConvFilterLayoutTest, AConstantIsLaidOutOnceAndTheFirstPermutationStands) {
  Graph g;
  g.add_node("v", constant({4, 2, 3, 3}));
  // The dequant nodes hold neither an array nor an output_shape: the array on "v" is transposed,
  // while d1 and d2 each receive the shape of "v" and have their own quant_axis moved.
  g.add_node("d1", Record{{"op", "dequant"}, {"x", "v"}, {"quant_axis", 0}});
  g.add_node("d2", Record{{"op", "dequant"}, {"x", "v"}, {"quant_axis", 1}});
  ConvFilterLayout layout;
  EXPECT_EQ(layout.permutation_of("v"), nullptr);
  EXPECT_EQ(layout.lay_out_filter(g, "d1", "v", {2, 3, 1, 0}), (IntList{2, 3, 1, 0}));
  // A second filter node of the same constant asks for another layout: it gets the first.
  EXPECT_EQ(layout.lay_out_filter(g, "d2", "v", {2, 3, 0, 1}), (IntList{2, 3, 1, 0}));
  // Here the filter is the constant itself, and the permutation already recorded for it is
  // returned without touching the array. A second transposition would make the value comparison
  // below fail.
  EXPECT_EQ(layout.lay_out_filter(g, "v", "v", {2, 3, 0, 1}), (IntList{2, 3, 1, 0}));
  ASSERT_NE(layout.permutation_of("v"), nullptr);
  EXPECT_EQ(*layout.permutation_of("v"), (IntList{2, 3, 1, 0}));
  EXPECT_TRUE(array_equal(g.node("v").at("np_tensor").as_array(),
                          transpose(counting({4, 2, 3, 3}), {2, 3, 1, 0})));
  for (const char* d : {"d1", "d2"}) {
    EXPECT_EQ(g.node(d).at("output_shape"), Value(IntList{3, 3, 2, 4})) << d;
  }
  // Axis 0 stands at position 3 of {2, 3, 1, 0}, and axis 1 of d2 at position 2. Under the
  // permutation d2 asked for, {2, 3, 0, 1}, axis 1 would have gone to 3, so this also shows that
  // the axis follows the permutation in force.
  EXPECT_EQ(g.node("d1").at("quant_axis"), Value(3));
  EXPECT_EQ(g.node("d2").at("quant_axis"), Value(2));
  // Clearing forgets what was laid out but does not turn the array back, so laying out "v" again
  // after this would transpose the already transposed values.
  layout.clear();
  EXPECT_EQ(layout.permutation_of("v"), nullptr);
}

TEST(ConvFilterLayoutTest, TheQuantisationAxisFollowsItsAxis) {
  struct Case {
    IntList perm;
    std::int64_t before, after;
  };
  // The new axis is the position of the old one in perm, not the entry perm holds at the old axis:
  // for {1, 2, 3, 0} and axis 0 that is 3, whereas perm[0] is 1.
  for (const Case& c : {Case{{1, 2, 3, 0}, 0, 3}, Case{{1, 2, 3, 0}, 3, 2}, Case{{2, 3, 1, 0}, 0, 3},
                        Case{{2, 3, 1, 0}, 1, 2}, Case{{2, 3, 0, 1}, 0, 2}, Case{{2, 3, 0, 1}, 2, 0}}) {
    Graph g;
    Record w = constant({4, 1, 3, 3});
    w.set("quant_axis", c.before);
    g.add_node("w", w);
    ConvFilterLayout layout;
    layout.lay_out_filter(g, "w", "w", c.perm);
    EXPECT_EQ(g.node("w").at("quant_axis"), Value(c.after)) << c.before;
  }
  // Without a quant_axis on the filter, laying it out must not add one.
  Graph g;
  g.add_node("w", constant({4, 1, 3, 3}));
  ConvFilterLayout().lay_out_filter(g, "w", "w", {1, 2, 3, 0});
  EXPECT_FALSE(g.node("w").contains("quant_axis"));
}

TEST(ConvFilterLayoutTest, BadFiltersAreValueErrorsNamingThem) {
  {
    Graph g;
    g.add_node("w", constant({4, 3, 3}));
    // The number of dimensions is compared with the permutation's length before the record is
    // changed.
    EXPECT_EQ(testsupport::error_text<ValueError>(
                  [&] { ConvFilterLayout().lay_out_filter(g, "w", "w", {2, 3, 1, 0}); }),
              "The convolution filter w has 3 dimensions; a filter has four");
  }
  {
    Graph g;
    Record w = constant({4, 1, 3, 3});
    // The axes run from 0 to 3, so 4 is the first value past them. The array has four dimensions
    // and passes the earlier check, which leaves axis_position to raise this error.
    w.set("quant_axis", 4);
    g.add_node("w", w);
    EXPECT_EQ(testsupport::error_text<ValueError>(
                  [&] { ConvFilterLayout().lay_out_filter(g, "w", "w", {1, 2, 3, 0}); }),
              "Node w: axis 4 is not an axis of a 4-dimensional tensor");
  }
}

TEST(ConvFilterLayoutTest, TheWalkVisitsEachConvLayerWhoseFilterIsNotLaidOut) {
  Graph g;
  g.add_node("w", constant({2, 1, 1, 3}));
  g.add_node("u", Record{{"op", "external"}});
  g.add_node("c1", Record{{"op", "conv"}, {"filter", "w"}});
  // Holds a "filter" key too, but the walk picks layers by op, so it is not visited.
  g.add_node("p", Record{{"op", "max_pool"}, {"filter", "w"}});
  g.add_node("c2", Record{{"op", "transpose_conv"}, {"filter", "w"}});
  g.add_node("c3", Record{{"op", "conv"}, {"filter", "u"}});
  g.add_node("c4", Record{{"op", "conv"}, {"filter", "u"}});
  ConvFilterLayout layout;
  std::vector<std::string> visited;
  // The visit changes the layout during the walk, and the walk asks laid_out just before each
  // visit: once c1 has laid out "w", c2 is passed over. The address check shows that the visitor
  // gets the graph's own record, not a copy.
  layout.for_each_conv_layer(g, [&](const std::string& layer, Record& node, const std::string& filter) {
    EXPECT_EQ(&node, &g.node(layer));
    visited.push_back(layer + ":" + filter);
    // Only the constant is laid out; the layers of "u" are each visited.
    if (filter == "w") layout.lay_out_filter(g, filter, filter, {1, 2, 3, 0});
  });
  EXPECT_THAT(visited, ElementsAre("c1:w", "c3:u", "c4:u"));
}

}  // namespace
}  // namespace kestrova_qnf
