// The hidden size of a GRU parameter blob and the blob's split.
#include "kestrova_qnf/conversion_rules/gru_weights.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/core/errors.hpp"
#include "testsupport/error_text.hpp"

namespace kestrova_qnf {
namespace {

TEST(GruNumUnitsTest, ExactFitsOnly) {
  struct Case {
    std::int64_t in, length, units;
  };
  const std::int64_t big = 1000000000;  // 3e18 + 9e9 values: past double's exact integers
  for (const auto& c : std::vector<Case>{{3, 108, 4}, {5, 234, 6}, {0, 9, 1}, {1, 12, 1}, {1, big * (3 * big + 9), big}}) {
    EXPECT_EQ(gru_num_units(c.in, c.length), c.units) << c.in << " " << c.length;
  }
  for (const auto& [in, length] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {3, 107}, {3, 109}, {3, 0}, {3, -108}, {-1, 108}, {1, INT64_MAX}}) {
    EXPECT_THROW(gru_num_units(in, length), ValueError) << in << " " << length;
  }
  EXPECT_EQ(testsupport::error_text<ValueError>([] { gru_num_units(3, 107); }),
            "A GRU parameter blob of 107 values fits no hidden size for 3 input features (3·u·in + 3·u² + 6·u "
            "values are needed)");
}

TEST(GRUWeightsConverterTest, SplitsTheBlobInTheDocumentedLayout) {
  // Two units, one input: the blob holds 0, 1, ..., 29 in the order W_r W_z W_n, R_r R_z
  // R_n, bW_r bW_z bW_n, bR_r bR_z bR_n.
  std::vector<double> blob(30);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<double>(i);
  const auto arrays = GRUWeightsConverter(1, 2).convert_cudnn_memblob_to_tf(
      NdArray::from_doubles(dtypes::float32, blob), 2, 1);
  struct Expected {
    const char* key;
    Shape shape;
    std::vector<double> values;
  };
  const std::vector<Expected> expected = {
      {"w_ir", {3, 4}, {0, 1, 2, 3, 6, 8, 10, 12, 7, 9, 11, 13}},
      {"b_ir", {4}, {42, 44, 46, 48}},
      {"w_h", {1, 2}, {4, 5}},
      {"b_wh", {2}, {22, 23}},
      {"r_h", {2, 2}, {14, 16, 15, 17}},
      {"b_rh", {2}, {28, 29}},
  };
  ASSERT_EQ(arrays.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(expected[k].key);
    EXPECT_EQ(arrays[k].first, expected[k].key);
    EXPECT_EQ(arrays[k].second.dtype(), dtypes::float32);
    EXPECT_EQ(arrays[k].second.shape(), expected[k].shape);
    EXPECT_EQ(arrays[k].second.to_doubles(), expected[k].values);
  }
}

// A GRU that takes its input as it is: as many units as input features, and a blob of
// 3·u² + 6·u values (no input weights); the layer's input weights are the identity.
TEST(GRUWeightsConverterTest, ASkipInputBlobGivesIdentityInputWeights) {
  EXPECT_EQ(gru_num_units(2, 24, GruInput::skip), 2);
  EXPECT_EQ(gru_num_units(3, 45, GruInput::skip), 3);
  EXPECT_EQ(testsupport::error_text<ValueError>([] { gru_num_units(3, 108, GruInput::skip); }),
            "A GRU parameter blob of 108 values does not fit a GRU that takes its 3 input features as they are (as "
            "many units as input features: 3·u² + 6·u = 45 values are needed)");
  // Two units: R_r R_z R_n from 0, bW_r bW_z bW_n from 12, bR_r bR_z bR_n from 18.
  std::vector<double> blob(24);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<double>(i);
  const auto arrays = GRUWeightsConverter(2, 2, GruInput::skip)
                          .convert_cudnn_memblob_to_tf(NdArray::from_doubles(dtypes::float32, blob), 2, 2);
  const std::vector<std::pair<const char*, std::vector<double>>> expected = {
      {"w_ir", {1, 0, 1, 0, 0, 1, 0, 1, 0, 2, 4, 6, 1, 3, 5, 7}},
      {"b_ir", {30, 32, 34, 36}},
      {"w_h", {1, 0, 0, 1}},
      {"b_wh", {16, 17}},
      {"r_h", {8, 10, 9, 11}},
      {"b_rh", {22, 23}},
  };
  ASSERT_EQ(arrays.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(expected[k].first);
    EXPECT_EQ(arrays[k].first, expected[k].first);
    EXPECT_EQ(arrays[k].second.to_doubles(), expected[k].second);
  }
  EXPECT_EQ(testsupport::error_text<ValueError>([] {
              GRUWeightsConverter(3, 3, GruInput::skip)
                  .convert_cudnn_memblob_to_tf(NdArray::zeros(dtypes::float32, {72}), 3, 3);
            }),
            "A GRU parameter blob of 72 values does not fit 3 units and 3 inputs");
}

TEST(GRUWeightsConverterTest, RefusesBlobsThatDoNotFit) {
  const GRUWeightsConverter converter(1, 2);
  EXPECT_EQ(testsupport::error_text<ValueError>(
                [&] { converter.convert_cudnn_memblob_to_tf(NdArray::zeros(dtypes::float32, {29}), 2, 1); }),
            "A GRU parameter blob of 29 values does not fit 2 units and 1 inputs");
  EXPECT_EQ(testsupport::error_text<ValueError>(
                [&] { converter.convert_cudnn_memblob_to_tf(NdArray::zeros(dtypes::int32, {30}), 2, 1); }),
            "A GRU parameter blob holds int32 values, not floating-point ones");
  EXPECT_EQ(testsupport::error_text<ValueError>(
                [&] { converter.convert_cudnn_memblob_to_tf(NdArray::zeros(dtypes::float32, {30}), 3, 1); }),
            "The GRU weight converter was made for 2 units and 1 inputs, not 3 and 1");
}

}  // namespace
}  // namespace kestrova_qnf
