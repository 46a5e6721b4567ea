/*
 * Joins the family tables into one op-to-method map and answers lookups from it.
 */
#include "kestrova_qnf/model_writer/encoders/encoder_table.hpp"

#include "kestrova_qnf/core/table_join.hpp"

namespace kestrova_qnf {

std::unordered_map<std::string_view, EncoderMethod> assemble_encoder_table(
    std::initializer_list<EncoderEntries> families) {
  return join_tables<EncoderMethod>(families, model_graph::is_writer_op, "encoder",
                                    "not an op of the writer's vocabulary");
}

EncoderMethod find_encoder(std::string_view op) {
  // Built on the first lookup; if the join throws, the static stays uninitialised and the next
  // call builds it again.
  static const std::unordered_map<std::string_view, EncoderMethod> table =
      assemble_encoder_table({core_encoders(), weight_encoders(), elementwise_encoders()});
  auto it = table.find(op);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace kestrova_qnf
