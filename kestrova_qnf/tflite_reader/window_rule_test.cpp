// The NHWC window lists.
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf::tflite_reader {
namespace {

TEST(WindowRuleTest, NhwcLists) { EXPECT_EQ(nhwc(2, 3, 1), (IntList{1, 2, 3, 1})); }

}  // namespace
}  // namespace kestrova_qnf::tflite_reader
