// README.md against the code, so that it stays true for a user who scans it:
//
// - "Operators read, by format" lists, per format, the operator names the reader has an
//   importer for, between "<!-- operators:<format> -->" and "<!-- /operators -->" (names
//   separated by commas and white space; backticks and a closing full stop are ignored). Each
//   list must hold exactly the keys of the reader's importer table: an importer added or
//   removed without its README entry fails here, naming the names on either side. The TFLite
//   reader's own entries (CUSTOM and the builtin operators it reports as not supported) are
//   no importers of an operator and are not listed.
// - The "At a glance" tables quote the first words of the errors and warnings that each limit
//   ends in, in backticks between "<!-- refusals -->" and "<!-- /refusals -->", with "…"
//   where the message fills in a name or a number. Every piece between the "…" marks must
//   occur in the converter's sources (kestrova_qnf/, tests left out): a message reworded
//   without the README fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/nnef_reader/importer_table.hpp"
#include "kestrova_qnf/onnx_reader/importer_template.hpp"
#include "kestrova_qnf/tflite_reader/importer_template.hpp"
#include "kestrova_qnf/zidud_reader/importer_template.hpp"

namespace kestrova_qnf {
namespace {

namespace fs = std::filesystem;

using Names = std::set<std::string, std::less<>>;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& readme() {
  static const std::string text = file_text(fs::path(KQ_SOURCE_DIR) / "README.md");
  return text;
}

// The text between the line holding `open` and the next line holding `close`; empty with a
// test failure when either marker is missing.
std::string between_markers(const std::string& text, std::string_view open, std::string_view close) {
  const auto start = text.find(open);
  if (start == std::string::npos) {
    ADD_FAILURE() << "README.md has no marker " << open;
    return {};
  }
  const auto body = start + open.size();
  const auto end = text.find(close, body);
  if (end == std::string::npos) {
    ADD_FAILURE() << "README.md has no " << close << " after " << open;
    return {};
  }
  return text.substr(body, end - body);
}

Names listed_operators(std::string_view format) {
  const std::string list = between_markers(readme(), "<!-- operators:" + std::string(format) + " -->",
                                           "<!-- /operators -->");
  Names names;
  std::string name;
  const auto flush = [&] {
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (!name.empty()) names.insert(name);
    name.clear();
  };
  for (const char c : list) {
    if (c == ',' || c == ' ' || c == '\n' || c == '\t') {
      flush();
    } else if (c != '`') {
      name += c;
    }
  }
  flush();
  return names;
}

template <class Table>
Names keys_of(const Table& table) {
  Names names;
  for (const auto& entry : table) names.emplace(entry.first);
  return names;
}

Names tflite_operators() {
  Names names = keys_of(tflite_reader::importer_table());
  for (const auto& own : tflite_reader::core_importers()) names.erase(std::string(own.builtin_name));
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "none" : text;
}

TEST(ReadmeOperatorLists, EachFormatListsExactlyTheOperatorsItsReaderImports) {
  const std::vector<std::pair<std::string_view, std::function<Names()>>> formats = {
      {"tflite", tflite_operators},
      {"onnx", [] { return keys_of(onnx_reader::importer_table()); }},
      {"nnef", [] { return keys_of(nnef_reader::importer_table()); }},
      {"zidud", [] { return keys_of(zidud_reader::importer_table()); }},
  };
  for (const auto& [format, imported] : formats) {
    const Names listed = listed_operators(format);
    const Names table = imported();
    ASSERT_FALSE(table.empty()) << format;
    std::vector<std::string> missing, extra;
    std::set_difference(table.begin(), table.end(), listed.begin(), listed.end(), std::back_inserter(missing));
    std::set_difference(listed.begin(), listed.end(), table.begin(), table.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty() && extra.empty())
        << "README.md's " << format << " operator list differs from the reader's importer table:\n"
        << "  imported but not listed: " << joined(missing) << "\n"
        << "  listed without importer: " << joined(extra);
  }
}

// The converter's own sources, tests and test support left out.
std::string converter_sources() {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(KQ_SOURCE_DIR) / "kestrova_qnf")) {
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    if (name.ends_with("_test.cpp") || name.find("test_support") != std::string::npos) continue;
    all += file_text(entry.path());
  }
  return all;
}

// The backticked texts of the tables, cut at "…" into the pieces the code spells out; the
// quotes, colons, commas and spaces at the ends of a piece may belong to the format that
// fills in the name around it, and are left out.
std::vector<std::string> quoted_pieces(const std::string& tables) {
  std::vector<std::string> pieces;
  constexpr std::string_view kEllipsis = "…";
  std::size_t at = 0;
  while ((at = tables.find('`', at)) != std::string::npos) {
    const auto end = tables.find('`', at + 1);
    if (end == std::string::npos) break;
    std::string_view quote(tables.data() + at + 1, end - at - 1);
    at = end + 1;
    while (!quote.empty()) {
      const auto cut = quote.find(kEllipsis);
      std::string_view piece = quote.substr(0, cut);
      quote = cut == std::string_view::npos ? std::string_view{} : quote.substr(cut + kEllipsis.size());
      constexpr std::string_view kJoints = " ':,";
      while (!piece.empty() && kJoints.find(piece.front()) != std::string_view::npos) piece.remove_prefix(1);
      while (!piece.empty() && kJoints.find(piece.back()) != std::string_view::npos) piece.remove_suffix(1);
      if (!piece.empty()) pieces.emplace_back(piece);
    }
  }
  return pieces;
}

TEST(ReadmeAtAGlance, QuotedMessagesAreTheConvertersOwn) {
  const std::string tables = between_markers(readme(), "<!-- refusals -->", "<!-- /refusals -->");
  const std::vector<std::string> pieces = quoted_pieces(tables);
  ASSERT_FALSE(pieces.empty()) << "the At a glance tables quote no message";
  const std::string sources = converter_sources();
  for (const auto& piece : pieces) {
    EXPECT_TRUE(sources.find(piece) != std::string::npos)
        << "README.md's At a glance tables quote \"" << piece
        << "\", which no source under kestrova_qnf/ spells out";
  }
}

}  // namespace
}  // namespace kestrova_qnf
