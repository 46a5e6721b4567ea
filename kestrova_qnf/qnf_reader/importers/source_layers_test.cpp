// The source layers (external, constant, variable) read from buffers built field by field:
// what each node holds and the constant data in the form the writer reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/qnf_reader/importers/importers_test_support.hpp"

namespace kestrova_qnf::qnf_test {
namespace {

using ::testing::HasSubstr;

// The parameter's Shape {9, 9} differs from the layer's on purpose: import_external takes both
// shape keys from the layer and does not look at Params.
TEST(QNFSourceLayers, ExternalKeepsItsShapeAndIgnoresItsParameters) {
  const auto r = read_layer({.type = 1, .shape = Ints{1, 224, 224, 3},
                             .params = std::vector<Param>{shape_param("shape", {9, 9})}});
  EXPECT_EQ(node_of(r), (Record{{"op", "external"},
                                {"shape", IntList{1, 224, 224, 3}},
                                {"output_shape", IntList{1, 224, 224, 3}}}));
  EXPECT_TRUE(producers(r).empty());
}

// The element type follows from which data field of the parameter is filled, as no separate type
// is stored in these cases. Each case fills one field with six values for the shape {2, 3}.
TEST(QNFSourceLayers, ConstantsKeepTheElementTypeAndShapeOfTheirData) {
  struct Case {
    const char* name;
    Param data;
    DType dtype;
    std::vector<double> values;
  };
  const Ints shape{2, 3};
  // The values reach beyond the next smaller type, so a wrong field or width would show: 255 does
  // not fit int8, 300 does not fit int8 or uint8, and 70000 does not fit int16. The fractions 0.5
  // and -2.25 are exact in binary, so they compare equal as doubles.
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
    // keys() gives the order in which the record was built, so this fixes the order as well as the
    // set of keys.
    EXPECT_EQ(n.keys(), (std::vector<std::string>{"op", "shape", "np_tensor", "output_shape", "dtype"}));
    const NdArray& a = n.at("np_tensor").as_array();
    EXPECT_EQ(a.dtype(), c.dtype);
    EXPECT_EQ(n.at("dtype").as_dtype(), c.dtype);
    EXPECT_EQ(a.shape(), (Shape{2, 3}));
    EXPECT_EQ(a.to_doubles(), c.values);
    EXPECT_EQ(n.at("shape").as_int_list(), (IntList{2, 3}));
  }
}

// import_data_layer offers two shapes, the parameter's and then the layer's, and the first whose
// element count matches the data wins. If neither does, the array stays one-dimensional.
TEST(QNFSourceLayers, ConstantShapeFollowsTheDataThenTheLayerWhenCountsAgree) {
  const std::vector<float> six{1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    std::optional<Ints> data_shape;
    Ints layer_shape;
    Shape expected;
  };
  // All cases hold six values. {7} is passed over for {1, 6}, since 1 * 6 = 6. With {4} and {5,
  // -1} neither fits, and -1 is not filled in as a free dimension, so the result is {6}. In the
  // last case the parameter's {6} fits first and the empty layer shape is not used.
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
    // output_shape stays the layer's Shape even when the array took another one: in the first case
    // the array is {3, 2} and output_shape {2, 3}.
    EXPECT_EQ(node_of(r).at("output_shape").as_int_list(), IntList(c.layer_shape.begin(), c.layer_shape.end()));
  }
  // A scalar: empty Shape vectors and one value.
  const auto scalar = read_layer({.type = 2, .shape = Ints{},
                                  .params = std::vector<Param>{{.name = "data", .shape = Ints{}, .f32 = std::vector<float>{7}}}});
  // An empty shape has an element count of 1, the empty product, so it agrees with the single
  // value and the result has no dimensions instead of becoming {1}.
  EXPECT_EQ(node_of(scalar).at("np_tensor").as_array().shape(), (Shape{}));
  EXPECT_TRUE(node_of(scalar).at("shape").as_int_list().empty());
}

