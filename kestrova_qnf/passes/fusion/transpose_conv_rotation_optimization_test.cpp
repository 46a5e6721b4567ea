#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

Record tconv(const std::string& filter) {
  return Record{{"op", "transpose_conv"}, {"input", "in"}, {"filter", filter}};
}

GraphBuilder tconv_with(const NdArray& filter, Record filter_extra = {}) {
  GraphBuilder g;
  g.input("in").constant("w", filter, filter_extra);
  return g.node("t", tconv("w"));
}

TEST(TransposeConvRotation, RotatesEveryKernelByHalfATurn) {
  struct Case {
    Shape shape;
    std::vector<double> rotated;
  };
  const std::vector<Case> cases = {
      {{3, 3, 1, 1}, {8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {{2, 3, 1, 1}, {5, 4, 3, 2, 1, 0}},
      {{1, 1, 1, 1}, {0}},
      // Two kernels (one per output channel), each rotated within itself.
      {{2, 1, 1, 2}, {2, 3, 0, 1}},
  };
  for (const auto& c : cases) {
    auto d = make_driver(tconv_with(iota_f32(c.shape)));
    d->transpose_conv_rotation_optimization();
    EXPECT_EQ(values(*d, "w"), c.rotated);
    EXPECT_EQ(d->tensor_dict.at("w").shape(), c.shape);
  }
}

TEST(TransposeConvRotation, FilterSharedByTwoTransposeConvsIsRotatedOnce) {
  GraphBuilder g = tconv_with(iota_f32({1, 2, 1, 1}));
  g.node("t2", tconv("w"));
  auto d = make_driver(std::move(g));
  d->transpose_conv_rotation_optimization();
  EXPECT_EQ(values(*d, "w"), (std::vector<double>{1, 0}));
}

TEST(TransposeConvRotation, QuantisedFilterKeepsItsTypeAndParameters) {
  const Record quant{{"datatype", dtypes::int8},
                     {"quant_scale", f32({0.5f})},
                     {"zero_point", NdArray::zeros(dtypes::int64, {1})},
                     {"quant_axis", 0}};
  const NdArray filter =
      NdArray::from_vector(std::vector<std::int8_t>{1, -2, 3, -4}, Shape{2, 2, 1, 1});
  auto d = make_driver(tconv_with(filter, quant));
  const Record before = rec(*d, "w");
  d->transpose_conv_rotation_optimization();
  EXPECT_EQ(d->tensor_dict.at("w").dtype(), dtypes::int8);
  EXPECT_EQ(values(*d, "w"), (std::vector<double>{-4, 3, -2, 1}));
  EXPECT_EQ(rec(*d, "w"), before);
}

TEST(TransposeConvRotation, FilterThatAConvReadsTooStaysForTheConv) {
  GraphBuilder g = tconv_with(iota_f32({1, 2, 1, 1}), {{"datatype", dtypes::float32}});
  g.conv("c", "in", "w", 0.0).node("t2", tconv("w"));
  auto d = make_driver(std::move(g));
  d->transpose_conv_rotation_optimization();
  EXPECT_EQ(values(*d, "w"), (std::vector<double>{0, 1}));
  EXPECT_EQ(out_nodes(*d, "w"), Names{"c"});
  for (const char* t : {"t", "t2"}) {
    EXPECT_EQ(rec(*d, t).at("filter").as_text(), "w_copy1") << t;
  }
  EXPECT_EQ(out_nodes(*d, "w_copy1"), (Names{"t", "t2"}));
  EXPECT_EQ(values(*d, "w_copy1"), (std::vector<double>{1, 0}));
  EXPECT_EQ(rec(*d, "w_copy1").at("datatype").as_dtype(), dtypes::float32);
}

// A float transpose_conv whose filter is a dequant node of an int8 constant: the kernel is
// turned in the constant, and a grid of one scale per kernel row turns with it (on the
// dequant node and on the constant, which carries the grid it is read on). Where the dequant
// node or its constant serves another reader too (a conv, an add, a model output), the
// transpose_conv reads a turned copy of both and the others keep the model's values. A
// quantised constant filter's grid of one scale per kernel row turns too.
TEST(TransposeConvRotation, DequantFilterIsTurnedInItsConstant) {
  // [kh 2, kw 1, in 1, out 2]: kernel row a, output channel o holds 2a + o + 1.
  const NdArray stored = NdArray::from_vector(std::vector<std::int8_t>{1, 2, 3, 4}, Shape{2, 1, 1, 2});
  const std::vector<double> turned{3, 4, 1, 2};
  const Record row_grid{{"quant_scale", f32({0.5f, 0.25f})},
                        {"zero_point", NdArray::from_vector(std::vector<std::int64_t>{1, -1})},
                        {"quant_axis", 0}};
  struct Case {
    std::string what;
    std::function<void(GraphBuilder&)> other_reader;
    Names outputs;
    bool copied;
    std::string filter = "w";
  };
  const std::vector<Case> cases = {
      {"read by the transpose_conv alone", [](GraphBuilder&) {}, {"t"}, false},
      {"dequant read by a conv too", [](GraphBuilder& g) { g.conv("c", "in", "w", 0.0); }, {"t", "c"}, true},
      {"dequant a model output", [](GraphBuilder&) {}, {"t", "w"}, true},
      {"constant read by an add too", [](GraphBuilder& g) { g.binary("s", "add", "in", "wq"); }, {"t", "s"}, true},
      {"quantised constant filter", [](GraphBuilder&) {}, {"t"}, false, "wq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record grid = row_grid;
    grid.set("datatype", dtypes::int8);
    GraphBuilder g;
    g.input("in").constant("wq", stored, grid);
    Record dequant{{"op", "dequant"}, {"x", "wq"}, {"datatype", dtypes::float32},
                   {"output_shape", IntList{2, 1, 1, 2}}};
    dequant.update(row_grid);
    if (c.filter == "w") g.node("w", dequant);
    g.node("t", tconv(c.filter));
    c.other_reader(g);
    auto d = make_driver(std::move(g), c.outputs);
    d->transpose_conv_rotation_optimization();

    const std::string filter = rec(*d, "t").at("filter").as_text();
    const std::string constant = c.filter == "w" ? rec(*d, filter).at("x").as_text() : filter;
    EXPECT_EQ(filter != c.filter, c.copied);
    EXPECT_EQ(values(*d, constant), turned);
    EXPECT_EQ(d->tensor_dict.at(constant).dtype(), dtypes::int8);
    for (const std::string& holder : {filter, constant}) {
      EXPECT_EQ(rec(*d, holder).at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.25, 0.5}))
          << holder;
      EXPECT_EQ(rec(*d, holder).at("zero_point").as_array().to_doubles(), (std::vector<double>{-1, 1}))
          << holder;
    }
    if (c.copied) {
      EXPECT_EQ(values(*d, "wq"), (std::vector<double>{1, 2, 3, 4}));
      EXPECT_EQ(rec(*d, "w").at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.5, 0.25}));
      EXPECT_EQ(rec(*d, "wq").at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.5, 0.25}));
      EXPECT_EQ(in_nodes(*d, filter), Names{constant});
      EXPECT_EQ(out_nodes(*d, filter), Names{"t"});
    }
  }
}

