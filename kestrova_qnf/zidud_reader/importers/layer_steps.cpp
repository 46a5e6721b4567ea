// The steps the layer family's importers share.
#include "kestrova_qnf/zidud_reader/importers/layer_steps.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/float32_range.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/conversion_rules/window.hpp"

namespace kestrova_qnf::zidud_reader {

// Reads attributes, window sizes and weights for the layer importers, throwing errors that name
// the node instead of returning a doubtful result. For weights, an importer first takes the node's
// entry with weights_entry, then passes that entry to weight_role for each required array and to
// layer_bias for the optional one. Both send what they return through checked_weight, so the
// float32 range check applies on either path. The functions here add no graph nodes; they read the
// reader and the IR node only.
IntList attr_ints(const zidud_ir::NodeDef& dnn_node, std::string_view key) {
  return attr_int_list(dnn_node, {key}).value_or(IntList{});
}

// For example, an extent of 5 padded by 1 and 1 is 7; a window of 3 with stride 2 and dilation 1
// gives (7 - 3) / 2 + 1 = 3. With dilation 2 the window spans 5, which gives 2.
std::int64_t window_extent(const zidud_ir::NodeDef& dnn_node, std::int64_t in, std::int64_t head,
                           std::int64_t tail, std::int64_t window, std::int64_t stride, std::int64_t dilation) {
  const std::string what = fmt::format("The output extent of {} {}", dnn_node.op(), dnn_node.name());
  // The padding is added with checked arithmetic, before the window rule sees the sum.
  const std::int64_t padded = checked_add(checked_add(in, head, what), tail, what);
  const std::int64_t out = window_output(padded, window, stride, dilation, WindowRounding::down, what);
  // Callers put the result straight into an output shape, so it is at least 1 on return.
  if (out < 1) {
    throw OperandShapeError(fmt::format("{} {}: a window of {} (dilation {}) does not fit an input extent of {} "
                                        "padded by {} and {}: the layer has no output",
                                        dnn_node.op(), dnn_node.name(), window, dilation, in, head, tail));
  }
  return out;
}

void require_channels_last(const zidud_ir::NodeDef& dnn_node) {
  // An absent attribute and an empty one both count as channels-last.
  const std::string format = attr_text(dnn_node, {"data_format"}).value_or("");
  if (format.empty() || format == "NHWC") return;
  throw ValueError(fmt::format("{} {}: data_format \"{}\" does not convert; this operator converts in the "
                               "channels-last layout (NHWC) only",
                               dnn_node.op(), dnn_node.name(), escape_log_text(format, 64)));
}

namespace {
// The path is empty when weights were set on the reader without a file name, so the messages need
// a wording without one.
std::string weights_file_text(const ZIdudImporter& reader) {
  return reader.weights_path.empty() ? "the weights file" : "the weights file '" + reader.weights_path + "'";
}

// A weight as it enters the graph: float64 values beyond float32's range are refused naming
// the node and the role.
const NdArray& checked_weight(const zidud_ir::NodeDef& dnn_node, const std::string& role, const NdArray& weight) {
  refuse_values_beyond_float32(weight, dnn_node.name(), {}, fmt::format("its weight '{}'", role));
  return weight;
}
}  // namespace

// The result refers into reader.weights, so it holds only while that entry stays in the map.
const WeightsEntry& weights_entry(const ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  auto it = reader.weights.find(dnn_node.name());
  if (it == reader.weights.end()) {
    throw ValueError(fmt::format("{} '{}': {} holds no weights for this node", dnn_node.op(), dnn_node.name(),
                                 weights_file_text(reader)));
  }
  return it->second;
}

const NdArray& weight_role(const ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node, const WeightsEntry& entry,
                           const std::string& role) {
  auto it = entry.find(role);
  if (it == entry.end()) {
    // The roles that are present go into the message, in the map's key order, so a misnamed role
    // shows up.
    std::vector<std::string> held;
    for (const auto& [key, array] : entry) held.push_back("'" + key + "'");
    throw ValueError(fmt::format("{} '{}': {} holds no '{}' for this node (its entry holds {})", dnn_node.op(),
                                 dnn_node.name(), weights_file_text(reader), role,
                                 held.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(held, ", "))));
  }
  return checked_weight(dnn_node, role, it->second);
}

std::optional<NdArray> layer_bias(const ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node,
                                  const WeightsEntry& entry) {
  // The flag stays optional because absent and false part ways below when the entry holds a bias:
  // absent warns and applies it, false throws.
  const std::optional<bool> flag = attr_flag(dnn_node, {"use_bias"});
  // A true flag makes the bias mandatory: weight_role throws if the entry lacks it.
  if (flag.value_or(false)) return weight_role(reader, dnn_node, entry, "bias");
  auto it = entry.find("bias");
  if (it == entry.end()) return std::nullopt;
  // A node that says it has none while the file holds one: the model contradicts itself,
  // and either reading computes something the other does not.
  if (flag) {
    throw ValueError(fmt::format("{} '{}' says it has no bias (\"use_bias\" false), but {} holds one for it: the "
                                 "model does not say which the layer computes",
                                 dnn_node.op(), dnn_node.name(), weights_file_text(reader)));
  }
  print_warning(fmt::format("{} '{}' says it has no bias (\"use_bias\" absent), but {} holds one for it: the bias "
                            "is applied",
                            escape_log_text(dnn_node.op(), 256), escape_log_text(dnn_node.name(), 256),
                            weights_file_text(reader)));
  // The entry was already found above, so only the range check remains; the array is copied into
  // the returned optional.
  return checked_weight(dnn_node, "bias", it->second);
}

}  // namespace kestrova_qnf::zidud_reader
