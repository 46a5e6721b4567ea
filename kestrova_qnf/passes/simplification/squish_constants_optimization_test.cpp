// squish_constants_optimization: constants read only by element-wise layers become
// one-dimensional.

#include <fmt/format.h>

#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

class SquishConstants : public SimplifyTest {};

// The scalar has no dimension other than 1 and one element, so it becomes [1]. A constant without
// consumers is squished too, because a check over an empty list of readers holds. [64] and [1]
// already have one dimension, [2, 32] has two that are not 1, and a single relu among the readers
// is enough to block the change.
TEST_F(SquishConstants, ConstantsReadOnlyByElementwiseOpsBecomeOneDimensional) {
  struct Case {
    Shape shape;
    std::vector<const char*> consumers;
    std::optional<IntList> squished;  // nullopt: unchanged
  };
  const Case cases[] = {
      {{1, 1, 1, 64}, {"add", "mul"}, IntList{64}},
      {{1, 1}, {"sub"}, IntList{1}},
      {{}, {"div"}, IntList{1}},
      {{1, 1, 1, 64}, {}, IntList{64}},
      {{64}, {"add"}, std::nullopt},
      {{1}, {"add"}, std::nullopt},
      {{2, 32}, {"add"}, std::nullopt},
      {{1, 1, 1, 64}, {"add", "relu"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    reset();
    std::vector<float> values(static_cast<std::size_t>(checked_numel(c.shape)));
    // Distinct rising values make a lost or reordered element show up in the final comparison.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    constant("c", f32(values, c.shape));
    external("t", IntList(c.shape));
    int i = 0;
    for (const char* op : c.consumers) {
      node(fmt::format("n{}", i++), {{"op", op}, {"x", "t"}, {"y", "c"}, {"output_shape", IntList(c.shape)}});
    }
    run(&K::squish_constants_optimization);
    const IntList expected = c.squished ? *c.squished : IntList(c.shape);
    EXPECT_EQ(shape("c"), expected);
    // The pass writes the record's shape and the stored array separately, so both are checked.
    EXPECT_EQ(tensor("c").shape(), Shape(expected));
    EXPECT_EQ(tensor("c").to_doubles(), std::vector<double>(values.begin(), values.end()));
  }
}

// The filter is on the pass's skip list, although an add reads it as well. The bias is not on that
// list; it stays because its reader, the conv, is not element-wise.
TEST_F(SquishConstants, ConvFiltersAndBiasesStay) {
  external("t", {1, 4, 4, 8});
  constant("f", f32(std::vector<float>(8), Shape{1, 1, 1, 8}));
  constant("b", f32(std::vector<float>(8), Shape{1, 1, 1, 8}));
  node("conv", {{"op", "conv"}, {"input", "t"}, {"filter", "f"}, {"bias", "b"}, {"output_shape", IntList{1, 4, 4, 8}}});
  node("add", {{"op", "add"}, {"x", "conv"}, {"y", "f"}, {"output_shape", IntList{1, 4, 4, 8}}});
  run(&K::squish_constants_optimization);
  EXPECT_EQ(shape("f"), (IntList{1, 1, 1, 8}));
  EXPECT_EQ(shape("b"), (IntList{1, 1, 1, 8}));
}

// Both constants shrink from [1, 1, 1, 3] to [3]. `c` has three scales, one per element, so its
// axis moves from 3 to 0; `d` has one scale for the whole array, which is not per-channel, and its
// axis is left as it was.
TEST_F(SquishConstants, PerChannelAxisFollowsTheValues) {
  constant("c", NdArray::from_ints(dtypes::int8, {1, 2, 3}, Shape{1, 1, 1, 3}), {},
           {{"quant_scale", f32({0.1f, 0.2f, 0.3f})}, {"quant_axis", 3}});
  constant("d", NdArray::from_ints(dtypes::int8, {1, 2, 3}, Shape{1, 1, 1, 3}), {},
           {{"quant_scale", f32({0.1f})}, {"quant_axis", 3}});
  run(&K::squish_constants_optimization);
  EXPECT_EQ(at("c").at("quant_axis").as_int(), 0);
  EXPECT_EQ(at("d").at("quant_axis").as_int(), 3);
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
