// reshape() with sizes taken from model files: a product beyond int64 is refused.
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf {
namespace {

TEST(ReshapeOverflowTest, HugeDimensionsAreAValueError) {
  const NdArray a = NdArray::zeros(dtypes::int8, {4});
  const std::int64_t big = std::int64_t{1} << 31;
  EXPECT_THROW(reshape(a, {-1, big, big, big}), ValueError);
  EXPECT_THROW(reshape(a, {big, big, big}), ValueError);
  EXPECT_EQ(reshape(a, {-1, 2}).shape(), Shape({2, 2}));
}

}  // namespace
}  // namespace kestrova_qnf
