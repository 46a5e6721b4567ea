/*
 * Pins the shape rules through tables of small literal shapes, including the results that differ
 * from ordinary broadcasting. The broadcast tests take the rule as a parameter, so the same
 * expectations run against both entry points, while the remaining rules are called directly. Each
 * group pairs expected results with the exception type for a missing shape, a bad position or an
 * overflow. Operands are built as records holding just a shape, which shows that no other
 * attribute is needed.
 */
#include "kestrova_qnf/shape_rules/shape_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::shape_rules {
namespace {

Record node(IntList shape) { return Record{{"output_shape", std::move(shape)}}; }

// The largest 64-bit value, used so that one further step of arithmetic must overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Both broadcast entry points give the same answers and the same failures.
using BinaryRule = IntList (*)(const Record&, const Record&);
class BroadcastTest : public ::testing::TestWithParam<BinaryRule> {};

// Operands with equal counts appear in both orders, because only the tie rule tells the two
// results apart. For {4, 1, 5} and {4, 7, 1} numpy would give {4, 7, 5}; this rule returns the
// second operand as it stands, 28 elements against 20.
TEST_P(BroadcastTest, ResultIsOneOperandsOwnShape) {
  const BinaryRule rule = GetParam();
  struct Case {
    IntList x, y, expected;
  };
  const Case cases[] = {
      {{3}, {2, 3}, {2, 3}},          // x aligned as [absent, 3]; y has more elements
      {{2, 3}, {3}, {2, 3}},          // swapped: now x's shape
      {{6, 1}, {1, 6}, {6, 1}},       // equal counts: x wins the tie (no per-axis maximum)
      {{1, 6}, {6, 1}, {1, 6}},
      {{}, {}, {}},                   // both count 1
      {{4, 1, 5}, {4, 7, 1}, {4, 7, 1}},  // counts 20 and 28
      {{2, 1}, {5, 2, 3}, {5, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rule(node(c.x), node(c.y)), c.expected) << ::testing::PrintToString(c.x) << " "
                                                      << ::testing::PrintToString(c.y);
  }
}

// Shapes of different lengths matter here: {3} is padded for the pair test, yet the message must
// print [3] as the caller gave it.
TEST_P(BroadcastTest, MismatchIsAssertionFailureNamingTheOwnShapes) {
  const BinaryRule rule = GetParam();
  struct Case {
    IntList x, y;
    std::string message;
  };
  const std::string text = "Binary operands could not be broadcast together with shapes ";
  const Case cases[] = {
      {{2, 3}, {4, 5}, text + "[2, 3], [4, 5]"},
      {{3}, {7, 4}, text + "[3], [7, 4]"},  // the aligned work list never shows
      {{2, 3, 4}, {5}, text + "[2, 3, 4], [5]"},
  };
  for (const Case& c : cases) {
    try {
      (void)rule(node(c.x), node(c.y));
      // Reached only when the rule returns; without it a rule that stopped throwing would pass the
      // test unnoticed.
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const AssertionFailure& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_P(BroadcastTest, AbsentEntriesPassThePairTestButHaveNoElementCount) {
  const BinaryRule rule = GetParam();
  const Record x{{"output_shape", ValueList{Value(), Value(3)}}};
  // The pairs are absent with 2 and 3 with 3, so both pass, and the TypeError comes from counting
  // the elements of x.
  EXPECT_THROW((void)rule(x, node({2, 3})), TypeError);
  // A failing pair elsewhere is still reported first, with the absent entry as None.
  const Record y{{"output_shape", ValueList{Value(), Value(3)}}};
  // Here [4] is padded to [absent, 4], and 3 against 4 fails in the pair loop before any count is
  // taken. That order decides which of the two exceptions the caller sees.
  try {
    (void)rule(y, node({4}));
    ADD_FAILURE();
  } catch (const AssertionFailure& e) {
    EXPECT_EQ(std::string(e.what()),
              "Binary operands could not be broadcast together with shapes [None, 3], [4]");
  }
}

TEST_P(BroadcastTest, MissingShapeAndOverflowingCountAreErrors) {
  const BinaryRule rule = GetParam();
  EXPECT_THROW((void)rule(Record{{"op", "add"}}, node({1})), KeyError);
  EXPECT_THROW((void)rule(node({1}), Record{}), KeyError);
  // {1} is padded to [absent, 1], so both pairs pass and the failure comes from multiplying kMax
  // by 2 in the element count.
  EXPECT_THROW((void)rule(node({kMax, 2}), node({1})), ValueError);
}

// Passing both functions by address runs every TEST_P above twice, so a change that makes the
// wrapper differ from the rule it forwards to shows up here.
INSTANTIATE_TEST_SUITE_P(BothEntryPoints, BroadcastTest,
                         ::testing::Values(&calc_binary_output,
                                           &define_elementwise_binary_output_shape));

TEST(Broadcast, ResultIsANewListAndOperandsStayUnchanged) {
  const Record x = node({2, 3});
  const Record y = node({3});
  IntList out = define_elementwise_binary_output_shape(x, y);
  // Growing the result would also change x if the two shared storage, as x is the operand whose
  // shape was returned.
  out.push_back(9);
  EXPECT_EQ(x.at("output_shape").as_int_list(), (IntList{2, 3}));
  EXPECT_EQ(y.at("output_shape").as_int_list(), (IntList{3}));
}

// The third case has 64 against 128 and still succeeds, fixing that the dropped entries go
// uncompared. The empty pair covers the guards around the iterator arithmetic.
TEST(FullyConnected, DropsInputLastAndWeightsFirstWithoutComparingThem) {
  struct Case {
    IntList input, weights, expected;
  };
  const Case cases[] = {
      {{1, 128}, {128, 10}, {1, 10}},
      {{2, 7, 128}, {128, 10}, {2, 7, 10}},
      {{1, 64}, {128, 10}, {1, 10}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fully_connected_shape(node(c.input), node(c.weights)), c.expected);
  }
  EXPECT_THROW((void)fully_connected_shape(Record{}, node({1})), KeyError);
}

// In the first case only position 1 changes, 8 - 4 = 4. The result may be negative, as 1 - 2 = -1
// shows: the rule does not clamp.
TEST(Split, SubtractsBeginOnlyAtTheSplitAxis) {
  struct Case {
    IntList begin, end;
    std::int64_t axis;
    IntList expected;
  };
  const Case cases[] = {
      {{0, 4, 0}, {1, 8, 5}, 1, {1, 4, 5}},
      {{0, 4, 0}, {1, 8, 5}, -1, {1, 8, 5}},  // negative axis matches no position
      {{0, 4, 0}, {1, 8, 5}, 3, {1, 8, 5}},
      {{2}, {1, 8, 5}, 0, {-1, 8, 5}},        // begin read only at the split position
      {{}, {}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_shape(c.begin, c.end, c.axis), c.expected);
  }
  // Position 1 exists in end but not in begin, so the lookup in begin fails.
  EXPECT_THROW((void)split_shape({0}, {1, 8, 5}, 1), IndexError);
  // Subtracting -1 adds 1 to kMax, which no longer fits.
  EXPECT_THROW((void)split_shape({-1}, {kMax}, 0), ValueError);
}

// The sums are 8 + 16 = 24 and, with the third record, 26. Axis -1 must agree with axis 3 for four
// entries.
TEST(Concat, AddsTheAxisEntriesOfLaterRecords) {
  const Record a = node({1, 4, 4, 8});
  const Record b = node({1, 4, 4, 16});
  const Record c = node({1, 4, 4, 2});
  EXPECT_EQ(concat_shape({a, b}, 3), (IntList{1, 4, 4, 24}));
  EXPECT_EQ(concat_shape({a, b}, -1), (IntList{1, 4, 4, 24}));
  EXPECT_EQ(concat_shape({a, b, c}, 3), (IntList{1, 4, 4, 26}));
  // Other entries come from the first record alone.
  EXPECT_EQ(concat_shape({a, node({9, 9})}, 0), (IntList{10, 4, 4, 8}));
  // A single record is copied whatever the axis.
  EXPECT_EQ(concat_shape({a}, 17), (IntList{1, 4, 4, 8}));
  // The running sum is kept in a copy, so the first record must still show 8.
  EXPECT_EQ(a.at("output_shape").as_int_list(), (IntList{1, 4, 4, 8}));
}

TEST(Concat, Errors) {
  const Record a = node({1, 4, 4, 8});
  EXPECT_THROW((void)concat_shape({}, 0), IndexError);
  EXPECT_THROW((void)concat_shape({a, a}, 4), IndexError);
  // With four entries -4 is the lowest valid position, so -5 is the first one outside, as 4 is at
  // the other end.
  EXPECT_THROW((void)concat_shape({a, a}, -5), IndexError);
  EXPECT_THROW((void)concat_shape({a, node({1, 4})}, 3), IndexError);  // outside a later shape
  EXPECT_THROW((void)concat_shape({a, Record{}}, 0), KeyError);
  EXPECT_THROW((void)concat_shape({node({kMax}), node({1})}, 0), ValueError);
}

// Rows with an extent of 0 or less expect the input's entry back: {2, 0} to {6, 0} changes
// dimension 1 to 4 and leaves dimension 2 at 10.
TEST(Slice, ReplacesPositiveExtentsOnly) {
  struct Case {
    IntList axes, begin, end, expected;
  };
  const IntList input{1, 10, 10, 3};
  const Case cases[] = {
      {{1, 2}, {2, 0}, {6, 0}, {1, 4, 10, 3}},      // zero extent keeps 10
      {{2}, {1}, {4}, {1, 10, 3, 3}},
      {{-1}, {0}, {2}, {1, 10, 10, 2}},            // negative axis counts from the end
      {{1, 1}, {0, 0}, {5, 7}, {1, 7, 10, 3}},      // named twice: the later extent
      {{1}, {0, 9}, {3, 9}, {1, 3, 10, 3}},         // entries beyond axes are not read
      {{9}, {5}, {2}, {1, 10, 10, 3}},              // negative extent indexes nothing
      {{}, {}, {}, {1, 10, 10, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slice_shape(input, c.axes, c.begin, c.end), c.expected);
  }
}

TEST(Slice, Errors) {
  const IntList input{1, 10, 10, 3};
  // The first axis is served, then position 1 is missing from begin; the next check does the same
  // with end.
  EXPECT_THROW((void)slice_shape(input, {1, 2}, {0}, {4, 4}), IndexError);
  EXPECT_THROW((void)slice_shape(input, {1, 2}, {0, 0}, {4}), IndexError);
  // The extent must be positive here, otherwise the out-of-range dimension would never be looked
  // up.
  EXPECT_THROW((void)slice_shape(input, {4}, {0}, {2}), IndexError);
  EXPECT_THROW((void)slice_shape(input, {-5}, {0}, {2}), IndexError);
  // The subtraction overflows before the extent can be compared with 0.
  EXPECT_THROW((void)slice_shape(input, {1}, {-1}, {kMax}), ValueError);
}

}  // namespace
}  // namespace kestrova_qnf::shape_rules
