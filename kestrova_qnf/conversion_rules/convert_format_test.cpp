// convert_format: the layout reorder the driver and the readers share.
#include <gtest/gtest.h>

#include "kestrova_qnf/conversion_rules/convert_format.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {
namespace {

TEST(ConvertFormat, ReordersByThePositionsOfNAndC) {
  EXPECT_EQ(convert_format(IntList{1, 224, 224, 3}), (IntList{1, 3, 224, 224}));
  EXPECT_EQ(convert_format(IntList{1, 3, 224, 224}, "NCHW", "NHWC"), (IntList{1, 224, 224, 3}));
  EXPECT_EQ(convert_format(IntList{1, 2, 3, 4}, "nhwc", "nhwc"), (IntList{1, 2, 3, 4}));
  // The default "nhwc" puts c at position 3, so "d" moves to position 1; "e", beyond the four
  // letters, is carried along with the other entries in order.
  EXPECT_EQ(convert_format(TextList{"a", "b", "c", "d", "e"}), (TextList{"a", "d", "b", "c", "e"}));
  EXPECT_EQ(convert_format(TextList{"n", "c", "d", "h", "w"}, "ncdhw", "ndhwc"),
            (TextList{"n", "d", "h", "w", "c"}));
}

TEST(ConvertFormat, AListShorterThanTheFormatIsAnIndexError) {
  EXPECT_THROW(convert_format(IntList{1, 2}), IndexError);
  EXPECT_THROW(convert_format(IntList{}), IndexError);
  // Both reads succeed here, n at 0 and c at 1; the output position of c, 3, is what lies outside
  // three entries.
  EXPECT_THROW(convert_format(IntList{1, 2, 3}, "nchw", "nhwc"), IndexError);
}

}  // namespace
}  // namespace kestrova_qnf
