// The record vocabulary: accessors on records with and without the key, the node-with-edges
// step, and the quantisation-key copier.
#include "kestrova_qnf/core/record_vocabulary.hpp"

#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {
namespace {

using model_graph::add_node_with_operands;
using model_graph::copy_quant_keys;
using model_graph::op_is;
using model_graph::op_of;
using model_graph::output_shape_of;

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
  copy_quant_keys(quantised, plain);
  EXPECT_EQ(plain.at("quant_axis").to_int(), 1);
  Record relaid;
  copy_quant_keys(quantised, relaid, [](std::int64_t a) { return a + 2; });
  EXPECT_EQ(relaid.at("quant_axis").to_int(), 3);
  EXPECT_EQ(relaid.at("zero_point").to_int_list(), (IntList{0, 1}));
  Record none;
  copy_quant_keys(Record{{"quant_scale", 0.5}}, none);
  EXPECT_FALSE(none.contains("quant_scale"));
}

}  // namespace
}  // namespace kestrova_qnf
