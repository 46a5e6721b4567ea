#pragma once
// When a pad node may become part of the padding of the conv that reads it. A conv pads its
// input with zeros, along height and width only; folding a pad into it keeps the numbers
// only when the pad does the same. Both the TFLite reader's clean-up and the driver's pad
// folding ask here.

#include <cstddef>
#include <string>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::pad_folding {

// The fill of a pad of float data as the pad node holds it: 0 as the integer 0, the fill of a
// pad that names none, and any other value as the number it is (a whole one too: 40000.0
// is no integer of the model's).
Value float_fill(double value);

// Whether a pad fills with zero: its `value` (absent: 0) is 0, or, for a quantised pad (an
// integer `datatype` with `zero_point`), equal to every entry of its zero point, the stored
// form of a real 0.
bool fills_with_zero(const Record& pad);

// Whether a pad with four-entry `head` and `tail` pads like a conv does: nothing negative,
// nothing outside the height and width axes (`height_axis` and the one after it: 1 for
// NHWC, 2 for NCHW), and it fills with zero.
bool pads_like_a_conv(const Record& pad, std::size_t height_axis);

// Whether the pad named `pad_name` may be added into the `head` and `tail` of `conv`: the
// conv is a "conv" that reads the pad as its `input`, both pad and conv have four-entry
// (NHWC) lists, the pad adds nothing along batch and channels and nothing negative, and it
// fills with zero.
bool folds_into_conv(const std::string& pad_name, const Record& pad, const Record& conv);

// Folds the pad `pad_name` into its consumer `conv_name`: adds the pad's height and width
// amounts (its entries from `pad_height_axis`) to the conv's `head` and `tail` (entries from
// `conv_height_axis`), makes the conv read the pad's input, and adds that edge. The caller
// has checked that the fold keeps the numbers, and removes the pad.
void fold_into_conv(Graph& graph, const std::string& pad_name, const std::string& conv_name,
                    std::size_t pad_height_axis, std::size_t conv_height_axis);

}  // namespace kestrova_qnf::pad_folding
