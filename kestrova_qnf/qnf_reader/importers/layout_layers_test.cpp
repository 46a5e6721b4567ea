// The layout layers (pad, concat, slice, transpose, reshape): which fields and positions
// each reads, and the parameters restored in the form the writer reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/qnf_reader/importers/importers_test_support.hpp"

namespace kestrova_qnf::qnf_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a pad of layer "a" with a chosen parameter list. The Shape given here is copied to
// output_shape and nothing is derived from head and tail, so one Shape serves all the lists.
Layer pad_layer(std::vector<Param> params) {
  return {.type = 10, .shape = Ints{1, 5, 7, 3}, .inputs = U32{0}, .params = std::move(params)};
}

// import_pad finds its parameters by position and decides on the marker by their number, so the
// cases vary the length of the list and the field that holds the fill value.
TEST(QNFLayoutLayers, PadTakesHeadTailValueAndTheFusibleMarker) {
  const Param head = shape_param("head", {0, 1, 1, 0});
  const Param tail = shape_param("tail", {0, 2, 2, 0});
  const Param value = f32_param("value", {0.0f});
  const auto three = read_layer(pad_layer({head, tail, value}));
  EXPECT_EQ(node_of(three), (Record{{"op", "pad"},
                                    {"input", "a"},
                                    {"head", IntList{0, 1, 1, 0}},
                                    {"tail", IntList{0, 2, 2, 0}},
                                    {"value", 0.0},
                                    {"output_shape", IntList{1, 5, 7, 3}}}));
  EXPECT_THAT(producers(three), ElementsAre("a"));
  // Exactly four parameters mark it fusible, whatever the fourth holds; five do not.
  const auto four = read_layer(pad_layer({head, tail, value, str_param("anything", "x")}));
  EXPECT_EQ(node_of(four).at("fusible"), Value(1));
  // The fourth parameter is even named "fusible" here, but import_pad compares the count with 4
  // and does not look at names.
  const auto five = read_layer(pad_layer({head, tail, value, shape_param("fusible", {}), shape_param("x", {})}));
  EXPECT_FALSE(node_of(five).contains("fusible"));
  // An integer fill value was stored as int16 and stays an integer.
  const auto integer = read_layer(pad_layer({head, tail, i16_param("value", {-3})}));
  EXPECT_EQ(node_of(integer).at("value"), Value(-3));
  // Two parameters only: the missing one is named.
  EXPECT_THAT(read_error(pad_layer({head, tail})),
              HasSubstr("IndexError: The QNF layer 3 ('n') has no parameter at position 2 (its Params hold 2)"));
}

// Operand names are collected entry by entry, so index 1 stored twice gives "b" twice in values.
// The record has to keep that repeat, because the edges checked below no longer show it.
TEST(QNFLayoutLayers, ConcatKeepsEveryOperandInOrder) {
  const auto r = read_layer({.type = 11, .shape = Ints{9}, .inputs = U32{1, 2, 1},
                             .params = std::vector<Param>{i16_param("axis", {3})}});
  EXPECT_EQ(node_of(r).at("values").as_text_list(), (TextList{"b", "c", "b"}));
  EXPECT_EQ(node_of(r).at("axis"), Value(3));
  EXPECT_THAT(producers(r), ElementsAre("b", "c"));  // one edge per producer
}

TEST(QNFLayoutLayers, SliceRestoresItsStridesAndTransposeItsAxes) {
  // The second and third bounds are named "head" and "tail" but come back as begin and end,
  // because import_slice goes by positions 1 and 2.
  const std::vector<Param> bounds{shape_param("axes", {1, 2}), shape_param("head", {0, 1}),
                                  shape_param("tail", {2, 2})};
  std::vector<Param> with_strides = bounds;
  with_strides.push_back(shape_param("strides", {2, 1}));
  const auto strided = read_layer({.type = 12, .shape = Ints{1, 1, 1, 3}, .inputs = U32{0}, .params = with_strides});
  EXPECT_EQ(node_of(strided), (Record{{"op", "slice"},
                                      {"input", "a"},
                                      {"axes", IntList{1, 2}},
                                      {"begin", IntList{0, 1}},
                                      {"end", IntList{2, 2}},
                                      {"output_shape", IntList{1, 1, 1, 3}},
                                      {"strides", IntList{2, 1}}}));
  // With three parameters the test ParamsLength() > 3 is false, so the key is left out and
  // position 3 is not asked for, which would end the read with an error.
  const auto plain = read_layer({.type = 12, .shape = Ints{1, 1, 1, 3}, .inputs = U32{0}, .params = bounds});
  EXPECT_FALSE(node_of(plain).contains("strides"));

  // Axis i of the result is axis axes[i] of the input: {0, 3, 1, 2} turns the {1, 2, 2, 3} of "a"
  // into {1, 3, 2, 2}. The importer copies both lists and does not compute one from the other.
  const auto t = read_layer({.type = 13, .shape = Ints{1, 3, 2, 2}, .inputs = U32{0},
                             .params = std::vector<Param>{shape_param("axes", {0, 3, 1, 2})}});
  EXPECT_EQ(node_of(t).at("axes").as_int_list(), (IntList{0, 3, 1, 2}));
  EXPECT_THAT(producers(t), ElementsAre("a"));
}

// The parameter says {12, 1} and the layer {1, 12}, both fitting the 12 elements of "a", so the
// result shows which one was used. import_reshape fills both keys from the layer and does not read
// the parameter.
TEST(QNFLayoutLayers, ReshapeTargetIsTheLayerShape) {
  const auto r = read_layer({.type = 101, .shape = Ints{1, 12}, .inputs = U32{0, 1},
                             .params = std::vector<Param>{shape_param("shape", {12, 1})}});
  EXPECT_EQ(node_of(r), (Record{{"op", "reshape"}, {"input", "a"}, {"shape", IntList{1, 12}},
                                {"output_shape", IntList{1, 12}}}));
  EXPECT_THAT(producers(r), ElementsAre("a"));  // the second operand entry is not read
}

}  // namespace
}  // namespace kestrova_qnf::qnf_test
