#include "kestrova_qnf/model_writer/encoders/encoder_table.hpp"

#include <algorithm>
#include <unordered_map>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

std::vector<EncoderEntry> assemble_encoder_table(const std::vector<EncoderEntries>& families) {
  std::vector<EncoderEntry> table;
  for (const auto& family : families) {
    for (const auto& entry : family) {
      if (!model_graph::is_writer_op(entry.op)) {
        throw AssertionFailure("encoder table: '" + std::string(entry.op) +
                               "' is not an op of the writer's vocabulary");
      }
      if (!entry.method) {
        throw AssertionFailure("encoder table: no member function for '" +
                               std::string(entry.op) + "'");
      }
      const bool listed = std::any_of(table.begin(), table.end(),
                                      [&](const EncoderEntry& e) { return e.op == entry.op; });
      if (listed) {
        throw AssertionFailure("encoder table: '" + std::string(entry.op) +
                               "' has two encoders");
      }
      table.push_back(entry);
    }
  }
  return table;
}

EncoderMethod find_encoder(std::string_view op) {
  static const std::unordered_map<std::string_view, EncoderMethod> table = [] {
    std::unordered_map<std::string_view, EncoderMethod> map;
    for (const auto& entry :
         assemble_encoder_table({core_encoders(), weight_encoders(), elementwise_encoders()})) {
      map.emplace(entry.op, entry.method);
    }
    return map;
  }();
  auto it = table.find(op);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace kestrova_qnf
