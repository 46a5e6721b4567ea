// adjust_transpose_conv_filter_datatype: int8 transpose-conv filters become uint8.

#include <gtest/gtest.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

// Both transpose_conv nodes read the one constant "f", so a pass that walks the layers meets that
// filter twice. "g" is int8 as well but feeds only a conv, which makes it the control that must
// stay as it is. The values of "f" are the two ends of int8 and its zero, so a shift by 128 has to
// fill uint8 exactly from 0 to 255.
GraphBuilder tconv_graph(const Record& filter) {
  GraphBuilder b;
  b.node("in", {{"op", "external"}});
  b.constant("f", i8({-128, 0, 127}), filter);
  b.node("t1", {{"op", "transpose_conv"}, {"input", "in"}, {"filter", "f"}});
  b.node("t2", {{"op", "transpose_conv"}, {"input", "in"}, {"filter", "f"}});
  b.constant("g", i8({1, 2, 3}), quantised(dtypes::int8, 0.5f, {0}));
  b.node("conv", {{"op", "conv"}, {"input", "in"}, {"filter", "g"}});
  return b;
}

TEST(TransposeConvFilterDatatype, Int8FiltersBecomeUint8Once) {
  PipelineOptions o;
  o.transpose_conv_filter_datatype = "uint8";
  auto d = make_driver(tconv_graph(quantised(dtypes::int8, 0.5f, {0})), {}, {}, o);
  // Taken before the pass replaces the tensor_dict entry, so that the check on it below shows the
  // earlier array was not written through.
  const NdArray old = d->tensor_dict.at("f");
  ConsoleCapture capture;
  d->adjust_transpose_conv_filter_datatype();
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(capture.warnings_text(), "");
  // Used by two transpose_convs, shifted once.
  expect_array(d->tensor_dict.at("f"), dtypes::uint8, {0, 128, 255}, Shape{3});
  expect_array(old, dtypes::int8, {-128, 0, 127});
  const Record& f = d->kx_nx_graph.node("f");
  EXPECT_EQ(f.at("datatype"), Value(dtypes::uint8));
  // The zero point has to move with the values: stored -128 meant (-128 - 0) * 0.5 = -64, and
  // stored 0 now means (0 - 128) * 0.5 = -64.
  expect_array(f.at("zero_point"), dtypes::uint8, {128});
  expect_array(f.at("quant_scale"), dtypes::float32, {0.5});
  // Conv filters are not touched.
  expect_array(d->tensor_dict.at("g"), dtypes::int8, {1, 2, 3});
}

TEST(TransposeConvFilterDatatype, OtherFiltersAndOtherRequestsStay) {
  struct Case {
    const char* what;
    const char* option;
    Record filter;
    const char* printed;
  };
  // The int8 filter "g" of a conv is no transposed-convolution filter: the option changes nothing.
  const char* nothing_to_do =
      "WARNING: transpose_conv_filter_datatype (--transpose-conv-filter-datatype uint8) changes nothing: the model "
      "has no int8 transposed-convolution filter it applies to\n";
  // The "int8" request returns before any node is looked at, hence its own warning; the others
  // reach the loop over the layers and change no filter there. The filter's record decides, not
  // its array, which tconv_graph makes int8 in every case.
  const std::vector<Case> cases = {
      {"int8 requested", "int8", quantised(dtypes::int8, 0.5f, {0}),
       "WARNING: Cannot adjust transpose convolution filter to int8 currently.\n"},
      {"float32 filter", "uint8", {{"datatype", dtypes::float32}}, nothing_to_do},
      {"uint8 filter", "uint8", quantised(dtypes::uint8, 0.5f, {128}), nothing_to_do},
      {"filter without datatype", "uint8", {}, nothing_to_do},
      {"filter not a constant", "uint8", with({{"op", "relu"}}, quantised(dtypes::int8, 0.5f, {0})), nothing_to_do},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PipelineOptions o;
    o.transpose_conv_filter_datatype = c.option;
    auto d = make_driver(tconv_graph(c.filter), {}, {}, o);
    const Graph before = d->kx_nx_graph;
    ConsoleCapture capture;
    d->adjust_transpose_conv_filter_datatype();
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(capture.warnings_text(), c.printed);
    expect_same_graph(d->kx_nx_graph, before);
    expect_array(d->tensor_dict.at("f"), dtypes::int8, {-128, 0, 127});
  }
}

}  // namespace
}  // namespace kestrova_qnf
