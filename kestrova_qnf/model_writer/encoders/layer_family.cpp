/*
 * Writes one layer from a member's description and converts loosely typed node values into
 * parameter data. write_member puts the name, shape, parameters and operand indices into the
 * builder first and calls generate_layer last, because FlatBuffers children must exist before the
 * table that refers to them. The value helpers keep no state; scalar_data and integer_reading both
 * unwrap array elements through element_value.
 */
#include "kestrova_qnf/model_writer/encoders/layer_family.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::layer_family {

namespace {

// The one element of an array as a scalar value of its kind.
Value element_value(const NdArray& array) {
  if (array.dtype().is_bool()) return Value(array.get_int(0) != 0);
  if (array.dtype().is_integer()) return Value(array.get_int(0));
  return Value(array.get_double(0));
}

std::int64_t parse_integer(const std::string& text, std::string_view what) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  if (first != std::string::npos) {
    std::string_view digits(text.data() + first, last - first + 1);
    // from_chars accepts a leading minus but no plus, so "+7" is parsed as "7"; a lone "+" is kept
    // and fails below.
    if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The whole trimmed text must be consumed: "12a" stops at the "a" and is refused, as is a
    // number beyond 64 bits, which sets ec.
    if (ec == std::errc() && end == digits.data() + digits.size()) return out;
  }
  throw ValueError(fmt::format("{} {} is not an integer", what, Value(text).repr()));
}

}  // namespace

LayerOffset write_member(BetterBuilder& builder, const LayersMap& layers, const std::string& name,
                         const Record& node, const AltName& alt_name, const Member& member) {
  const StringOffset layer_name = encoder_steps::layer_name(builder, name, alt_name);
  const Int32VectorOffset shape = encoder_steps::layer_shape(builder, node);
  std::optional<UInt32VectorOffset> inputs;
  std::optional<ParamsOffset> params;
  auto write_inputs = [&] {
    inputs = encoder_steps::inputs_vector(builder, layers,
                                          encoder_steps::operand_names(node, member.operands));
  };
  auto write_params = [&] {
    if (member.params) params = encoder_steps::params_vector(builder, member.params(node));
  };
  // The order decides both which missing key is reported first and how the vectors are laid out in
  // the buffer.
  if (member.order == Order::params_first) {
    write_params();
    write_inputs();
  } else {
    write_inputs();
    write_params();
  }
  return KestrovaExporter::generate_layer(builder, node, member.op, layer_name, shape, inputs,
                                          params);
}

Value scalar_data(const Value& value) {
  // Only zero dimensions count: an array of shape [1] stays an array here, though integer_reading
  // would take its element.
  if (value.is_array() && value.as_array().ndim() == 0) return element_value(value.as_array());
  return value;
}

std::int64_t integer_reading(const Value& value, std::string_view what) {
  switch (value.kind()) {
    case Value::Kind::boolean:
    case Value::Kind::integer:
      return value.to_int();
    case Value::Kind::number: {
      // Truncation goes toward zero, so -2.7 gives -2. The lower bound, -2^63, is itself a valid
      // int64 and passes.
      const double d = std::trunc(value.to_double());
      // 2^63 is the first double past the int64 range.
      if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        throw ValueError(fmt::format("{} {} has no integer value", what, value.repr()));
      }
      return static_cast<std::int64_t>(d);
    }
    case Value::Kind::text:
      return parse_integer(value.as_text(), what);
    case Value::Kind::array:
      if (value.as_array().size() == 1) {
        // Recurses once at most, since element_value returns a scalar. Empty and longer arrays
        // fall through to the TypeError.
        return integer_reading(element_value(value.as_array()), what);
      }
      break;
    default:
      break;
  }
  throw TypeError(fmt::format("{} must be a number, not {} {}", what, value.kind_name(),
                              value.repr()));
}

// Yields an integer, not a boolean, so the parameter is carried as a number.
Value flag(const Value& value) { return Value(value.truthy() ? 1 : 0); }

std::vector<encoder_steps::Param> axes_params(const Record& node) {
  return {encoder_steps::Param::in_shape("axes", node.at("axes").to_int_list())};
}

}  // namespace kestrova_qnf::layer_family
