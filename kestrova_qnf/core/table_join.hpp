#pragma once
// The one joiner of name tables (a reader's importers, the writer's encoders) from their
// per-family lists.

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

// Joins the lists ({name, value} entries) into one map. A name that `known` refuses is an
// AssertionFailure "<what> registered under '<name>', which is <unknown_text>"; a name listed
// twice, or an empty value, is one too. Tables are built once.
template <class Value, class Entry, class Known>
std::unordered_map<std::string_view, Value> join_tables(std::initializer_list<std::vector<Entry>> lists,
                                                        Known&& known, std::string_view what,
                                                        std::string_view unknown_text) {
  std::unordered_map<std::string_view, Value> out;
  for (const auto& list : lists) {
    for (const auto& [name, value] : list) {
      if (!known(name)) {
        throw AssertionFailure(std::string(what) + " registered under '" + std::string(name) +
                               "', which is " + std::string(unknown_text));
      }
      if (value == nullptr || !out.emplace(name, value).second) {
        throw AssertionFailure(std::string(what) + " for '" + std::string(name) +
                               "' is registered twice or empty");
      }
    }
  }
  return out;
}

// The same, for a table whose lists are the only record of its names.
template <class Value, class Entry>
std::unordered_map<std::string_view, Value> join_tables(std::initializer_list<std::vector<Entry>> lists,
                                                        std::string_view what) {
  return join_tables<Value>(lists, [](std::string_view) { return true; }, what, "");
}

}  // namespace kestrova_qnf
