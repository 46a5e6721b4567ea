// The matmul, conv and pool layers: parameters found by name, operands by position.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/qnf_reader/importers/importers_test_support.hpp"

namespace kestrova_qnf::qnf_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(QNFMatmulLayer, TransposeFlagsCountByExactName) {
  struct Case {
    const char* name;
    std::vector<Param> params;
    bool a, b;
  };
  // The parameter's presence alone sets the flag. The text "true" is not read, and a transpose_a
  // that holds no data counts just the same. "Transpose_a" fails the exact comparison, so both
  // flags stay false there.
  const std::vector<Case> cases = {
      {"none", {}, false, false},
      {"transpose_b only", {str_param("transpose_b", "true")}, false, true},
      {"transpose_a without data", {{.name = "transpose_a"}}, true, false},
      {"letter case differs", {{.name = "Transpose_a"}}, false, false},
      {"both, repeated", {{.name = "transpose_b"}, {.name = "transpose_a"}, {.name = "transpose_b"}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Inputs 1 and 2 make the operands "b" and "c", so a handler that read A and B the wrong way
    // round would show up in the record.
    const auto r = read_layer({.type = 50, .shape = Ints{3, 3}, .inputs = U32{1, 2}, .params = c.params});
    EXPECT_EQ(node_of(r), (Record{{"op", "matmul"}, {"A", "b"}, {"B", "c"}, {"transposeA", c.a},
                                  {"transposeB", c.b}, {"output_shape", IntList{3, 3}}}));
    EXPECT_THAT(producers(r), ElementsAre("b", "c"));
  }
}

// The middle entries of the dilations differ, so {1, 2, 3, 1} must come out as {2, 3}, and an
// entry taken from the wrong place or in the wrong order is noticed.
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
  // After the reversal the list starts head, tail, so the unknown name lands before strides,
  // dilations, groups and activation. Those four must still be found, which shows that an unknown
  // name does not end the scan.
  shuffled.insert(shuffled.begin() + 2, str_param("unknown", "ignored"));
  for (const auto& params : {conv_params(), shuffled}) {
    const auto r = read_layer({.type = 60, .shape = Ints{1, 2, 2, 3}, .inputs = U32{0, 1, 2}, .params = params});
    const Record& n = node_of(r);
    // The scan sets keys in the order it meets the parameters, so the two runs build their records
    // in different orders. Looking keys up one by one ignores that order, and the count catches an
    // extra key that the lookups would miss.
    EXPECT_EQ(n.keys().size(), expected.size());
    for (const auto& [key, value] : expected) EXPECT_EQ(n.at(key), value) << key;
    EXPECT_THAT(producers(r), ElementsAre("a", "b", "c"));
  }
  // A repeated name: the last occurrence decides.
  std::vector<Param> repeated = conv_params();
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
  // {3, 3} has no entry 2, so the stride is {3}; {5} has no entry 1 either, so it is an empty
  // list, though the key is still set. With four inputs neither the third nor the fourth is read,
  // so no bias and no edge to "c" appear.
  const std::vector<Case> cases = {
      {{0, 1}, {1, 2, 2, 1}, {2, 2}, {"a", "b"}},
      {{0, 1, 2}, {3, 3}, {3}, {"a", "b", "c"}},
      {{0, 1, 2, 2}, {5}, {}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    const auto r = read_layer({.type = 60, .shape = Ints{1, 2, 2, 3}, .inputs = c.inputs,
                               .params = std::vector<Param>{shape_param("strides", c.strides)}});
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
  EXPECT_EQ(node_of(r).at("alt_input").as_text(), "c");
  EXPECT_THAT(producers(r), ElementsAre("a", "b"));  // no edge from it
  // The layer under test has index 3, so 4 lies past it and -1 lies before the first layer.
  for (const std::int16_t index : {4, -1}) {
    try {
      read_layer({.type = 60, .shape = Ints{1, 2, 2, 3}, .inputs = U32{0, 1},
                  .params = std::vector<Param>{i16_param("alt_input", {index})}});
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("reads layer " + std::to_string(index) + ", but it may read only layers 0 to"));
    }
  }
  // This parameter has the right name but carries a Shape and no int16 data, so reading element 0
  // fails and the error leaves the scan.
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
  // The comparison with "MAXIMUM" is exact: lower-case text and a missing parameter both end as
  // avg_pool.
  for (const auto& [pooling, op] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"MAXIMUM", "max_pool"}, {"AVERAGE", "avg_pool"}, {"maximum", "avg_pool"}, {std::nullopt, "avg_pool"}}) {
    // Strides come before ksize here to show that position does not matter.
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
  // An empty head is left out of a pool record, whereas a conv sets the key even for an empty
  // Shape.
  EXPECT_FALSE(node_of(padded).contains("head"));
  const auto alt = read_layer(pool_layer({ksize, strides, i16_param("alt_input", {1})}));
  EXPECT_EQ(node_of(alt).at("alt_input").as_text(), "b");

  // The check looks at ksize before strides, so ksize would also be the one named if both were
  // missing.
  EXPECT_THAT(read_error(pool_layer({strides})),
              HasSubstr("ValueError: The QNF layer 3 ('n') is a pool layer without a 'ksize' parameter"));
}

}  // namespace
}  // namespace kestrova_qnf::qnf_test