TEST(QNFSourceLayers, ConstantDataViewsTheReadersBufferAndVariablesMatchConstants) {
  const Layer constant{.type = 2, .shape = Ints{4},
                       .params = std::vector<Param>{f32_param("data", {1, 2, 3, 4})}};
  const auto r = read_layer(constant);
  // This reference points into the graph that r owns, so r has to stay alive until the last
  // comparison with a.
  const NdArray& a = node_of(r).at("np_tensor").as_array();
  EXPECT_EQ(a.to_doubles(), (std::vector<double>{1, 2, 3, 4}));
  // No copy: the array keeps the reader's buffer alive.
  const long owners_before = r->bytes_owner().use_count();
  EXPECT_GT(owners_before, 1);

  // Changing the type code is enough, because both importers call import_data_layer and differ in
  // the op text they pass.
  Layer variable = constant;
  variable.type = 3;
  Record expected = node_of(r);
  // The key comparison below relies on set() replacing op where it stands; appended at the end, it
  // would no longer match the order of a freshly read node.
  expected.set("op", "variable");
  const auto v = read_layer(variable);
  EXPECT_EQ(node_of(v).at("op").as_text(), "variable");
  EXPECT_EQ(node_of(v).keys(), expected.keys());
  EXPECT_EQ(node_of(v).at("np_tensor").as_array().to_doubles(), a.to_doubles());
}

// The read must stop with an error that names the cause instead of making a node with an empty or
// arbitrarily chosen array.
TEST(QNFSourceLayers, ConstantsWithoutUsableDataAreRefused) {
  const Ints s{2};
  struct Case {
    const char* name;
    std::optional<std::vector<Param>> params;
    const char* message;
  };
  // A parameter with a Shape but no data field differs from a missing parameter and gets its own
  // error. In the last case both fields hold two values that fit the shape, so nothing in the data
  // could settle which one is meant.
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
  const auto r = read_layer({.type = 2, .shape = shape,
                             .params = std::vector<Param>{{.name = "data", .shape = shape, .f32 = stored}},
                             .panel = 2});
  const Record& n = node_of(r);
  EXPECT_FALSE(n.contains("panel"));
  EXPECT_EQ(n.at("np_tensor").as_array().shape(), (Shape{1, 2, 1, 4}));
  EXPECT_EQ(n.at("np_tensor").as_array().to_doubles(), (std::vector<double>{0, 1, 2, 3, 10, 11, 12, 13}));
  // A panel size of the whole axis changes nothing.
  const auto whole = read_layer({.type = 2, .shape = shape,
                                 .params = std::vector<Param>{{.name = "data", .shape = shape, .f32 = stored}},
                                 .panel = 4});
  // With p = 4 there is a single panel, [1, 2, 4]; swapping an axis of length 1 leaves the order
  // of the elements as it was.
  EXPECT_EQ(node_of(whole).at("np_tensor").as_array().to_doubles(),
            (std::vector<double>(stored.begin(), stored.end())));
  // Panels that do not cut the last axis of a four-dimensional array are refused.
  for (const auto& [layer_shape, panel] : {std::pair{Ints{1, 2, 1, 4}, 3}, {Ints{2, 4}, 2}, {Ints{1, 2, 1, 4}, -2}}) {
    // Each case fails a different condition of unpanelled(): 4 % 3 is 1, {2, 4} has two axes, and
    // -2 is below 1. The last needs its own condition because 4 % -2 is 0 and would pass the
    // divisibility test.
    EXPECT_THAT(read_error({.type = 2, .shape = layer_shape,
                            .params = std::vector<Param>{{.name = "data", .shape = layer_shape, .f32 = stored}},
                            .panel = panel}),
                HasSubstr("ValueError: The QNF layer 3 ('n') stores its data in panels of"));
  }
}

}  // namespace
}  // namespace kestrova_qnf::qnf_test
