/*
 * Lets the clean-up steps read node records whose values come in several types: a value of an
 * unexpected type ends as an empty view, a count of 1 or a ValueError naming the node.
 */
#include "kestrova_qnf/onnx_reader/cleanup/fold_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::onnx_cleanup {

std::string_view text_or_empty(const Record& node, std::string_view key) {
  const Value* v = node.get(key);
  return v != nullptr && v->is_text() ? std::string_view(v->as_text()) : std::string_view();
}

bool is_output(const std::vector<std::string>& output_names, const std::string& name) {
  return std::find(output_names.begin(), output_names.end(), name) != output_names.end();
}

IntList int_list(const Record& node, std::string_view node_name, std::string_view key) {
  const Value* v = node.get(key);
  if (v != nullptr && (v->is_int_list() || v->is_list() || v->is_double_list())) {
    try {
      // A list can still hold entries that are no integers; that TypeError is swallowed so that it
      // ends in the same ValueError as an absent key.
      return v->to_int_list();
    } catch (const TypeError&) {
    }
  }
  throw ValueError(fmt::format("Node '{}' has no integer list under '{}'", node_name, key));
}

std::int64_t scale_count(const Value& scale) {
  if (scale.is_array()) return scale.as_array().size();
  if (scale.is_int_list()) return static_cast<std::int64_t>(scale.as_int_list().size());
  if (scale.is_double_list()) return static_cast<std::int64_t>(scale.as_double_list().size());
  if (scale.is_list()) return static_cast<std::int64_t>(scale.as_list().size());
  return 1;
}

}  // namespace kestrova_qnf::onnx_cleanup
