// clean_zero_point: every zero point becomes an int32 vector.

#include <gtest/gtest.h>

#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

// Puts all cases into one graph, one quant node per case plus a relu without a zero point, runs
// clean_zero_point once over the whole graph and then checks each node by its name. The inputs are
// signed and unsigned arrays of several widths, with -128 and 255 as end values, and one
// zero-dimensional scalar.
TEST(CleanZeroPoint, EveryZeroPointBecomesAnInt32Vector) {
  const std::vector<std::pair<NdArray, std::vector<double>>> cases = {
      {NdArray::from_ints(dtypes::int64, {3, -4}), {3, -4}},
      {NdArray::from_ints(dtypes::uint8, {255}), {255}},
      {NdArray::from_ints(dtypes::int8, {-128}), {-128}},
      {NdArray::from_ints(dtypes::int16, {0, 0, 0}), {0, 0, 0}},
      {NdArray::scalar(dtypes::int64, 7), {7}},
  };
  GraphBuilder b;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    b.node("n" + std::to_string(i), {{"op", "quant"}, {"zero_point", cases[i].first}});
  }
  b.node("plain", {{"op", "relu"}});
  auto d = make_driver(std::move(b));
  d->clean_zero_point();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The shape is compared too: the scalar 7 has to come out with shape {1}, not as a scalar.
    expect_array(d->kx_nx_graph.node("n" + std::to_string(i)).at("zero_point"), dtypes::int32,
                 cases[i].second, Shape{static_cast<std::int64_t>(cases[i].second.size())});
  }
  EXPECT_FALSE(d->kx_nx_graph.node("plain").contains("zero_point"));
}

}  // namespace
}  // namespace kestrova_qnf
