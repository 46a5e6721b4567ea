#pragma once
// When a pad node may become part of the padding of the conv that reads it. A conv pads its
// input with zeros, along height and width only; folding a pad into it keeps the numbers
// only when the pad does the same. Both the TFLite reader's clean-up and the driver's pad
// folding ask here.

#include <string>

#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::pad_folding {

// Whether a pad fills with zero: its `value` (absent: 0) is 0, or, for a quantised pad (an
// integer `datatype` with `zero_point`), equal to every entry of its zero point, the stored
// form of a real 0.
bool fills_with_zero(const Record& pad);

// Whether the pad named `pad_name` may be added into the `head` and `tail` of `conv`: the
// conv is a "conv" that reads the pad as its `input`, both pad and conv have four-entry
// (NHWC) lists, the pad adds nothing along batch and channels and nothing negative, and it
// fills with zero.
bool folds_into_conv(const std::string& pad_name, const Record& pad, const Record& conv);

}  // namespace kestrova_qnf::pad_folding
