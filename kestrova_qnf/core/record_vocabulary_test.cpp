// The record vocabulary: accessors on records with and without the key, the node-with-edges
// step, and the quantisation-key copier.
#include "kestrova_qnf/core/record_vocabulary.hpp"

#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {
namespace {

using model_graph::add_node_with_operands;
using model_graph::copy_quant_keys;
using model_graph::QuantKeyCopy;
using model_graph::QuantKeyRule;
using model_graph::op_is;
using model_graph::op_of;
using model_graph::output_shape_of;

// The two accessors part ways on a record without an op: op_is answers false, so callers can test
// any node, while op_of throws a KeyError, as output_shape_of does for a missing shape.
TEST(RecordVocabulary, AccessorsOnPresentAndMissingKeys) {
  const Record conv{{"op", "conv"}, {"output_shape", IntList{1, 4, 4, 8}}};
  const Record bare{{"datatype", "float32"}};
  EXPECT_EQ(op_of(conv), "conv");
  EXPECT_TRUE(op_is(conv, "conv"));
  EXPECT_FALSE(op_is(conv, "add"));
  EXPECT_FALSE(op_is(bare, "conv"));
  EXPECT_EQ(output_shape_of(conv), (IntList{1, 4, 4, 8}));
  EXPECT_THROW(op_of(bare), KeyError);
  EXPECT_THROW(output_shape_of(bare), KeyError);
}

// The nodes are created as a, b but passed as b, a, so the expected predecessors can only come
// from the operand order, not from the order in which the nodes were added.
TEST(RecordVocabulary, AddsTheNodeThenOneEdgePerOperandInOrder) {
  Graph g;
  g.add_node("a");
  g.add_node("b");
  Record& r = add_node_with_operands(g, "sum", Record{{"op", "add"}}, {"b", "a"});
  EXPECT_EQ(op_of(r), "add");
  EXPECT_EQ(g.predecessors("sum"), (std::vector<std::string>{"b", "a"}));
}

TEST(RecordVocabulary, CopiesQuantisationKeysOnlyWhenComplete) {
  const Record quantised{{"quant_scale", DoubleList{0.5, 0.25}}, {"zero_point", IntList{0, 1}},
                         {"quant_axis", std::int64_t{1}}};
  Record plain;
  // The short overload applies the complete-grid rule without the datatype; this source has both
  // scale and zero point, so its axis travels too.
  copy_quant_keys(quantised, plain);
  EXPECT_EQ(plain.at("quant_axis").to_int(), 1);
  Record relaid;
  // The callback sees the source axis 1 and returns 3, which is what the target must store; scale
  // and zero point are not touched by it.
  copy_quant_keys(quantised, relaid, [](std::int64_t a) { return a + 2; });
  EXPECT_EQ(relaid.at("quant_axis").to_int(), 3);
  EXPECT_EQ(relaid.at("zero_point").to_int_list(), (IntList{0, 1}));
  Record none;
  // A scale without a zero point is no grid, so under the default rule not even the scale arrives.
  copy_quant_keys(Record{{"quant_scale", 0.5}}, none);
  EXPECT_FALSE(none.contains("quant_scale"));
}

// Each rule on a full grid, a float record, and partial ones: the keys that arrive on an
// empty record, or the key the error names.
TEST(RecordVocabulary, QuantisationKeyRulesOnFullPartialAndMissingKeys) {
  // The scale and zero point are arrays that the records below take by Value; the datatype and
  // axis vary from record to record to make the partial cases.
  const Value scale = NdArray::from_doubles(dtypes::float32, {0.5});
  const Value zero = NdArray::from_ints(dtypes::int8, {3});
  const Record full{{"quant_scale", scale}, {"zero_point", zero}, {"quant_axis", 0},
                    {"datatype", dtypes::int8}};
  const Record no_axis{{"quant_scale", scale}, {"zero_point", zero}, {"datatype", dtypes::int8}};
  const Record untyped{{"quant_scale", scale}, {"zero_point", zero}, {"quant_axis", 0}};
  const Record float_tensor{{"datatype", dtypes::float32}};
  const Record scale_only{{"quant_scale", scale}, {"datatype", dtypes::int8}};
  const Record zero_and_axis{{"zero_point", zero}, {"quant_axis", 0}};
  using Keys = std::vector<std::string>;
  // Each case refers to its source record instead of copying it, so the records above must outlive
  // the table.
  struct Case {
    const char* what;
    const Record& from;
    QuantKeyRule rule;
    bool with_datatype;
    Keys arrives;           // when nothing is thrown
    const char* missing;    // the key the error names, or nullptr
  };
  // The refusals follow the order in which the copier looks for keys: scale, zero point, datatype.
  // The float record lacks both scale and zero point and the error names the scale; the scale-only
  // record gets one step further and names the zero point. The untyped record passes or fails
  // under the same rule depending only on whether the datatype was asked for.
  const Case cases[] = {
      {"full, each present", full, QuantKeyRule::kEachPresent, true,
       {"quant_scale", "zero_point", "quant_axis", "datatype"}, nullptr},
      {"full, grid", full, QuantKeyRule::kCompleteGrid, false,
       {"quant_scale", "zero_point", "quant_axis"}, nullptr},
      {"full, required", full, QuantKeyRule::kRequired, true,
       {"quant_scale", "zero_point", "quant_axis", "datatype"}, nullptr},
      {"no axis, required", no_axis, QuantKeyRule::kRequired, false,
       {"quant_scale", "zero_point"}, nullptr},
      {"untyped, required without datatype", untyped, QuantKeyRule::kRequired, false,
       {"quant_scale", "zero_point", "quant_axis"}, nullptr},
      {"untyped, required with datatype", untyped, QuantKeyRule::kRequired, true, {},
       "datatype"},
      {"float, each present", float_tensor, QuantKeyRule::kEachPresent, true, {"datatype"},
       nullptr},
      {"float, grid", float_tensor, QuantKeyRule::kCompleteGrid, true, {}, nullptr},
      {"float, required", float_tensor, QuantKeyRule::kRequired, true, {}, "quant_scale"},
      {"scale only, each present", scale_only, QuantKeyRule::kEachPresent, false,
       {"quant_scale"}, nullptr},
      {"scale only, grid", scale_only, QuantKeyRule::kCompleteGrid, true, {}, nullptr},
      {"scale only, required", scale_only, QuantKeyRule::kRequired, true, {}, "zero_point"},
      {"zero and axis, each present", zero_and_axis, QuantKeyRule::kEachPresent, false,
       {"zero_point", "quant_axis"}, nullptr},
      {"zero and axis, grid", zero_and_axis, QuantKeyRule::kCompleteGrid, false, {}, nullptr},
      {"zero and axis, required", zero_and_axis, QuantKeyRule::kRequired, false, {},
       "quant_scale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The target starts empty in every case, so its keys afterwards are exactly the ones that were
    // copied.
    Record to;
    // The node name is there to be looked for in the error text.
    const QuantKeyCopy how{.rule = c.rule, .with_datatype = c.with_datatype, .node = "q7"};
    if (c.missing != nullptr) {
      try {
        copy_quant_keys(c.from, to, how);
        // Reached only when the copy did not throw; it records a failure and lets the remaining
        // checks and cases run.
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("q7"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.missing), std::string::npos) << e.what();
      }
      EXPECT_TRUE(to.empty());  // nothing copied before the refusal
      continue;
    }
    copy_quant_keys(c.from, to, how);
    // This compares order as well as presence: the copier writes scale, zero point, axis and
    // datatype in that order, and new keys are appended, so the lists in the table are written the
    // same way.
    EXPECT_EQ(to.keys(), c.arrives);
    for (const auto& key : to.keys()) EXPECT_EQ(to.at(key), c.from.at(key)) << key;
  }
}

// Keys already on the target are replaced in place; own_arrays gives the target arrays that
// no other record shares, otherwise the arrays are shared.
TEST(RecordVocabulary, QuantisationKeysReplaceInPlaceSharedOrOwnArrays) {
  const Record from{{"quant_scale", NdArray::from_doubles(dtypes::float32, {0.25, 0.5})},
                    {"zero_point", NdArray::from_ints(dtypes::uint8, {128, 127})},
                    {"quant_axis", 3}};
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own);
    // The target has an axis but no scale or zero point. The axis changes from 1 to 3 in its old
    // second place, while the two missing keys are appended after the datatype.
    Record to{{"op", "reshape"}, {"quant_axis", 1}, {"datatype", dtypes::uint8}};
    copy_quant_keys(from, to, {.rule = QuantKeyRule::kRequired, .own_arrays = own});
    EXPECT_EQ(to.keys(), (std::vector<std::string>{"op", "quant_axis", "datatype", "quant_scale",
                                                   "zero_point"}));
    EXPECT_EQ(to.at("quant_axis").to_int(), 3);
    for (const char* key : {"quant_scale", "zero_point"}) {
      EXPECT_EQ(to.at(key), from.at(key)) << key;
      // Equal contents are expected either way, so only the addresses of the held arrays tell
      // sharing from copying: the same address without own_arrays, a different one with it.
      EXPECT_EQ(&to.at(key).as_array() == &from.at(key).as_array(), !own) << key;
    }
  }
}

