#include <gtest/gtest.h>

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

  // Turning a filter laid out in panels would mix output channels into the kernel.
  d = make_driver(tconv_with(iota_f32({1, 2, 1, 4}), {{"panel", 4}}));
  EXPECT_THROW(d->transpose_conv_rotation_optimization(), AssertionFailure);
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