TEST(TransposeConvRotation, GraphWithoutTransposeConvsIsUnchanged) {
  GraphBuilder g;
  g.input("in").constant("w", iota_f32({2, 2, 1, 1})).conv("c", "in", "w", 0.0);
  auto d = make_driver(std::move(g));
  const Snapshot before(*d);
  d->transpose_conv_rotation_optimization();
  EXPECT_TRUE(Snapshot(*d) == before);
}

TEST(TransposeConvRotation, FilterErrors) {
  auto d = make_driver(tconv_with(iota_f32({2, 2, 1})));
  EXPECT_THROW(d->transpose_conv_rotation_optimization(), ValueError);

  GraphBuilder g;
  g.input("in").node("t", tconv("missing"));
  d = make_driver(std::move(g));
  EXPECT_THROW(d->transpose_conv_rotation_optimization(), KeyError);

  // A filter the model computes (a model input, or a layer that is no dequantisation) holds no
  // array to turn: refused naming the layer and the filter, before an array is read.
  for (const bool input : {true, false}) {
    GraphBuilder h;
    h.input("in").input("x");
    if (!input) h.unary("k", "relu", "x");
    h.node("t", tconv(input ? "x" : "k"));
    d = make_driver(std::move(h));
    try {
      d->transpose_conv_rotation_optimization();
      ADD_FAILURE() << "no refusal";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                input ? "The transpose_conv 't' reads the filter 'x', which the model computes (op external), not a "
                        "constant: the converter turns the kernel of constant filters only"
                      : "The transpose_conv 't' reads the filter 'k', which the model computes (op relu), not a "
                        "constant: the converter turns the kernel of constant filters only");
    }
  }

  // Turning a filter laid out in panels would mix output channels into the kernel.
  d = make_driver(tconv_with(iota_f32({1, 2, 1, 4}), {{"panel", 4}}));
  EXPECT_THROW(d->transpose_conv_rotation_optimization(), AssertionFailure);
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
