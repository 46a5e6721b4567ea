#pragma once
// Small steps shared by the clean-up steps that fold, relabel or rewrite nodes in place.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::onnx_cleanup {

// A node's `op` (the record vocabulary's: KeyError when it has none, TypeError when it is no
// text).
using model_graph::op_of;
// The text under `key`, or an empty view when the key is absent or holds no text.
std::string_view text_or_empty(const Record& node, std::string_view key);
// Whether `name` is one of the model's output names.
bool is_output(const std::vector<std::string>& output_names, const std::string& name);
// The integer list under `key`; ValueError naming the node and the key when the value is
// absent or no integer list.
IntList int_list(const Record& node, std::string_view node_name, std::string_view key);
// How many scales a `quant_scale` value holds: the entries of an array or a list, 1 for a
// single number.
std::int64_t scale_count(const Value& scale);

}  // namespace kestrova_qnf::onnx_cleanup
