// The layer handlers on buffers built field by field: what each node holds, which fields
// and positions each reads, and the parameters restored in the form the writer reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/qnf_reader/qnf_test_support.hpp"

namespace kestrova_qnf::qnf_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using U32 = std::vector<std::uint32_t>;

// Three external layers "a", "b", "c" (indices 0 to 2), then `layer` (index 3) under test.
std::unique_ptr<QNFImporter> read_layer(Layer layer) {
  // The helpers below look the node up as "n", so a layer that brings its own name cannot be read
  // through them.
  layer.name = layer.name.value_or("n");
  // The tested layer goes last so that its Inputs can point back at indices 0 to 2. "a" has a
  // four-entry shape and "b" and "c" have one dimension, which lets one fixture serve image layers
  // and vector layers alike.
  return walked({.layers = std::vector<Layer>{{.type = 1, .name = "a", .shape = Ints{1, 2, 2, 3}},
                                              {.type = 1, .name = "b", .shape = Ints{3}},
                                              {.type = 1, .name = "c", .shape = Ints{3}},
                                              layer}});
}
// The reference points into the importer's graph, so the importer must outlive it. The tests keep
// the importer in a local variable for that reason.
const Record& node_of(const std::unique_ptr<QNFImporter>& r) { return r->nx_graph.node("n"); }
// The result lists a producer once even when the layer reads it several times, so it can be
// shorter than the layer's Inputs.
std::vector<std::string> producers(const std::unique_ptr<QNFImporter>& r) {
  return r->nx_graph.predecessors("n");
}
// Puts the error's kind in front of its message, so a test can match the class and the text in one
// string. An exception that is not an Error passes through and fails the test by itself, and a
// read that succeeds returns "no error", which then shows in the failed match.
std::string read_error(Layer layer) {
  try {
    read_layer(std::move(layer));
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "no error";
}

// ---- sources ----

TEST(QNFSourceLayers, ExternalKeepsItsShapeAndIgnoresItsParameters) {
  // The parameter named "shape" holds {9, 9}, which must not appear anywhere: both shape keys come
  // from the layer's own Shape.
  const auto r = read_layer({.type = 1, .shape = Ints{1, 224, 224, 3},
                             .params = std::vector<Param>{shape_param("shape", {9, 9})}});
  EXPECT_EQ(node_of(r), (Record{{"op", "external"},
                                {"shape", IntList{1, 224, 224, 3}},
                                {"output_shape", IntList{1, 224, 224, 3}}}));
  EXPECT_TRUE(producers(r).empty());
}

TEST(QNFSourceLayers, ConstantsKeepTheElementTypeAndShapeOfTheirData) {
  struct Case {
    const char* name;
    Param data;
    DType dtype;
    std::vector<double> values;
  };
  const Ints shape{2, 3};
  // The values sit where a wrong element type would change them: 255 does not fit int8, -128 does
  // not fit uint8, 300 needs more than 8 bits and 70000 more than 16. The fractions 0.5 and -2.25
  // are exact in binary, so the float32 values can be compared as doubles without a tolerance.
  const std::vector<Case> cases = {
      {"uint8", {.name = "data", .shape = shape, .raw = std::vector<std::uint8_t>{0, 1, 2, 3, 4, 255}},
       dtypes::uint8, {0, 1, 2, 3, 4, 255}},
      {"int8", {.name = "data", .shape = shape, .i8 = std::vector<std::int8_t>{-128, -1, 0, 1, 2, 127}},
       dtypes::int8, {-128, -1, 0, 1, 2, 127}},
      {"int16", {.name = "data", .shape = shape, .i16 = std::vector<std::int16_t>{-300, 0, 1, 2, 3, 300}},
       dtypes::int16, {-300, 0, 1, 2, 3, 300}},
      {"int32", {.name = "data", .shape = shape, .i32 = Ints{-70000, 0, 1, 2, 3, 70000}},
       dtypes::int32, {-70000, 0, 1, 2, 3, 70000}},
      {"float32", {.name = "data", .shape = shape, .f32 = std::vector<float>{0.5f, 1, 2, 3, 4, -2.25f}},
       dtypes::float32, {0.5, 1, 2, 3, 4, -2.25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_layer({.type = 2, .shape = shape, .params = std::vector<Param>{c.data}});
    const Record& n = node_of(r);
    // The key list is compared in order, so a handler that sets the same keys in another sequence
    // fails here.
    EXPECT_EQ(n.keys(), (std::vector<std::string>{"op", "shape", "np_tensor", "output_shape", "dtype"}));
    const NdArray& a = n.at("np_tensor").as_array();
    // The type is checked on the array and again in the record's own dtype key, because the two
    // are stored separately and must agree.
    EXPECT_EQ(a.dtype(), c.dtype);
    EXPECT_EQ(n.at("dtype").as_dtype(), c.dtype);
    EXPECT_EQ(a.shape(), (Shape{2, 3}));
    EXPECT_EQ(a.to_doubles(), c.values);
    EXPECT_EQ(n.at("shape").as_int_list(), (IntList{2, 3}));
  }
}

TEST(QNFSourceLayers, ConstantShapeFollowsTheDataThenTheLayerWhenCountsAgree) {
  const std::vector<float> six{1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    std::optional<Ints> data_shape;
    Ints layer_shape;
    Shape expected;
  };
  // A shape is accepted when the product of its entries is the number of values, here 6. {3, 2}
  // fits and wins over {2, 3}; {7} does not, so {1, 6} is taken; {4} and {5, -1} both fail, which
  // leaves the flat {6}. In the last case the data's {6} fits, so the empty layer shape is not
  // needed.
  const std::vector<Case> cases = {
      {"the data's own shape first", Ints{3, 2}, Ints{2, 3}, {3, 2}},
      {"the layer's when the data's disagrees", Ints{7}, Ints{1, 6}, {1, 6}},
      {"the layer's when the data has none", std::nullopt, Ints{2, 3}, {2, 3}},
      {"one dimension when neither agrees", Ints{4}, Ints{5, -1}, {6}},
      {"an empty layer shape", Ints{6}, Ints{}, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_layer({.type = 2, .shape = c.layer_shape,
                               .params = std::vector<Param>{{.name = "data", .shape = c.data_shape, .f32 = six}}});
    EXPECT_EQ(node_of(r).at("np_tensor").as_array().shape(), c.expected);
    // The output shape repeats the layer's Shape even where the array could not use it: with {5,
    // -1} the array is {6} but output_shape stays {5, -1}.
    EXPECT_EQ(node_of(r).at("output_shape").as_int_list(), IntList(c.layer_shape.begin(), c.layer_shape.end()));
  }
  // A scalar: empty Shape vectors and one value.
  const auto scalar = read_layer({.type = 2, .shape = Ints{},
                                  .params = std::vector<Param>{{.name = "data", .shape = Ints{}, .f32 = std::vector<float>{7}}}});
  // The product of no entries is 1, which matches the single value, so the result is an array
  // without dimensions and not one of shape {1}.
  EXPECT_EQ(node_of(scalar).at("np_tensor").as_array().shape(), (Shape{}));
  EXPECT_TRUE(node_of(scalar).at("shape").as_int_list().empty());
}

TEST(QNFSourceLayers, ConstantDataViewsTheReadersBufferAndVariablesMatchConstants) {
  const Layer constant{.type = 2, .shape = Ints{4},
                       .params = std::vector<Param>{f32_param("data", {1, 2, 3, 4})}};
  const auto r = read_layer(constant);
  const NdArray& a = node_of(r).at("np_tensor").as_array();
  EXPECT_EQ(a.to_doubles(), (std::vector<double>{1, 2, 3, 4}));
  // No copy: the array keeps the reader's buffer alive.
  const long owners_before = r->bytes_owner().use_count();
  EXPECT_GT(owners_before, 1);

  // The variable is a copy of the constant layer with another type code, so any difference between
  // the two nodes comes from that code.
  Layer variable = constant;
  variable.type = 3;
  // The expected record starts as the constant's own, with op replaced, and supplies the key list
  // that the variable must match.
  Record expected = node_of(r);
  expected.set("op", "variable");
  const auto v = read_layer(variable);
  EXPECT_EQ(node_of(v).at("op").as_text(), "variable");
  EXPECT_EQ(node_of(v).keys(), expected.keys());
  EXPECT_EQ(node_of(v).at("np_tensor").as_array().to_doubles(), a.to_doubles());
}

TEST(QNFSourceLayers, ConstantsWithoutUsableDataAreRefused) {
  const Ints s{2};
  struct Case {
    const char* name;
    std::optional<std::vector<Param>> params;
    const char* message;
  };
  // The first case is an IndexError because there is no position 0 to read; the second has the
  // parameter, but with a Shape and no data, and is a ValueError. The last fills two data fields,
  // which leaves no single answer to what the values are, so it is refused instead of one field
  // being picked.
  const std::vector<Case> cases = {
      {"no parameters", std::nullopt, "IndexError: The QNF layer 3 ('n') has no parameter at position 0"},
      {"no data field", std::vector<Param>{shape_param("data", {2})}, "ValueError: The QNF parameter 0 ('data') of layer 3 ('n') holds no data"},
      {"text", std::vector<Param>{str_param("data", "hi")}, "holds text, not numbers"},
      {"two data fields",
       std::vector<Param>{{.name = "data", .shape = s, .i32 = Ints{1, 2}, .f32 = std::vector<float>{1, 2}}},
       "holds 2 data fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(read_error({.type = 2, .shape = s, .params = c.params}), HasSubstr(c.message));
  }
}

// A filter [kh, kw, in, out] stored in panels of p output channels is the array
// [out / p, kh·kw·in, p]; the node holds it in the plain order, and no panel size (a later
// conversion lays it out again only when asked to).
TEST(QNFSourceLayers, FiltersStoredInPanelsComeBackInThePlainOrder) {
  const Ints shape{1, 2, 1, 4};  // two rows of four output channels
  // plain[r][o] = 10 * r + o; in panels of 2: [panel 0: rows 0, 1 of channels 0, 1][panel 1: ...]
  const std::vector<float> stored{0, 1, 10, 11, 2, 3, 12, 13};
  // Two rows of four channels in panels of 2 make an array of [2 panels, 2 rows, 2 channels]. The
  // stored value 10 at index 2 is panel 0, row 1, channel 0 and moves to plain index 4; the 2 at
  // index 4 is panel 1, row 0, so channel 2, and moves to plain index 2.
  const auto r = read_layer({.type = 2, .shape = shape,
                             .params = std::vector<Param>{{.name = "data", .shape = shape, .f32 = stored}},
                             .panel = 2});
  const Record& n = node_of(r);
  // The values are already back in plain order, so a panel key would describe a layout that the
  // array no longer has.
  EXPECT_FALSE(n.contains("panel"));
  EXPECT_EQ(n.at("np_tensor").as_array().shape(), (Shape{1, 2, 1, 4}));
  EXPECT_EQ(n.at("np_tensor").as_array().to_doubles(), (std::vector<double>{0, 1, 2, 3, 10, 11, 12, 13}));
  // A panel size of the whole axis changes nothing.
  const auto whole = read_layer({.type = 2, .shape = shape,
                                 .params = std::vector<Param>{{.name = "data", .shape = shape, .f32 = stored}},
                                 .panel = 4});
  // One panel of four channels holds its rows one after another, which is the plain order already,
  // so the stored values come back as they were.
  EXPECT_EQ(node_of(whole).at("np_tensor").as_array().to_doubles(),
            (std::vector<double>(stored.begin(), stored.end())));
  // Panels that do not cut the last axis of a four-dimensional array are refused.
  for (const auto& [layer_shape, panel] : {std::pair{Ints{1, 2, 1, 4}, 3}, {Ints{2, 4}, 2}, {Ints{1, 2, 1, 4}, -2}}) {
    // 3 does not divide the 4 channels, and {2, 4} has two dimensions instead of four. -2 does
    // divide 4 without remainder, so it has to be refused for its sign and not by the division.
    EXPECT_THAT(read_error({.type = 2, .shape = layer_shape,
                            .params = std::vector<Param>{{.name = "data", .shape = layer_shape, .f32 = stored}},
                            .panel = panel}),
                HasSubstr("ValueError: The QNF layer 3 ('n') stores its data in panels of"));
  }
}

// ---- layout ----

Layer pad_layer(std::vector<Param> params) {
  // The Shape is fixed whatever pads are passed, so the expected output shape is the same for all
  // the pad cases.
  return {.type = 10, .shape = Ints{1, 5, 7, 3}, .inputs = U32{0}, .params = std::move(params)};
}

TEST(QNFLayoutLayers, PadTakesHeadTailValueAndTheFusibleMarker) {
  const Param head = shape_param("head", {0, 1, 1, 0});
  const Param tail = shape_param("tail", {0, 2, 2, 0});
  const Param value = f32_param("value", {0.0f});
  // With "a" of shape {1, 2, 2, 3}, these pads would give 2 + 1 + 2 = 5 for both height and width.
  // The record keeps the layer's 5 and 7, which shows that the output shape is copied and not
  // worked out from the pads.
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
  // The fourth parameter is named "anything" and holds text, so it is the count of four that sets
  // the marker, as the integer 1.
  EXPECT_EQ(node_of(four).at("fusible"), Value(1));
  const auto five = read_layer(pad_layer({head, tail, value, shape_param("fusible", {}), shape_param("x", {})}));
  // Here a parameter is even named "fusible", yet with five in the list the key stays away: the
  // name plays no part.
  EXPECT_FALSE(node_of(five).contains("fusible"));
  // An integer fill value was stored as int16 and stays an integer.
  const auto integer = read_layer(pad_layer({head, tail, i16_param("value", {-3})}));
  // The fill value keeps its kind: float32 data gives a floating-point value, as in the first
  // case, while int16 data gives the integer -3.
  EXPECT_EQ(node_of(integer).at("value"), Value(-3));
  // Two parameters only: the missing one is named.
  EXPECT_THAT(read_error(pad_layer({head, tail})),
              HasSubstr("IndexError: The QNF layer 3 ('n') has no parameter at position 2 (its Params hold 2)"));
}

TEST(QNFLayoutLayers, ConcatKeepsEveryOperandInOrder) {
  // Layer 1 is read twice. The values list must repeat "b" because the position of an operand
  // decides where its data lands in the result, while the graph needs one edge from it.
  const auto r = read_layer({.type = 11, .shape = Ints{9}, .inputs = U32{1, 2, 1},
                             .params = std::vector<Param>{i16_param("axis", {3})}});
  EXPECT_EQ(node_of(r).at("values").as_text_list(), (TextList{"b", "c", "b"}));
  EXPECT_EQ(node_of(r).at("axis"), Value(3));
  EXPECT_THAT(producers(r), ElementsAre("b", "c"));  // one edge per producer
}

TEST(QNFLayoutLayers, SliceRestoresItsStridesAndTransposeItsAxes) {
  // The bounds are stored as the Shape of their parameters. The head becomes the node's begin and
  // the tail its end, so the names in the buffer differ from those in the record.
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
  const auto plain = read_layer({.type = 12, .shape = Ints{1, 1, 1, 3}, .inputs = U32{0}, .params = bounds});
  // Strides are optional: without the fourth parameter the key is absent, and no list of ones is
  // filled in.
  EXPECT_FALSE(node_of(plain).contains("strides"));

  // The axes {0, 3, 1, 2} applied to the {1, 2, 2, 3} of "a" give {1, 3, 2, 2}, the Shape set on
  // this layer.
  const auto t = read_layer({.type = 13, .shape = Ints{1, 3, 2, 2}, .inputs = U32{0},
                             .params = std::vector<Param>{shape_param("axes", {0, 3, 1, 2})}});
  EXPECT_EQ(node_of(t).at("axes").as_int_list(), (IntList{0, 3, 1, 2}));
  EXPECT_THAT(producers(t), ElementsAre("a"));
}

TEST(QNFLayoutLayers, ReshapeTargetIsTheLayerShape) {
  // The parameter says {12, 1} and the layer {1, 12}. Both hold the 12 values of "a", so the count
  // cannot tell them apart, and the test pins down that the layer's Shape wins.
  const auto r = read_layer({.type = 101, .shape = Ints{1, 12}, .inputs = U32{0, 1},
                             .params = std::vector<Param>{shape_param("shape", {12, 1})}});
  EXPECT_EQ(node_of(r), (Record{{"op", "reshape"}, {"input", "a"}, {"shape", IntList{1, 12}},
                                {"output_shape", IntList{1, 12}}}));
  EXPECT_THAT(producers(r), ElementsAre("a"));  // the second operand entry is not read
}

// ---- element-wise ----

TEST(QNFElementwiseLayers, OperandsAndParameters) {
  // The same layer serves as both factors: x and y each name it, but the graph has one edge.
  const auto square = read_layer({.type = 22, .shape = Ints{3}, .inputs = U32{1, 1}});
  EXPECT_EQ(node_of(square), (Record{{"op", "mul"}, {"x", "b"}, {"y", "b"}, {"output_shape", IntList{3}}}));
  EXPECT_THAT(producers(square), ElementsAre("b"));

  // Three inputs are listed and the first two are read. The producers follow operand order, "c"
  // before "b", and not the order of the layer indices; the unread "a" gets no edge.
  const auto sub = read_layer({.type = 21, .shape = Ints{3}, .inputs = U32{2, 1, 0}});
  EXPECT_EQ(node_of(sub).at("x").as_text(), "c");
  EXPECT_THAT(producers(sub), ElementsAre("c", "b"));

  // epsilon at float32 precision, or the integer the writer stored as int16.
  const auto rsqrt = read_layer({.type = 32, .shape = Ints{3}, .inputs = U32{1},
                                 .params = std::vector<Param>{f32_param("epsilon", {0.00001f})}});
  EXPECT_EQ(node_of(rsqrt).keys(), (std::vector<std::string>{"op", "x", "epsilon", "output_shape"}));
  // 0.00001 has no exact binary form, so the float32 value widened to double differs from the
  // double literal. The expected value goes through float for the same rounding.
  EXPECT_EQ(node_of(rsqrt).at("epsilon").to_double(), static_cast<double>(0.00001f));
  const auto rsqrt_int = read_layer({.type = 32, .shape = Ints{3}, .inputs = U32{1},
                                     .params = std::vector<Param>{i16_param("epsilon", {0})}});
  // An epsilon stored as int16 must come back as the integer 0 and not as a floating-point zero.
  EXPECT_EQ(node_of(rsqrt_int).at("epsilon"), Value(0));

  const auto softmax = read_layer({.type = 44, .shape = Ints{3}, .inputs = U32{1},
                                   .params = std::vector<Param>{shape_param("axes", {})}});
  // An empty axes list is a value in its own right: the key must be there and hold no entries.
  EXPECT_TRUE(node_of(softmax).at("axes").as_int_list().empty());

  // The handler asks for a second operand that the Inputs do not have, and the message gives both
  // the position asked for and the number present.
  EXPECT_THAT(read_error({.type = 20, .shape = Ints{3}, .inputs = U32{1}}),
              HasSubstr("has no operand at position 1 (its Inputs hold 1)"));
  // The parameter is there but holds a Shape and no number, so neither the float32 nor the int16
  // reading finds a value.
  EXPECT_THAT(read_error({.type = 32, .shape = Ints{3}, .inputs = U32{1},
                          .params = std::vector<Param>{shape_param("epsilon", {1})}}),
              HasSubstr("IndexError: The QNF parameter 0 ('epsilon') of layer 3 ('n') holds no float32 or int16 value"));
  // A missing Shape is an error, unlike an empty one, which is how a scalar is written.
  EXPECT_THAT(read_error({.type = 42, .shape = std::nullopt, .inputs = U32{1}}), HasSubstr("has no Shape"));
}

// ---- matmul, conv, pool ----

TEST(QNFMatmulLayer, TransposeFlagsCountByExactName) {
  struct Case {
    const char* name;
    std::vector<Param> params;
    bool a, b;
  };
  // The data of these parameters is not looked at. A name that occurs twice sets the same flag
  // again, so repetition is harmless and the order of the two names does not matter.
  const std::vector<Case> cases = {
      {"none", {}, false, false},
      {"transpose_b only", {str_param("transpose_b", "true")}, false, true},
      {"transpose_a without data", {{.name = "transpose_a"}}, true, false},
      {"letter case differs", {{.name = "Transpose_a"}}, false, false},
      {"both, repeated", {{.name = "transpose_b"}, {.name = "transpose_a"}, {.name = "transpose_b"}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both flags are compared in every case, so they must be in the record even when they are
    // false.
    const auto r = read_layer({.type = 50, .shape = Ints{3, 3}, .inputs = U32{1, 2}, .params = c.params});
    EXPECT_EQ(node_of(r), (Record{{"op", "matmul"}, {"A", "b"}, {"B", "c"}, {"transposeA", c.a},
                                  {"transposeB", c.b}, {"output_shape", IntList{3, 3}}}));
    EXPECT_THAT(producers(r), ElementsAre("b", "c"));
  }
}

// The entries are unlike enough to expose mix-ups: the dilations {1, 2, 3, 1} reduce to {2, 3},
// and tail and head differ, so swapping them would be noticed.
std::vector<Param> conv_params() {
  return {str_param("activation", "relu6"), i16_param("groups", {3}), shape_param("dilations", {1, 2, 3, 1}),
          shape_param("strides", {1, 2, 2, 1}), shape_param("tail", {0, 1, 1, 0}), shape_param("head", {0, 0, 1, 0})};
}

TEST(QNFConvLayer, ParametersByNameInAnyOrder) {
  const Record expected{{"op", "conv"},
                        {"input", "a"},
                        {"filter", "b"},
                        {"output_shape", IntList{1, 2, 2, 3}},
                        {"activation", "relu6"},
                        {"groups", 3},
                        {"dilation", IntList{2, 3}},
                        {"stride", IntList{2, 2}},
                        {"tail", IntList{0, 1, 1, 0}},
                        {"head", IntList{0, 0, 1, 0}},
                        {"bias", "c"}};
  std::vector<Param> shuffled = conv_params();
  std::reverse(shuffled.begin(), shuffled.end());
  // Inserted third in the reversed list, the unknown name stands between tail and strides, so the
  // scan has to step over it and go on to the remaining names.
  shuffled.insert(shuffled.begin() + 2, str_param("unknown", "ignored"));
  for (const auto& params : {conv_params(), shuffled}) {
    const auto r = read_layer({.type = 60, .shape = Ints{1, 2, 2, 3}, .inputs = U32{0, 1, 2}, .params = params});
    const Record& n = node_of(r);
    // Equal counts together with a successful lookup of each expected key mean that the record
    // holds exactly these keys, in whatever order the parameters made the handler set them.
    EXPECT_EQ(n.keys().size(), expected.size());
    for (const auto& [key, value] : expected) EXPECT_EQ(n.at(key), value) << key;
    EXPECT_THAT(producers(r), ElementsAre("a", "b", "c"));
  }
  // A repeated name: the last occurrence decides.
  std::vector<Param> repeated = conv_params();
  // The list already holds groups 3 near its start. The later 1 overwrites it, since a repeated
  // name sets the same key again.
  repeated.push_back(i16_param("groups", {1}));
  const auto r = read_layer({.type = 60, .shape = Ints{1, 2, 2, 3}, .inputs = U32{0, 1}, .params = repeated});
  EXPECT_EQ(node_of(r).at("groups"), Value(1));
}

TEST(QNFConvLayer, BiasOnlyWithExactlyThreeInputsAndWindowEntriesOneAndTwo) {
  struct Case {
    U32 inputs;
    Ints strides;
    IntList stride;
    std::vector<std::string> producers;
  };
  // A window list shorter than three entries gives a shorter stride, {3, 3} becoming {3} and {5}
  // becoming {}, and no error. The last row has four inputs: a bias is read for exactly three, so
  // "c" is neither a bias nor a producer.
  const std::vector<Case> cases = {
      {{0, 1}, {1, 2, 2, 1}, {2, 2}, {"a", "b"}},
      {{0, 1, 2}, {3, 3}, {3}, {"a", "b", "c"}},
      {{0, 1, 2, 2}, {5}, {}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    const auto r = read_layer({.type = 60, .shape = Ints{1, 2, 2, 3}, .inputs = c.inputs,
                               .params = std::vector<Param>{shape_param("strides", c.strides)}});
    // In the {5} case the key is still set, with an empty list; as_int_list reads it like any
    // other.
    EXPECT_EQ(node_of(r).at("stride").as_int_list(), c.stride);
    EXPECT_EQ(node_of(r).contains("bias"), c.inputs.size() == 3);
    EXPECT_EQ(producers(r), c.producers);
  }
  // No parameters: no window keys at all, no defaults.
  const auto bare = read_layer({.type = 60, .shape = Ints{1, 2, 2, 3}, .inputs = U32{0, 1}});
  EXPECT_EQ(node_of(bare).keys(), (std::vector<std::string>{"op", "input", "filter", "output_shape"}));
}

TEST(QNFConvLayer, AltInputNamesAnEarlierLayer) {
  const auto r = read_layer({.type = 60, .shape = Ints{1, 2, 2, 3}, .inputs = U32{0, 1},
                             .params = std::vector<Param>{i16_param("alt_input", {2})}});
  // Index 2 is turned into the layer's name, "c", and that name is what the node stores.
  EXPECT_EQ(node_of(r).at("alt_input").as_text(), "c");
  EXPECT_THAT(producers(r), ElementsAre("a", "b"));  // no edge from it
  // With the tested layer at index 3, 4 points past the end of the buffer's layers and -1 before
  // its start. Both fit int16, so the value itself can be read and the failure comes from looking
  // up the layer.
  for (const std::int16_t index : {4, -1}) {
    try {
      read_layer({.type = 60, .shape = Ints{1, 2, 2, 3}, .inputs = U32{0, 1},
                  .params = std::vector<Param>{i16_param("alt_input", {index})}});
      ADD_FAILURE() << "no KeyError";
    } catch (const KeyError& e) {
      // The error carries the index that was asked for as text, "4" or "-1", and not the name of
      // the parameter.
      EXPECT_EQ(e.key(), std::to_string(index));
    }
  }
  // The name matches, but the parameter holds a Shape and no int16 data. The handler reports that
  // instead of falling back to a default group count.
  EXPECT_THAT(read_error({.type = 60, .shape = Ints{1, 2, 2, 3}, .inputs = U32{0, 1},
                          .params = std::vector<Param>{{.name = "groups", .shape = Ints{1}}}}),
              HasSubstr("holds no int16 value at position 0"));
}

Layer pool_layer(std::vector<Param> params) {
  return {.type = 61, .shape = Ints{1, 1, 1, 3}, .inputs = U32{0}, .params = std::move(params)};
}

TEST(QNFPoolLayer, PoolingTypeWindowAndPads) {
  const Param ksize = shape_param("ksize", {1, 3, 3, 1});
  const Param strides = shape_param("strides", {1, 2, 2, 1});
  // Leaving the parameter out gives an average pool and no error, and so does "maximum", because
  // the text must match letter for letter.
  for (const auto& [pooling, op] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"MAXIMUM", "max_pool"}, {"AVERAGE", "avg_pool"}, {"maximum", "avg_pool"}, {std::nullopt, "avg_pool"}}) {
    // The required pair is given in the reverse of the order the handler checks it in, and the
    // pooling text is later put in front of both, so a handler that read by position would fail.
    std::vector<Param> params{strides, ksize};
    if (pooling) params.insert(params.begin(), str_param("pooling", *pooling));
    const auto r = read_layer(pool_layer(params));
    EXPECT_EQ(node_of(r), (Record{{"op", op}, {"input", "a"}, {"size", IntList{1, 3, 3, 1}},
                                  {"stride", IntList{1, 2, 2, 1}}, {"output_shape", IntList{1, 1, 1, 3}}}))
        << pooling.value_or("no pooling");
    EXPECT_THAT(producers(r), ElementsAre("a"));
  }
  // Pads come back as lists, only when not empty.
  const auto padded = read_layer(pool_layer({ksize, strides, shape_param("tail", {0, 1, 1, 0}), shape_param("head", {})}));
  EXPECT_EQ(node_of(padded).at("tail"), Value(IntList{0, 1, 1, 0}));
  // The head was given with an empty Shape. A pool leaves such a pad out, so the record looks the
  // same as if the parameter had been absent.
  EXPECT_FALSE(node_of(padded).contains("head"));
  // Index 1 becomes the name "b", as for a conv.
  const auto alt = read_layer(pool_layer({ksize, strides, i16_param("alt_input", {1})}));
  EXPECT_EQ(node_of(alt).at("alt_input").as_text(), "b");

  // The strides are present, so the error can come from nothing but the missing window size; a
  // pool has no default for either.
  EXPECT_THAT(read_error(pool_layer({strides})),
              HasSubstr("ValueError: The QNF layer 3 ('n') is a pool layer without a 'ksize' parameter"));
}

// ---- reductions and batch normalisation ----

TEST(QNFReductionLayers, FiveCodesOneRecord) {
  // The five codes share one record form and differ in the op name alone, so one loop covers them
  // all.
  const std::vector<std::pair<std::uint16_t, const char*>> codes = {
      {70, "sum_reduce"}, {71, "min_reduce"}, {72, "max_reduce"}, {73, "mean_reduce"}, {74, "prod_reduce"}};
  for (const auto& [code, op] : codes) {
    // The axes are {2, -1}, and the negative one must come back as it is, not turned into a count
    // from the front. The second input gives no edge.
    const auto r = read_layer({.type = code, .shape = Ints{1, 3}, .inputs = U32{0, 1},
                               .params = std::vector<Param>{i16_param("keep_dims", {1}), shape_param("axes", {2, -1})}});
    EXPECT_EQ(node_of(r), (Record{{"op", op}, {"input", "a"}, {"axes", IntList{2, -1}}, {"keep_dims", 1},
                                  {"output_shape", IntList{1, 3}}}));
    EXPECT_THAT(producers(r), ElementsAre("a"));
  }
  // keep_dims sits at position 0 and the axes at position 1, so with one parameter it is the axes
  // that are missing.
  EXPECT_THAT(read_error({.type = 73, .shape = Ints{1, 3}, .inputs = U32{0},
                          .params = std::vector<Param>{i16_param("keep_dims", {0})}}),
              HasSubstr("has no parameter at position 1"));
}

TEST(QNFBatchNormalizationLayer, SixOperandsInRoleOrder) {
  // After the input, the indices 1 and 2 alternate, so swapping two neighbouring roles changes the
  // record. Epsilon is an operand here, stored as a layer's name, where the layer of type 32 above
  // holds it as a number from its parameters.
  const auto r = read_layer({.type = 102, .shape = Ints{1, 2, 2, 3}, .inputs = U32{0, 1, 2, 1, 2, 1}});
  EXPECT_EQ(node_of(r), (Record{{"op", "batch_normalization"},
                                {"input", "a"},
                                {"mean", "b"},
                                {"variance", "c"},
                                {"offset", "b"},
                                {"scale", "c"},
                                {"epsilon", "b"},
                                {"output_shape", IntList{1, 2, 2, 3}}}));
  // Six operands come from three layers, so there are three edges, in the order in which the
  // layers are first read.
  EXPECT_THAT(producers(r), ElementsAre("a", "b", "c"));
  // Five inputs fill the roles up to scale, so the first position that fails is 5, the epsilon.
  EXPECT_THAT(read_error({.type = 102, .shape = Ints{1}, .inputs = U32{0, 1, 2, 1, 2}}),
              HasSubstr("has no operand at position 5"));
}

}  // namespace
}  // namespace kestrova_qnf::qnf_test
