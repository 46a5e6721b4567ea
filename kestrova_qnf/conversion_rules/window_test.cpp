// The SAME/VALID window rule, the padding-mode window function and the dilated kernel step.
#include "kestrova_qnf/conversion_rules/window.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <climits>
#include <functional>

#include "kestrova_qnf/core/errors.hpp"
#include "testsupport/error_text.hpp"

namespace kestrova_qnf {
namespace {

// Covers both rules on a single axis. With input 10, filter 3 and dilation 2 the window spans 5:
// SAME needs 9 + 5 - 10 = 4 entries of padding, split 2 and 2, while VALID gives (10 - 5) / 1 + 1
// = 6.
TEST(WindowRuleTest, SameAndValid) {
  // Rows are filled by position: the arguments first, then the expected output, head and tail.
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
    const WindowAxis w = window_axis(c.in, c.filter, c.stride, c.dilation, c.same, "TFLite");
    EXPECT_EQ(w.out, c.out) << c.in << " " << c.filter << " " << c.stride << " " << c.same;
    EXPECT_EQ(w.head, c.head) << c.in << " " << c.filter << " " << c.stride << " " << c.same;
    EXPECT_EQ(w.tail, c.tail) << c.in << " " << c.filter << " " << c.stride << " " << c.same;
  }
}

TEST(WindowRuleTest, ZeroStrideAndHugeValuesAreValueErrors) {
  // A zero stride is tried with both rules, since each would divide by it.
  EXPECT_THROW(window_axis(8, 3, 0, 1, true, "TFLite"), ValueError);
  EXPECT_THROW(window_axis(8, 3, 0, 1, false, "TFLite"), ValueError);
  // 2^62 fits a signed 64-bit integer, but (2^62 - 1) * 4 does not, so the dilated extent is what
  // overflows.
  const std::int64_t big = std::int64_t{1} << 62;
  EXPECT_THROW(window_axis(big, big, 1, 4, true, "TFLite"), ValueError);
}

// Isolates the effect of the rounding on the output. For 8 entries, filter 3 and stride 2 the span
// is 5, and 5 / 2 becomes 2 or 3 before the final 1 is added, giving 3 or 4.
TEST(WindowRuleTest, OutputExtentPerRounding) {
  using R = WindowRounding;
  struct Case {
    std::int64_t padded, filter, stride, dilation;
    R rounding;
    std::int64_t out;
  };
  // The row with 1 entry and filter 5 has a span of -4, so stride 2 gives -2 + 1 = -1: a window
  // that does not fit is reported as a value below 1, not as an error.
  const std::vector<Case> cases = {
      {7, 3, 2, 1, R::toward_zero, 3},  // the strides fit exactly: every rounding agrees
      {7, 3, 2, 1, R::down, 3},
      {7, 3, 2, 1, R::up, 3},
      {8, 3, 2, 1, R::toward_zero, 3},  // half a stride left over
      {8, 3, 2, 1, R::down, 3},
      {8, 3, 2, 1, R::up, 4},
      {10, 3, 1, 2, R::down, 6},  // a dilated window covers 5 entries
      {2, 3, 2, 1, R::toward_zero, 1},  // a window short of the input by less than a stride
      {2, 3, 2, 1, R::down, 0},
      {2, 3, 2, 1, R::up, 1},
      {1, 5, 2, 1, R::down, -1},
      {8, 3, -1, 1, R::toward_zero, -4},  // a stride of -1 negates the span
  };
  for (const auto& c : cases) {
    // The name "w" would show up only in an overflow message, which these rows do not trigger.
    EXPECT_EQ(window_output(c.padded, c.filter, c.stride, c.dilation, c.rounding, "w"), c.out)
        << c.padded << " " << c.filter << " " << c.stride << " " << c.dilation << " "
        << static_cast<int>(c.rounding);
  }
  const std::int64_t big = std::int64_t{1} << 62;
  // The message shows big - 1 because 1 is taken off the filter before the multiplication that
  // overflows.
  EXPECT_EQ(testsupport::error_text<ValueError>([&] { dilated_window(big, 4, "The window of w"); }),
            fmt::format("The window of w overflows: {} * 4", big - 1));
  // The text shows a product although a division was asked for, because division by -1 is carried
  // out as a checked multiplication.
  EXPECT_EQ(testsupport::error_text<ValueError>(
                [] { divide_rounded(INT64_MIN, -1, WindowRounding::down, "The window of w"); }),
            "The window of w overflows: -9223372036854775808 * -1");
}

// Checks the three roundings for the sign combinations of dividend and divisor. 7 / -2 is -3.5, so
// down gives -4 and the other two give -3; -7 / -2 is 3.5, so up gives 4. Exact quotients must not
// move, and 5 / -1 takes the separate path for a divisor of -1.
TEST(WindowRuleTest, DivisionRoundsForEitherSign) {
  using R = WindowRounding;
  struct Case {
    std::int64_t a, b, toward_zero, down, up;
  };
  const std::vector<Case> cases = {
      {7, 2, 3, 3, 4}, {-7, 2, -3, -4, -3}, {7, -2, -3, -4, -3}, {-7, -2, 3, 3, 4},
      {6, 3, 2, 2, 2}, {-6, 3, -2, -2, -2}, {0, 5, 0, 0, 0},     {5, -1, -5, -5, -5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(divide_rounded(c.a, c.b, R::toward_zero, "w"), c.toward_zero) << c.a << " / " << c.b;
    EXPECT_EQ(divide_rounded(c.a, c.b, R::down, "w"), c.down) << c.a << " / " << c.b;
    EXPECT_EQ(divide_rounded(c.a, c.b, R::up, "w"), c.up) << c.a << " / " << c.b;
  }
}

// Uses a dilation of 1 on both axes and checks that each axis gets its own result.
TEST(CalcHwShapeTest, SameAndValidPerAxis) {
  struct Case {
    std::array<std::int64_t, 2> in, kernel, stride;
    const char* mode;
    std::array<std::int64_t, 2> out;
    std::array<std::pair<std::int64_t, std::int64_t>, 2> padding;
  };
  // In the last row height gives 6 + 3 - 7 = 2 entries of padding, split 1 and 1, and width gives
  // 4 * 2 + 2 - 9 = 1, placed at the tail. Mixing up the axes would change both results.
  const std::vector<Case> cases = {
      {{28, 28}, {3, 3}, {2, 2}, "SAME", {14, 14}, {{{0, 1}, {0, 1}}}},
      {{28, 28}, {3, 3}, {2, 2}, "VALID", {13, 13}, {{{0, 0}, {0, 0}}}},
      {{7, 9}, {3, 2}, {1, 2}, "SAME", {7, 5}, {{{1, 1}, {0, 1}}}},  // height and width apart
  };
  for (const auto& c : cases) {
    const HwShape s = calc_hw_shape(c.in, c.kernel, {1, 1}, c.stride, c.mode);
    EXPECT_EQ(s.out, c.out) << c.mode;
    EXPECT_EQ(s.padding, c.padding) << c.mode;
  }
}

// The mode is compared exactly, so lower-case "same" and an empty text are refused. The other rows
// place the bad value sometimes in height and sometimes in width, to show that both axes are
// checked.
TEST(CalcHwShapeTest, RefusesWhatDescribesNoWindow) {
  // Each call is wrapped in a function so that it throws inside the loop below, not while the
  // table is being built.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { calc_hw_shape({8, 8}, {2, 2}, {1, 1}, {2, 2}, "same"); },
       "Padding mode 'same' is not supported: use SAME or VALID"},
      {[] { calc_hw_shape({8, 8}, {2, 2}, {1, 1}, {2, 2}, ""); },
       "Padding mode '' is not supported: use SAME or VALID"},
      {[] { calc_hw_shape({8, 8}, {2, 0}, {1, 1}, {2, 2}, "SAME"); },
       "A pooling window of 0, dilation 1 and stride 2 is not valid: each must be at least 1"},
      {[] { calc_hw_shape({8, 8}, {2, 2}, {1, 1}, {-1, 2}, "VALID"); },
       "A pooling window of 2, dilation 1 and stride -1 is not valid: each must be at least 1"},
      {[] { calc_hw_shape({2, 8}, {3, 3}, {1, 1}, {1, 1}, "VALID"); },
       "A pooling window of 3 does not fit an input of 2 without padding"},
      // Short of the input by less than a stride: still no position inside it.
      {[] { calc_hw_shape({8, 8}, {2, 9}, {1, 1}, {2, 2}, "VALID"); },
       "A pooling window of 9 does not fit an input of 8 without padding"},
  };
  for (const auto& [call, text] : cases) {
    // The whole message is compared, so a change of wording or of the order of the numbers fails
    // here.
    EXPECT_EQ(testsupport::error_text<ValueError>(call), text);
  }
}

}  // namespace
}  // namespace kestrova_qnf
