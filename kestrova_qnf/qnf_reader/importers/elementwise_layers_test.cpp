// The element-wise layers: their operands and parameters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/qnf_reader/importers/importers_test_support.hpp"

namespace kestrova_qnf::qnf_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Inputs hold layer indices, and read_layer puts "a", "b" and "c" at 0, 1 and 2, so the numbers in
// each case choose the operand names expected below.
TEST(QNFElementwiseLayers, OperandsAndParameters) {
  const auto square = read_layer({.type = 22, .shape = Ints{3}, .inputs = U32{1, 1}});
  EXPECT_EQ(node_of(square), (Record{{"op", "mul"}, {"x", "b"}, {"y", "b"}, {"output_shape", IntList{3}}}));
  // Both operands name the same layer, yet predecessors() gives it once.
  EXPECT_THAT(producers(square), ElementsAre("b"));

  // The entries run backwards to show that x is entry 0 and y entry 1, whatever the index order.
  // Entry 2 is not read, so "a" gets no edge.
  const auto sub = read_layer({.type = 21, .shape = Ints{3}, .inputs = U32{2, 1, 0}});
  EXPECT_EQ(node_of(sub).at("x").as_text(), "c");
  EXPECT_THAT(producers(sub), ElementsAre("c", "b"));

  // epsilon at float32 precision, or the integer the writer stored as int16.
  const auto rsqrt = read_layer({.type = 32, .shape = Ints{3}, .inputs = U32{1},
                                 .params = std::vector<Param>{f32_param("epsilon", {0.00001f})}});
  EXPECT_EQ(node_of(rsqrt).keys(), (std::vector<std::string>{"op", "x", "epsilon", "output_shape"}));
  // The float32 nearest to 0.00001 widens to a slightly different double than the literal 0.00001,
  // so the expected value is widened in the same way.
  EXPECT_EQ(node_of(rsqrt).at("epsilon").to_double(), static_cast<double>(0.00001f));
  const auto rsqrt_int = read_layer({.type = 32, .shape = Ints{3}, .inputs = U32{1},
                                     .params = std::vector<Param>{i16_param("epsilon", {0})}});
  EXPECT_EQ(node_of(rsqrt_int).at("epsilon"), Value(0));

  const auto softmax = read_layer({.type = 44, .shape = Ints{3}, .inputs = U32{1},
                                   .params = std::vector<Param>{shape_param("axes", {})}});
  // An empty Shape still counts as a Shape: the axes key is present and holds an empty list.
  EXPECT_TRUE(node_of(softmax).at("axes").as_int_list().empty());

  // import_binary asks for operand 1 of a one-entry Inputs and fails before it reaches
  // add_layer_node.
  EXPECT_THAT(read_error({.type = 20, .shape = Ints{3}, .inputs = U32{1}}),
              HasSubstr("has no operand at position 1 (its Inputs hold 1)"));
  EXPECT_THAT(read_error({.type = 32, .shape = Ints{3}, .inputs = U32{1},
                          .params = std::vector<Param>{shape_param("epsilon", {1})}}),
              HasSubstr("IndexError: The QNF parameter 0 ('epsilon') of layer 3 ('n') holds no float32 or int16 value"));
  EXPECT_THAT(read_error({.type = 42, .shape = std::nullopt, .inputs = U32{1}}), HasSubstr("has no Shape"));
}

}  // namespace
}  // namespace kestrova_qnf::qnf_test
