// GraphValues on hand values: the window layers and pads the pass tests compare before and
// after a pass, and the refusal of what it cannot compute.
#include "testsupport/graph_values.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kestrova_qnf::testsupport {
namespace {

NdArray f32(const std::vector<double>& v, const Shape& shape) {
  return NdArray::from_doubles(dtypes::float32, v, shape);
}

TEST(GraphValues, WindowLayersAndPadsOnHandValues) {
  // x: 1 x 3 x 3 x 1 holding 1 ... 9 row after row.
  const NdArray x = f32({1, 2, 3, 4, 5, 6, 7, 8, 9}, Shape{1, 3, 3, 1});
  Graph g;
  g.add_node("x", Record{{"op", "external"}});
  g.add_node("ones", Record{{"op", "constant"}, {"np_tensor", f32({1, 1, 1, 1}, Shape{2, 2, 1, 1})}});
  g.add_node("one", Record{{"op", "constant"}, {"np_tensor", f32({1}, Shape{1, 1, 1, 1})}});
  TensorDict constants;  // a driver's constant, known by name only
  constants.set("bias", f32({10}, Shape{1}));
  g.add_node("bias", Record{{"op", "constant"}});
  const IntList top_left{0, 1, 1, 0}, none{0, 0, 0, 0};
  const Record window{{"input", "x"}, {"head", top_left}, {"tail", none}};
  const auto layer = [&](const std::string& name, Record keys) {
    keys.update(window);
    g.add_node(name, keys);
  };
  // A 2 x 2 window over the top and left padding: a conv adds zeros, a max pool and an
  // average pool leave the padding out.
  layer("conv", Record{{"op", "conv"}, {"filter", "ones"}, {"bias", "bias"}, {"output_shape", IntList{1, 3, 3, 1}}});
  layer("max", Record{{"op", "max_pool"}, {"size", IntList{1, 2, 2, 1}}, {"stride", IntList{1, 1, 1, 1}}});
  layer("avg", Record{{"op", "avg_pool"}, {"size", IntList{1, 2, 2, 1}}, {"stride", IntList{1, 1, 1, 1}}});
  g.add_node("strided", Record{{"op", "conv"}, {"input", "x"}, {"filter", "one"}, {"stride", IntList{2, 2}}});
  g.add_node("dilated", Record{{"op", "conv"}, {"input", "x"}, {"filter", "ones"}, {"dilation", IntList{2, 2}}});
  // A row of -1 on top, the first column cropped, a column of -1 on the right.
  g.add_node("pad", Record{{"op", "pad"}, {"input", "x"}, {"head", IntList{0, 1, -1, 0}},
                           {"tail", IntList{0, 0, 1, 0}}, {"value", -1.0}});

  GraphValues v(g, &constants);
  v.feed("x", x);
  const std::vector<std::pair<const char*, NdArray>> want = {
      {"conv", f32({11, 13, 15, 15, 22, 26, 21, 34, 38}, Shape{1, 3, 3, 1})},
      {"max", f32({1, 2, 3, 4, 5, 6, 7, 8, 9}, Shape{1, 3, 3, 1})},
      {"avg", f32({1, 1.5, 2.5, 2.5, 3, 4, 5.5, 6, 7}, Shape{1, 3, 3, 1})},
      {"strided", f32({1, 3, 7, 9}, Shape{1, 2, 2, 1})},
      {"dilated", f32({20}, Shape{1, 1, 1, 1})},
      {"pad", f32({-1, -1, -1, 2, 3, -1, 5, 6, -1, 8, 9, -1}, Shape{1, 4, 3, 1})},
  };
  for (const auto& [name, value] : want) {
    const NdArray& got = v.value(name);
    EXPECT_EQ(got.shape(), value.shape()) << name;
    EXPECT_EQ(got.to_doubles(), value.to_doubles()) << name;
  }
}

TEST(GraphValues, RefusesByNameWhatItCannotCompute) {
  Graph g;
  g.add_node("x", Record{{"op", "external"}});
  g.add_node("f", Record{{"op", "floor"}, {"x", "x"}});
  g.add_node("r", Record{{"op", "relu"}, {"x", "x"}});
  g.add_node("c", Record{{"op", "constant"}});  // no np_tensor, no tensor dict
  const auto error = [&](const std::string& name, bool fed) {
    GraphValues v(g);
    if (fed) v.feed("x", NdArray::from_doubles(dtypes::float32, {1.5}, Shape{1}));
    try {
      v.value(name);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error("f", true), "GraphValues: no evaluation for op 'floor' (node f)");
  EXPECT_EQ(error("r", false), "GraphValues: no value fed for the model input x");
  EXPECT_EQ(error("c", true), "GraphValues: no evaluation for op 'constant' (node c)");
}

// What the layer contract does not allow is said, not computed: a conv bias of one entry for
// several channels, a dense bias of another length, a matmul bias, an integer concat without a
// grid of its own over operands on two grids. A quantised conv reads its int32 bias on input
// scale times filter scale.
TEST(GraphValues, ReadsBiasesAndGridsAsTheLayerContractSays) {
  const auto grid = [](double scale, std::int64_t zero, DType type = dtypes::int8) {
    return Record{{"datatype", type},
                  {"quant_scale", NdArray::from_doubles(dtypes::float32, {scale}, Shape{1})},
                  {"zero_point", NdArray::from_ints(dtypes::int64, {zero})}};
  };
  const auto with = [](Record a, const Record& b) {
    a.update(b);
    return a;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Record>> nodes;  // the last one is evaluated
    std::string error;                                  // "" : the value below
    std::vector<double> value;
  };
  const Record x{{"op", "external"}};
  const Record conv{{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"bias", "b"}};
  const std::vector<Case> cases = {
      {"a conv bias of one entry for two channels",
       {{"x", x}, {"w", {{"op", "constant"}, {"np_tensor", f32({1, 2}, Shape{1, 1, 1, 2})}}},
        {"b", {{"op", "constant"}, {"np_tensor", f32({1}, Shape{1})}}}, {"y", conv}},
       "a bias of 1 entries", {}},
      {"a dense bias of one entry for two outputs",
       {{"x", x}, {"w", {{"op", "constant"}, {"np_tensor", f32({1, 2}, Shape{1, 2})}}},
        {"b", {{"op", "constant"}, {"np_tensor", f32({1}, Shape{1})}}},
        {"y", {{"op", "dense"}, {"A", "x"}, {"B", "w"}, {"bias", "b"}}}},
       "a dense layer of 2 outputs with a bias of 1 entries", {}},
      {"a matmul with a bias",
       {{"x", x}, {"w", {{"op", "constant"}, {"np_tensor", f32({1, 2}, Shape{1, 2})}}},
        {"b", {{"op", "constant"}, {"np_tensor", f32({1, 1}, Shape{2})}}},
        {"y", {{"op", "matmul"}, {"A", "x"}, {"B", "w"}, {"bias", "b"}}}},
       "a matmul layer with a bias (b)", {}},
      {"an int8 concat without a grid of its own over two grids",
       {{"x", with(x, grid(0.5, 0))}, {"z", with(x, grid(0.25, 0))},
        {"y", {{"op", "concat"}, {"values", TextList{"x", "z"}}, {"axis", 0}, {"datatype", dtypes::int8}}}},
       "joins operands that do not store on one grid (z)", {}},
      {"an int8 concat without a grid of its own over one grid",
       {{"x", with(x, grid(0.5, 0))}, {"z", with(x, grid(0.5, 0))},
        {"y", {{"op", "concat"}, {"values", TextList{"x", "z"}}, {"axis", 0}, {"datatype", dtypes::int8}}}},
       "", {0, 0}},
      // The bias stores 3 on a grid of its own (3 · 0.5 = 1.5 as read); the conv adds
      // 3 · 0.25 · 0.5.
      {"an int8 conv's int32 bias on input scale times filter scale",
       {{"x", with(x, grid(0.25, 0))},
        {"w", with({{"op", "constant"}, {"np_tensor", f32({1}, Shape{1, 1, 1, 1})}}, grid(0.5, 0))},
        {"b", with({{"op", "constant"}, {"np_tensor", f32({1.5}, Shape{1})}}, grid(0.5, 0, dtypes::int32))},
        {"y", with(conv, grid(0.125, 0))}},
       "", {0.375}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    for (const auto& [name, record] : c.nodes) g.add_node(name, record);
    GraphValues v(g);
    for (const auto& [name, record] : c.nodes) {
      if (record.at("op") == Value("external")) v.feed(name, f32({0}, Shape{1, 1, 1, 1}));
    }
    std::string error;
    std::vector<double> value;
    try {
      value = v.value(c.nodes.back().first).to_doubles();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::testsupport
