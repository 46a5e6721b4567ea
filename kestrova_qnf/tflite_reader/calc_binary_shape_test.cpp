// The output shape of two-operand element-wise operations.
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/tflite_importer.hpp"

namespace kestrova_qnf {
namespace {

// Every pair is checked in both orders, since a broadcast result does not depend on operand order.
// An open -1 survives against 1 but yields to any other size: {-1, 4} with {2, 4} gives {2, 4}.
TEST(CalcBinaryShapeTest, BroadcastShapeWhereTheShapesBroadcast) {
  struct Case {
    IntList x, y, expected;
  };
  const std::vector<Case> cases = {
      {{1, 1, 1, 16}, {1, 8, 8, 1}, {1, 8, 8, 16}},  // neither operand's shape holds the result
      {{1, 4, 1}, {1, 1, 5}, {1, 4, 5}},
      {{1, 1, 1}, {100}, {1, 1, 100}},
      {{4}, {1, 4}, {1, 4}},
      {{1, 8, 8, 3}, {3}, {1, 8, 8, 3}},
      {{}, {}, {}},
      {{}, {7}, {7}},
      {{-1, 10}, {1, 10}, {-1, 10}},
      {{-1, 4}, {2, 4}, {2, 4}},
      {{-1, -1}, {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TFLiteImporter::calc_binary_shape(c.x, c.y), c.expected);
    EXPECT_EQ(TFLiteImporter::calc_binary_shape(c.y, c.x), c.expected);
  }
}

// One order only, because equal volumes return y. Entries of 0 or less are skipped in the volume,
// so {0, 3} counts 3 and beats {2, 1} with 2.
TEST(CalcBinaryShapeTest, ShapesThatDoNotBroadcastKeepTheLongerOrLargerOne) {
  struct Case {
    IntList x, y, expected;
  };
  const std::vector<Case> cases = {
      {{2, 3}, {3, 2}, {3, 2}},  // equal volumes give y
      {{-1, 10}, {1, 5}, {-1, 10}},
      {{0, 3}, {2, 1}, {0, 3}},
      {{2, 3, 4}, {5}, {2, 3, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(TFLiteImporter::calc_binary_shape(c.x, c.y), c.expected);
}

}  // namespace
}  // namespace kestrova_qnf