// A grid without an axis replaces a per-channel grid whole: no axis of the old grid stays
// beside the new scale. Each-present copies leave what `from` does not have.
TEST(RecordVocabulary, CopiedGridTakesNoStaleAxis) {
  const Record per_tensor{{"quant_scale", 0.5}, {"zero_point", 0}};
  for (const QuantKeyRule rule : {QuantKeyRule::kCompleteGrid, QuantKeyRule::kRequired}) {
    // The old grid has two channels along axis 3 and the new one a single scale, so a leftover
    // axis would describe entries that no longer exist.
    Record to{{"quant_scale", DoubleList{0.1, 0.2}}, {"zero_point", IntList{0, 0}},
              {"quant_axis", 3}};
    copy_quant_keys(per_tensor, to, {.rule = rule});
    // Comparing whole records catches a leftover axis as well as wrong values.
    EXPECT_EQ(to, per_tensor);
  }
  // Under the each-present rule a missing source axis says nothing about the target, so axis 3
  // stays although a scale and zero point arrive.
  Record kept{{"quant_axis", 3}};
  copy_quant_keys(per_tensor, kept, {.rule = QuantKeyRule::kEachPresent});
  EXPECT_EQ(kept.at("quant_axis").to_int(), 3);
}

}  // namespace
}  // namespace kestrova_qnf
