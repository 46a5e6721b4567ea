// Shape layer encoders: pad, resize, reshape, slice and transpose. Listed in the table of
// elementwise_encoders.cpp.
//
// Integer lists (pad head and tail, slice axes and bounds, permutations, the reshape
// target) travel in their parameter Tensor's Shape with no data; the stored order of the
// parameters is part of the file format, since readers take them by position.

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/encoders/layer_family.hpp"

namespace kestrova_qnf {

namespace {

using encoder_steps::Operands;
using encoder_steps::Param;
using layer_family::Order;

const Operands kInput = Operands::roles({"input"});

// A pad's fill as its "value" Tensor holds it: the number as the node holds it, where an
// integer beyond int16 (an int32 pad filling with 100000) is the float32 number that equals
// it, the one other field a fill travels in; an integer that float32 does not hold exactly
// either is refused naming the value.
Value fill_data(const Value& fill) {
  Value value = layer_family::scalar_data(fill);
  if (!value.is_int()) return value;
  const std::int64_t whole = value.to_int();
  if (whole >= std::numeric_limits<std::int16_t>::min() && whole <= std::numeric_limits<std::int16_t>::max()) {
    return value;
  }
  // 2^63, the first float past the int64 range, is no such integer.
  const float number = static_cast<float>(whole);
  if (number < 9223372036854775808.0f && static_cast<std::int64_t>(number) == whole) {
    return Value(static_cast<double>(number));
  }
  throw ValueError(fmt::format("its fill value {} lies beyond the 16-bit integers and no 32-bit float equals it, "
                               "the two forms in which a pad layer holds its fill",
                               whole));
}

// head, tail, the fill value, and the empty "fusible" marker when the node has that key
// (whatever it holds).
std::vector<Param> pad_params(const Record& node) {
  std::vector<Param> params{Param::in_shape("head", node.at("head").to_int_list()),
                            Param::in_shape("tail", node.at("tail").to_int_list()),
                            Param::as_data("value", fill_data(node.at("value")))};
  if (node.contains("fusible")) params.push_back(Param::in_shape("fusible", {}));
  return params;
}

// The interpolation mode and the two coordinate flags, each one int16; the target size
// travels only in the layer's Shape.
std::vector<Param> resize_params(const Record& node) {
  Param mode = Param::as_data("mode", layer_family::integer_reading(node.at("mode"), "resize mode"));
  Param align_corners = Param::as_data("align_corners", layer_family::flag(node.at("align_corners")));
  Param half_pixel_centers =
      Param::as_data("half_pixel_centers", layer_family::flag(node.at("half_pixel_centers")));
  return {std::move(mode), std::move(align_corners), std::move(half_pixel_centers)};
}

// The target shape is `output_shape`, written again as the "shape" parameter.
std::vector<Param> reshape_params(const Record& node) {
  return {Param::in_shape("shape", node.at("output_shape").to_int_list())};
}

// axes, head (begin), tail (end), strides; without `strides` every step is 1.
std::vector<Param> slice_params(const Record& node) {
  IntList axes = node.at("axes").to_int_list();
  IntList begin = node.at("begin").to_int_list();
  IntList end = node.at("end").to_int_list();
  const Value* strides = node.get("strides");
  IntList steps = strides ? strides->to_int_list() : IntList(axes.size(), 1);
  return {Param::in_shape("axes", std::move(axes)), Param::in_shape("head", std::move(begin)),
          Param::in_shape("tail", std::move(end)), Param::in_shape("strides", std::move(steps))};
}

}  // namespace

KQ_FAMILY_ENCODER(pad, qnfx::Op::pad, kInput, pad_params)
KQ_FAMILY_ENCODER(resize, qnfx::Op::resize, kInput, resize_params, Order::inputs_first)
KQ_FAMILY_ENCODER(reshape, qnfx::Op::reshape, kInput, reshape_params)
KQ_FAMILY_ENCODER(slice, qnfx::Op::slice, kInput, slice_params)
// The permutation: output axis i takes input axis axes[i].
KQ_FAMILY_ENCODER(transpose, qnfx::Op::shuffle, kInput, layer_family::axes_params)

}  // namespace kestrova_qnf
