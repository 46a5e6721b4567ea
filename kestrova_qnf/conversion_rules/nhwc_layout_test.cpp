// The shared NCHW-to-NHWC rules: the axis map, the key rules, and the table both clean-ups
// read. What the converted graphs compute is checked in the readers' layout value tests and
// in tools/cross_format_test.cpp.
#include "kestrova_qnf/conversion_rules/nhwc_layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf::nhwc_layout {
namespace {

using ::testing::HasSubstr;

// 0, 1, 2, ... in the shape [2, 3, 4, 5].
NdArray counting() {
  std::vector<float> values(120);
  std::iota(values.begin(), values.end(), 0.0f);
  return NdArray::from_vector<float>(values, Shape{2, 3, 4, 5});
}

// The map agrees with a transpose of a real array: element [n, c, h, w] of an NCHW tensor
// is element [n, h, w, c] of its NHWC form, and the entries of a shape move with their axes.
TEST(NhwcAxisMap, AgreesWithATransposeOfValues) {
  const Shape nchw{2, 3, 4, 5};
  const NdArray a = counting();
  const NdArray held = transpose(a, AxisMap::to_nhwc());
  const IntList held_shape(held.shape().begin(), held.shape().end());
  EXPECT_EQ(held_shape, AxisMap::entries(IntList(nchw.begin(), nchw.end())));
  for (std::int64_t axis = 0; axis < 4; ++axis) {
    EXPECT_EQ(held_shape[static_cast<std::size_t>(AxisMap::axis(axis, "t"))], nchw[static_cast<std::size_t>(axis)]);
    EXPECT_EQ(AxisMap::axis_or_same(axis - 4), AxisMap::axis(axis, "t")) << "counted from the end";
  }
  EXPECT_EQ(transpose(held, AxisMap::to_nchw()).to_doubles(), a.to_doubles());
}

TEST(NhwcAxisMap, AnAxisOutsideTheFourIsRefusedOrKept) {
  for (const std::int64_t axis : {-1, 4, 7}) {
    try {
      AxisMap::axis(axis, "the_node");
      ADD_FAILURE() << axis << " was renumbered";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("the_node"));
    }
  }
  EXPECT_EQ(AxisMap::axis_or_same(4), 4);
  EXPECT_EQ(AxisMap::axis_or_same(-5), -5);
}

// A transpose of what is held gives the model's transpose: checked on values for each pair
// of forms and a few permutations.
TEST(NhwcAxisMap, PermutationsOfHeldTensorsGiveTheModelsTranspose) {
  const NdArray a = counting();
  for (const IntList& perm : {IntList{0, 1, 2, 3}, IntList{0, 2, 3, 1}, IntList{3, 1, 0, 2}, IntList{0, -1, 1, -2}}) {
    IntList positive = perm;
    for (std::int64_t& p : positive) p = p < 0 ? p + 4 : p;
    const NdArray model = transpose(a, positive);
    for (const bool in_nhwc : {false, true}) {
      for (const bool out_nhwc : {false, true}) {
        const NdArray held_in = in_nhwc ? transpose(a, AxisMap::to_nhwc()) : a;
        const NdArray held_out = transpose(held_in, AxisMap::permutation(perm, in_nhwc, out_nhwc));
        const NdArray want = out_nhwc ? transpose(model, AxisMap::to_nhwc()) : model;
        EXPECT_EQ(held_out.to_doubles(), want.to_doubles()) << in_nhwc << out_nhwc;
      }
    }
  }
}

TEST(NhwcLayoutRules, EachReaderHasOneRuleAnOperation) {
  for (const Reader reader : {Reader::onnx, Reader::nnef}) {
    std::set<std::string_view> ops;
    for (const OpRule* rule : rules_of(reader)) {
      EXPECT_TRUE(ops.insert(rule->op).second) << rule->op << " twice";
      EXPECT_EQ(rule_of(reader, rule->op), rule);
      EXPECT_FALSE(rule->roles.empty()) << rule->op;
    }
  }
  EXPECT_EQ(rule_of(Reader::nnef, "matmul"), nullptr);
  EXPECT_EQ(rule_of(Reader::onnx, "transpose"), nullptr);
}

