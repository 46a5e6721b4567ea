// The SAME/VALID window rule.
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf::tflite_reader {
namespace {

TEST(WindowRuleTest, SameAndValid) {
  struct Case {
    std::int64_t in, filter, stride, dilation;
    bool same;
    std::int64_t out, head, tail;
  };
  const std::vector<Case> cases = {
      {224, 3, 2, 1, true, 112, 0, 1},  // an odd total puts the extra unit at the tail
      {112, 3, 1, 1, true, 112, 1, 1},
      {7, 3, 2, 1, true, 4, 1, 1},
      {10, 3, 1, 2, true, 10, 2, 2},
      {5, 1, 5, 1, true, 1, 0, 0},  // a negative total is no padding
      {224, 3, 2, 1, false, 111, 0, 0},
      {10, 3, 1, 2, false, 6, 0, 0},
      {2, 3, 2, 1, false, 1, 0, 0},  // truncated toward zero, not rounded down
  };
  for (const auto& c : cases) {
    const WindowAxis w = window_axis(c.in, c.filter, c.stride, c.dilation, c.same);
    EXPECT_EQ(w.out, c.out) << c.in << " " << c.filter << " " << c.stride << " " << c.same;
    EXPECT_EQ(w.head, c.head) << c.in << " " << c.filter << " " << c.stride << " " << c.same;
    EXPECT_EQ(w.tail, c.tail) << c.in << " " << c.filter << " " << c.stride << " " << c.same;
  }
  EXPECT_EQ(nhwc(2, 3, 1), (IntList{1, 2, 3, 1}));
}

TEST(WindowRuleTest, ZeroStrideAndHugeValuesAreValueErrors) {
  EXPECT_THROW(window_axis(8, 3, 0, 1, true), ValueError);
  EXPECT_THROW(window_axis(8, 3, 0, 1, false), ValueError);
  const std::int64_t big = std::int64_t{1} << 62;
  EXPECT_THROW(window_axis(big, big, 1, 4, true), ValueError);
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader
