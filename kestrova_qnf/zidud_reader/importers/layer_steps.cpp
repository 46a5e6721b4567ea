// The steps the layer family's importers share.
#include "kestrova_qnf/zidud_reader/importers/layer_steps.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"

namespace kestrova_qnf::zidud_reader {

IntList attr_ints(const zidud_ir::NodeDef& dnn_node, std::string_view key) {
  const auto& values = get_attr(dnn_node, key).list().i();
  return IntList(values.begin(), values.end());
}

namespace {
std::string weights_file_text(const ZIdudImporter& reader) {
  return reader.weights_path.empty() ? "the weights file" : "the weights file '" + reader.weights_path + "'";
}
}  // namespace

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
    std::vector<std::string> held;
    for (const auto& [key, array] : entry) held.push_back("'" + key + "'");
    throw ValueError(fmt::format("{} '{}': {} holds no '{}' for this node (its entry holds {})", dnn_node.op(),
                                 dnn_node.name(), weights_file_text(reader), role,
                                 held.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(held, ", "))));
  }
  return it->second;
}

std::optional<NdArray> layer_bias(const ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node,
                                  const WeightsEntry& entry) {
  const auto& flag = get_attr(dnn_node, "use_bias");
  if (flag.b()) return weight_role(reader, dnn_node, entry, "bias");
  auto it = entry.find("bias");
  if (it == entry.end()) return std::nullopt;
  print_warning(fmt::format("{} '{}' says it has no bias (\"use_bias\" {}), but {} holds one for it: the bias "
                            "is applied",
                            escape_log_text(dnn_node.op(), 256), escape_log_text(dnn_node.name(), 256),
                            flag.value_case() == zidud_ir::AttrValue::kB ? "false" : "absent",
                            weights_file_text(reader)));
  return it->second;
}

}  // namespace kestrova_qnf::zidud_reader
