#pragma once
// The one table of a reader's operation importers, joined from its per-family lists.

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

// Joins the lists ({name, importer} entries) into one map. A name that `known` refuses is
// an AssertionFailure "<what> registered under '<name>', which is <unknown_text>"; a name
// listed twice, or an empty importer, is one too. Readers build their table once.
template <class Importer, class Entry, class Known>
std::unordered_map<std::string_view, Importer> join_importer_tables(
    std::initializer_list<std::vector<Entry>> lists, Known&& known, std::string_view what,
    std::string_view unknown_text) {
  std::unordered_map<std::string_view, Importer> out;
  for (const auto& list : lists) {
    for (const auto& [name, importer] : list) {
      if (!known(name)) {
        throw AssertionFailure(std::string(what) + " registered under '" + std::string(name) +
                               "', which is " + std::string(unknown_text));
      }
      if (importer == nullptr || !out.emplace(name, importer).second) {
        throw AssertionFailure(std::string(what) + " for '" + std::string(name) +
                               "' is registered twice or empty");
      }
    }
  }
  return out;
}

}  // namespace kestrova_qnf
