// The broadcast rule under each alignment and each kind of open entry.
#include "kestrova_qnf/conversion_rules/broadcast.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <vector>

namespace kestrova_qnf {
namespace {

using Align = BroadcastPolicy::Align;
using Open = BroadcastPolicy::Open;

TEST(BroadcastRuleTest, ResultPerPolicy) {
  struct Case {
    BroadcastPolicy policy;
    IntList x, y;
    std::optional<IntList> out;
  };
  const BroadcastPolicy numpy = kNumpyBroadcast;
  const BroadcastPolicy leading{Align::leading, Open::none};
  const BroadcastPolicy minus_one{Align::trailing, Open::minus_one};
  const BroadcastPolicy negative{Align::trailing, Open::negative};
  const std::vector<Case> cases = {
      // Trailing alignment: the shorter shape meets the longer one's last entries.
      {numpy, {2, 3, 4}, {4}, IntList{2, 3, 4}},
      {numpy, {4}, {2, 1, 4}, IntList{2, 1, 4}},
      {numpy, {2, 1, 4}, {3, 1}, IntList{2, 3, 4}},
      {numpy, {}, {5, 6}, IntList{5, 6}},
      {numpy, {}, {}, IntList{}},
      {numpy, {2, 3}, {3, 2}, std::nullopt},
      {numpy, {2, 3, 4}, {3}, std::nullopt},
      {numpy, {0, 3}, {1, 3}, IntList{0, 3}},  // an empty axis is a size like any other
      {numpy, {-1, 3}, {4, 3}, std::nullopt},  // no entry is open
      {numpy, {-1, 3}, {1, 3}, IntList{-1, 3}},
      // Leading alignment: the same shapes line up at their first entry.
      {leading, {2, 3, 4}, {2}, IntList{2, 3, 4}},
      {leading, {2, 3, 4}, {4}, std::nullopt},
      {leading, {1, 3}, {5, 1, 7}, IntList{5, 3, 7}},
      {leading, {}, {5, 6}, IntList{5, 6}},
      // -1 is open: it takes the other entry, and stays open against 1 or -1.
      {minus_one, {-1, 3}, {4, 3}, IntList{4, 3}},
      {minus_one, {4, 3}, {-1, 3}, IntList{4, 3}},
      {minus_one, {-1, 3}, {1, 3}, IntList{-1, 3}},
      {minus_one, {1, 3}, {-1, 3}, IntList{-1, 3}},
      {minus_one, {-1}, {-1}, IntList{-1}},
      {minus_one, {-2, 3}, {4, 3}, std::nullopt},  // only -1 is open
      {minus_one, {-2}, {-1}, IntList{-2}},
      // Any negative entry is open; two open entries give y's.
      {negative, {-2, 3}, {4, 3}, IntList{4, 3}},
      {negative, {-2}, {-1}, IntList{-1}},
      {negative, {-1}, {-2}, IntList{-2}},
      {negative, {2, -5}, {-1, 1, 1}, IntList{-1, 2, -5}},
      {negative, {2, 3}, {4, 3}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<IntList> out = broadcast_shape(c.x, c.y, c.policy);
    const std::string label = fmt::format("[{}] with [{}], policy {} {}", fmt::join(c.x, ", "),
                                          fmt::join(c.y, ", "), static_cast<int>(c.policy.align),
                                          static_cast<int>(c.policy.open));
    ASSERT_EQ(out.has_value(), c.out.has_value()) << label;
    if (out) {
      EXPECT_EQ(*out, *c.out) << label;
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf
