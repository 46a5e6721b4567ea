#include "kestrova_qnf/conversion_rules/quant_grid.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kestrova_qnf/core/checked_math.hpp"

namespace kestrova_qnf {

namespace {

DoubleList entries(const Value& v) {
  if (v.is_number() || v.is_bool()) return {v.to_double()};
  return v.to_double_list();
}

// Equal entries, one entry standing for any number of equal ones.
bool same_entries(const DoubleList& a, const DoubleList& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if (a.size() != b.size() && a.size() != 1 && b.size() != 1) return false;
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[a.size() == 1 ? 0 : i] != b[b.size() == 1 ? 0 : i]) return false;
  }
  return true;
}

}  // namespace

bool has_quant_grid(const Record& node) {
  return node.contains("quant_scale") && node.contains("zero_point");
}

bool same_quant_grid(const Record& a, const Record& b) {
  if (!has_quant_grid(a) || !has_quant_grid(b)) return false;
  const DoubleList scale_a = entries(a.at("quant_scale"));
  const DoubleList scale_b = entries(b.at("quant_scale"));
  if (!same_entries(scale_a, scale_b) ||
      !same_entries(entries(a.at("zero_point")), entries(b.at("zero_point")))) {
    return false;
  }
  if (scale_a.size() <= 1 && scale_b.size() <= 1) return true;
  const Value* axis_a = a.get("quant_axis");
  const Value* axis_b = b.get("quant_axis");
  return axis_a != nullptr && axis_b != nullptr && axis_a->is_number() && axis_b->is_number() &&
         axis_a->to_int() == axis_b->to_int();
}

bool keeps_grid_of(const Record& node, const Record& source) {
  return !has_quant_grid(node) || same_quant_grid(node, source);
}

std::string quant_grid_text(const Record& node) {
  if (!has_quant_grid(node)) return "no grid";
  const DoubleList scale = entries(node.at("quant_scale"));
  // Scales are stored as float32: printed as such, they read as the model gives them.
  const std::vector<float> shown(scale.begin(), scale.end());
  std::string text = fmt::format("scale [{}], zero point [{}]", fmt::join(shown, ", "),
                                 fmt::join(entries(node.at("zero_point")), ", "));
  if (const Value* axis = node.get("quant_axis"); scale.size() > 1 && axis != nullptr) {
    text += fmt::format(", axis {}", axis->repr());
  }
  return text;
}

std::optional<std::int64_t> reshaped_axis(const IntList& in, const IntList& out, std::int64_t axis) {
  const auto rank = static_cast<std::int64_t>(in.size());
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return std::nullopt;
  const std::int64_t extent = in[static_cast<std::size_t>(axis)];
  if (extent < 0) return std::nullopt;
  // The same extents in front, open ones included (a batch kept as it is).
  if (out.size() > static_cast<std::size_t>(axis) && out[static_cast<std::size_t>(axis)] == extent &&
      std::equal(in.begin(), in.begin() + axis, out.begin())) {
    return axis;
  }
  // Otherwise as many entries in front on both sides; with an extent above 1 only one
  // position of the result has them (the products in front grow past it).
  std::int64_t before = 1;
  for (std::int64_t i = 0; i < axis; ++i) {
    const std::int64_t d = in[static_cast<std::size_t>(i)];
    if (d < 0) return std::nullopt;
    before = checked_mul(before, d, "Reshape input shape");
  }
  std::int64_t product = 1;
  for (std::size_t j = 0; j < out.size(); ++j) {
    if (product == before && out[j] == extent) return static_cast<std::int64_t>(j);
    if (out[j] < 0) return std::nullopt;
    product = checked_mul(product, out[j], "Reshape result shape");
  }
  return std::nullopt;
}

}  // namespace kestrova_qnf
