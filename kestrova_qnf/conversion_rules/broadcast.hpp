#pragma once
// The one broadcast rule of the readers: the result shape of two operand shapes, under a
// named policy that says how the shapes line up and which entries stand for a dimension
// not known yet.

#include <optional>

#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

struct BroadcastPolicy {
  // Where a shorter shape lines up with a longer one; the missing entries count as 1.
  enum class Align {
    trailing,  // at the last entry (numpy; ONNX, TFLite and the batch axes of a matmul)
    leading,   // at the first entry (NNEF element-wise operations)
  };
  // Which entries are open: a dimension not known yet, which takes the other operand's
  // entry unless that is 1 (an entry of 1 meets an open entry and keeps it open).
  enum class Open {
    none,       // every entry is a size
    minus_one,  // -1 only
    negative,   // any entry below 0
  };
  Align align = Align::trailing;
  Open open = Open::none;
};

// numpy trailing alignment, every entry a size: the batch axes of a matmul.
inline constexpr BroadcastPolicy kNumpyBroadcast{BroadcastPolicy::Align::trailing,
                                                 BroadcastPolicy::Open::none};

// The broadcast shape of `x` and `y` under `policy`, as many entries as the longer one:
// at each position the entries are equal, or one is 1 (the other is taken), or one is open
// (the other is taken; when both are open, y's). Nothing when a pair of entries meets none
// of these.
std::optional<IntList> broadcast_shape(const IntList& x, const IntList& y, BroadcastPolicy policy);

}  // namespace kestrova_qnf
