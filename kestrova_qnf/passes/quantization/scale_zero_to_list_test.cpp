#include <gtest/gtest.h>

#include <cmath>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

struct ParamCase {
  const char* what;
  Value before;
  const char* key;
  DType dtype;
  std::vector<double> values;
  Shape shape;
};

TEST(ScaleZeroToList, PlainValuesBecomeArraysAndArraysStay) {
  const std::vector<ParamCase> cases = {
      {"scale number", Value(0.5), "quant_scale", dtypes::float32, {0.5}, {1}},
      {"zero point number", Value(0), "zero_point", dtypes::int64, {0}, {1}},
      {"fractional zero point truncates", Value(-2.7), "zero_point", dtypes::int64, {-2}, {1}},
      // One value per channel: a vector with one entry per number.
      {"scale list", Value(DoubleList{0.25, 0.5, 1.0}), "quant_scale", dtypes::float32,
       {0.25, 0.5, 1.0}, {3}},
      {"zero point list", Value(IntList{0, 3}), "zero_point", dtypes::int64, {0, 3}, {2}},
      {"float64 array stays", Value(NdArray::from_doubles(dtypes::float64, {0.1, 0.2})),
       "quant_scale", dtypes::float64, {0.1, 0.2}, {2}},
      {"int32 array stays", Value(NdArray::from_ints(dtypes::int32, {5})), "zero_point",
       dtypes::int32, {5}, {1}},
      {"0-d array stays", Value(NdArray::scalar(dtypes::float32, 0.5)), "quant_scale",
       dtypes::float32, {0.5}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphBuilder b;
    b.node("n", {{"op", "quant"}, {c.key, c.before}});
    auto d = make_driver(b);
    d->scale_zero_to_list();
    const Record& n = d->kx_nx_graph.node("n");
    expect_array(n.at(c.key), c.dtype, c.values, c.shape);
    EXPECT_EQ(n.size(), 2u);  // no key added
    d->scale_zero_to_list();  // a second run changes nothing
    expect_array(n.at(c.key), c.dtype, c.values, c.shape);
  }
}

TEST(ScaleZeroToList, NodesWithoutKeysStayAsTheyAre) {
  GraphBuilder b;
  b.node("r", {{"op", "relu"}, {"x", "in"}, {"datatype", dtypes::int8}});
  auto d = make_driver(b);
  const Record before = d->kx_nx_graph.node("r");
  d->scale_zero_to_list();
  EXPECT_EQ(d->kx_nx_graph.node("r"), before);
}

TEST(ScaleZeroToList, UnconvertibleValuesAreValueErrors) {
  const std::vector<std::pair<const char*, Value>> cases = {
      {"quant_scale", Value("half")},
      {"zero_point", Value(std::nan(""))},
      {"quant_scale", Value(ValueList{Value(IntList{1, 2})})},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(value.repr());
    GraphBuilder b;
    b.node("n", {{"op", "quant"}, {key, value}});
    auto d = make_driver(b);
    EXPECT_THROW(d->scale_zero_to_list(), ValueError);
  }
}

}  // namespace
}  // namespace kestrova_qnf
