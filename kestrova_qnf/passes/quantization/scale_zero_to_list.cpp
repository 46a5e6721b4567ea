// scale_zero_to_list: every quant_scale and zero_point becomes an array, so that later
// passes can read their shape and multiply scales element by element.
// Precondition: none; only how the parameters are stored changes.

#include <fmt/format.h>

#include <cmath>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {

namespace {

// A plain number becomes a one-element array; a flat list of numbers becomes a vector
// with one entry per number (one value per channel). Arrays are kept as they are.
NdArray to_param_array(const Value& v, DType dtype, std::string_view node,
                       std::string_view key) {
  DoubleList values;
  if (v.is_number() || v.is_bool()) {
    values.push_back(v.to_double());
  } else if (v.is_int_list() || v.is_double_list() || v.is_list()) {
    try {
      values = v.to_double_list();
    } catch (const TypeError&) {
      throw ValueError(fmt::format("{} of node {} is not a list of numbers: {}", key, node,
                                   v.repr()));
    }
  } else {
    throw ValueError(
        fmt::format("{} of node {} cannot be converted to an array: {}", key, node, v.repr()));
  }
  if (dtype.is_integer()) {
    for (double d : values) {
      if (!std::isfinite(d)) {
        throw ValueError(fmt::format("cannot convert {} of node {} to integer: {}", key, node,
                                     v.repr()));
      }
    }
  }
  // astype rules: float32 rounds to nearest, integers truncate toward zero.
  return NdArray::from_doubles(dtype, values);
}

}  // namespace

void GraphPasses::scale_zero_to_list() {
  for (auto& [name, rec] : kx_nx_graph.nodes_with_data()) {
    if (Value* scale = rec->get("quant_scale"); scale && !scale->is_array()) {
      *scale = to_param_array(*scale, dtypes::float32, name, "quant_scale");
    }
    if (Value* zero = rec->get("zero_point"); zero && !zero->is_array()) {
      *zero = to_param_array(*zero, dtypes::int64, name, "zero_point");
    }
  }
}

}  // namespace kestrova_qnf
