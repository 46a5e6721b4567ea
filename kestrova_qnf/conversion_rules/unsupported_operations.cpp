/*
 * Warns about each operation as it is recorded, keeps the records in that order, and words the two
 * messages that can end a conversion. refuse() is static: it works on the pointers it is given,
 * not on the stored list, and leaves with a ValueError. warn_passed_through() reads the stored
 * list and returns normally. Operation, node and tensor names go through shown(), which escapes
 * them under one length limit.
 */
#include "kestrova_qnf/conversion_rules/unsupported_operations.hpp"

#include <fmt/format.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"

namespace kestrova_qnf {

namespace {

constexpr std::size_t kLongestName = 256;
constexpr std::size_t kMostNamed = 20;

std::string shown(std::string_view text) { return escape_log_text(text, kLongestName); }

std::string described(const UnsupportedOperation& o) {
  std::string text = shown(o.op) + " (";
  if (!o.where.empty()) text += o.where + ", ";
  return text + "'" + shown(o.node) + "')";
}

}  // namespace

void UnsupportedOperations::record(UnsupportedOperation operation, std::string_view consequence,
                                   std::string_view why) {
  std::string where = operation.where.empty() ? std::string() : " (" + operation.where + ")";
  // Must come before the move below, after which the strings of `operation` no longer hold their
  // text.
  print_warning(fmt::format("{} '{}'{} {}: {}", shown(operation.op), shown(operation.node), where, why,
                            consequence));
  operations_.push_back(std::move(operation));
}

void UnsupportedOperations::refuse(const std::vector<const UnsupportedOperation*>& operations) {
  std::string names;
  for (std::size_t i = 0; i < operations.size() && i < kMostNamed; ++i) {
    if (i) names += ", ";
    names += described(*operations[i]);
  }
  // With 25 operations the first 20 are named and the text ends in "and 5 more".
  if (operations.size() > kMostNamed) names += fmt::format(" and {} more", operations.size() - kMostNamed);
  // The hint cuts in front of the first operation that reads a tensor the model computes
  // from its inputs; when none does, no part in front of them converts on its own.
  const bool many = operations.size() != 1;
  // This text stands unless the loop below finds an operation with a named input.
  std::string advice =
      many ? "Nothing in front of them can be converted on its own: they read only model inputs, "
             "constants and each other's results"
           : "Nothing in front of it can be converted on its own: it reads only model inputs and "
             "constants";
  // Runs over the whole list, not just the operations named above, and stops at the first that
  // yields a cut.
  for (std::size_t i = 0; i < operations.size(); ++i) {
    std::string inputs;
    for (const auto& input : operations[i]->inputs) {
      if (input.empty()) continue;
      // No blank after the comma: inputs "a", "" and "b" give "a,b", the form the option is shown
      // with.
      if (!inputs.empty()) inputs += ",";
      inputs += shown(input);
    }
    if (inputs.empty()) continue;
    // A later operation is named in full, because the user could not tell otherwise whose inputs
    // are listed.
    const std::string which =
        i == 0 ? std::string("the first")
               : fmt::format("{} '{}'", shown(operations[i]->op), shown(operations[i]->node));
    advice = fmt::format(
        "Convert the part of the model in front of them with --subgraph-outputs naming the "
        "tensors they read (for {}: --subgraph-outputs {})",
        which, inputs);
    break;
  }
  throw ValueError(fmt::format("The model's outputs depend on {} that the converter cannot import: {}. {}",
                               many ? "operations" : "an operation", names, advice));
}

void UnsupportedOperations::warn_passed_through(std::string_view log_path) const {
  // Nothing is printed without records, so a reader can call this at the end of every conversion.
  if (operations_.empty()) return;
  std::string log;
  if (!log_path.empty()) {
    // The log is named only when it holds every record.
    log = log_complete(log_path) ? fmt::format(" (their records: {})", log_path)
                                 : std::string(" (their records could not all be written to the log)");
  }
  print_warning(fmt::format(
      "{} operation{} without importer {} passed through unchanged{}: the converted model does "
      "not compute what the source model computes",
      operations_.size(), operations_.size() == 1 ? "" : "s", operations_.size() == 1 ? "was" : "were", log));
}

}  // namespace kestrova_qnf
