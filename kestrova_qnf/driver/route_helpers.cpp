#include "kestrova_qnf/driver/route_helpers.hpp"

#include <cerrno>
#include <cstdlib>

#include "kestrova_qnf/driver/file_paths.hpp"

namespace kestrova_qnf::route {

bool holds_keras_saved_model(const std::string& path) {
  for (const char* entry : {"fingerprint.pb", "keras_metadata.pb", "saved_model.pb"}) {
    if (!paths::exists(paths::join(path, entry))) return false;
  }
  return true;
}

std::optional<SubgraphNames> requested_subgraph(const SubgraphNames& subgraph_names) {
  if (subgraph_names.first.empty() && subgraph_names.second.empty()) return std::nullopt;
  return subgraph_names;
}

std::pair<std::string, std::string> unpack_pair(const TextList& values) {
  if (values.size() > 2) throw ValueError("too many values to unpack (expected 2)");
  if (values.size() < 2) {
    throw ValueError("not enough values to unpack (expected 2, got " +
                     std::to_string(values.size()) + ")");
  }
  return {values[0], values[1]};
}

double leading_version_number(const std::string& version) {
  const std::string head = version.substr(0, 2);
  // Surrounding blanks are allowed, as a decimal number reader allows them.
  const auto first = head.find_first_not_of(" \t\n\r\f\v");
  const auto last = head.find_last_not_of(" \t\n\r\f\v");
  const std::string digits =
      first == std::string::npos ? std::string() : head.substr(first, last - first + 1);
  bool plain = !digits.empty();
  for (char c : digits) plain = plain && ((c >= '0' && c <= '9') || c == '.');
  if (plain && digits != ".") {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(digits.c_str(), &end);
    if (errno == 0 && end == digits.c_str() + digits.size()) return value;
  }
  throw ValueError("could not convert string to float: '" + head + "'");
}

ModelBytes convert_with_one_retry(TFLiteConverter& converter, bool TFLiteConverter::*switch_off) {
  ModelBytes model;
  bool failed = false;
  try {
    model = converter.convert();
  } catch (const std::exception&) {
    failed = true;  // dropped without a message
  }
  if (failed) {
    converter.*switch_off = false;
    model = converter.convert();
  }
  return not_null(std::move(model), "The TensorFlow Lite conversion");
}

}  // namespace kestrova_qnf::route
