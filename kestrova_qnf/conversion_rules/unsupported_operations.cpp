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

void UnsupportedOperations::record(UnsupportedOperation operation, std::string_view consequence) {
  std::string where = operation.where.empty() ? std::string() : " (" + operation.where + ")";
  print_warning(fmt::format("{} '{}'{} has no importer: {}", shown(operation.op), shown(operation.node),
                            where, consequence));
  operations_.push_back(std::move(operation));
}

void UnsupportedOperations::refuse(const std::vector<const UnsupportedOperation*>& operations) {
  std::string names;
  for (std::size_t i = 0; i < operations.size() && i < kMostNamed; ++i) {
    if (i) names += ", ";
    names += described(*operations[i]);
  }
  if (operations.size() > kMostNamed) names += fmt::format(" and {} more", operations.size() - kMostNamed);
  std::string hint;
  if (!operations.empty() && !operations.front()->inputs.empty()) {
    std::string inputs;
    for (const auto& input : operations.front()->inputs) {
      if (input.empty()) continue;
      if (!inputs.empty()) inputs += ",";
      inputs += shown(input);
    }
    if (!inputs.empty()) hint = fmt::format(" (for the first: --subgraph-outputs {})", inputs);
  }
  throw ValueError(fmt::format(
      "The model's outputs depend on {} that the converter cannot import: {}. Convert the part "
      "of the model in front of them with --subgraph-outputs naming the tensors they read{}",
      operations.size() == 1 ? "an operation" : "operations", names, hint));
}

void UnsupportedOperations::warn_passed_through(std::string_view log_path) const {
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
