/*
 * Merges two operand shapes position by position: entry_at reads each operand as if filled with 1s
 * up to the longer length, on the side the policy names, and one pair that cannot meet discards
 * the whole result.
 */
#include "kestrova_qnf/conversion_rules/broadcast.hpp"

#include <algorithm>

namespace kestrova_qnf {

namespace {

bool is_open(std::int64_t entry, BroadcastPolicy::Open open) {
  switch (open) {
    case BroadcastPolicy::Open::none:
      return false;
    case BroadcastPolicy::Open::minus_one:
      return entry == -1;
    case BroadcastPolicy::Open::negative:
      return entry < 0;
  }
  return false;
}

// The entry of `shape` at position i of a result of `n` entries (1 where it has none).
std::int64_t entry_at(const IntList& shape, std::size_t i, std::size_t n, BroadcastPolicy::Align align) {
  if (align == BroadcastPolicy::Align::leading) return i < shape.size() ? shape[i] : 1;
  // n is the longer length, so this unsigned subtraction cannot wrap: with n = 3 and shape {4},
  // position 2 reads shape[0].
  const std::size_t missing = n - shape.size();
  return i < missing ? 1 : shape[i - missing];
}

}  // namespace

std::optional<IntList> broadcast_shape(const IntList& x, const IntList& y, BroadcastPolicy policy) {
  const std::size_t n = std::max(x.size(), y.size());
  IntList out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t a = entry_at(x, i, n, policy.align);
    const std::int64_t b = entry_at(y, i, n, policy.align);
    // Tested before openness, so -1 against 1 stays -1.
    if (a == b || b == 1) {
      out[i] = a;
    } else if (a == 1) {
      out[i] = b;
    } else if (is_open(a, policy.open) || is_open(b, policy.open)) {
      out[i] = is_open(a, policy.open) ? b : a;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace kestrova_qnf