// What a converted node's keys become, by reader and operation.
TEST(NhwcLayoutRules, KeysOfAConvertedNode) {
  struct Case {
    Reader reader;
    const char* op;
    Record before;
    Record after;
  };
  const std::vector<Case> cases = {
      // Four entries follow their axes; an entry per spatial axis stays.
      {Reader::nnef, "max_pool",
       Record{{"size", IntList{1, 2, 3, 4}}, {"stride", IntList{2, 3}}, {"head", IntList{0, 1, 1, 0}}},
       Record{{"size", IntList{1, 3, 4, 2}}, {"stride", IntList{2, 3}}, {"head", IntList{0, 1, 1, 0}}}},
      {Reader::onnx, "pad", Record{{"head", IntList{0, 1, 2, 3}}, {"tail", IntList{4, 5, 6, 7}}},
       Record{{"head", IntList{0, 2, 3, 1}}, {"tail", IntList{4, 6, 7, 5}}}},
      {Reader::onnx, "slice",
       Record{{"axes", IntList{0, 1, 2, 3}}, {"begin", IntList{0, 1, 2, 3}}, {"end", IntList{1, 5, 6, 7}},
              {"strides", IntList{1, 2, 1, 1}}},
       Record{{"axes", IntList{0, 1, 2, 3}}, {"begin", IntList{0, 2, 3, 1}}, {"end", IntList{1, 6, 7, 5}},
              {"strides", IntList{1, 1, 1, 2}}}},
      // Axes are renumbered; a reduction's sorted, a softmax's in their order.
      {Reader::onnx, "mean_reduce", Record{{"axes", IntList{1, 2}}}, Record{{"axes", IntList{1, 3}}}},
      {Reader::nnef, "sum_reduce", Record{{"axes", IntList{1, -1}}}, Record{{"axes", IntList{2, 3}}}},
      {Reader::nnef, "softmax", Record{{"axes", IntList{1, 2}}}, Record{{"axes", IntList{3, 1}}}},
      {Reader::onnx, "concat", Record{{"axis", 1}, {"quant_axis", 2}}, Record{{"axis", 3}, {"quant_axis", 1}}},
      {Reader::nnef, "concat", Record{{"axis", -3}}, Record{{"axis", 3}}},
      // A slice's begin and end move with its axes.
      {Reader::nnef, "slice",
       Record{{"axes", IntList{3, 1, 2}}, {"begin", IntList{1, 2, 5}}, {"end", IntList{3, 5, 6}}},
       Record{{"axes", IntList{1, 2, 3}}, {"begin", IntList{5, 1, 2}}, {"end", IntList{6, 3, 5}}}},
      // A key the node does not hold is passed over; keys of no rule stay.
      {Reader::onnx, "relu", Record{{"x", "a"}}, Record{{"x", "a"}}},
      {Reader::nnef, "avg_pool", Record{{"border", "ignore"}}, Record{{"border", "ignore"}}},
  };
  for (const Case& c : cases) {
    const OpRule* rule = rule_of(c.reader, c.op);
    ASSERT_NE(rule, nullptr) << c.op;
    Record node = c.before;
    convert_keys(*rule, node, "n", c.reader == Reader::onnx ? AxisCheck::strict : AxisCheck::lenient);
    EXPECT_EQ(node, c.after) << c.op;
  }
}

TEST(NhwcLayoutRules, AStrictRenumberingNamesTheNode) {
  Record node{{"axes", IntList{1, 5}}};
  try {
    convert_keys(*rule_of(Reader::onnx, "mean_reduce"), node, "reduce_1", AxisCheck::strict);
    ADD_FAILURE() << "axis 5 was renumbered";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("reduce_1"));
  }
}

}  // namespace
}  // namespace kestrova_qnf::nhwc_layout
