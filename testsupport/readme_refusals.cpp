/*
 * Finds the README table row that documents a given error. The README is read and its marked
 * section parsed into rows once, on first use, and both results are kept in function-local
 * statics. listed_refusal then filters the rows by format and error kind, and matches the
 * backticked message patterns of each remaining row against the error's text.
 */
#include "testsupport/readme_refusals.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::testsupport {

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& readme_text() {
  static const std::string text = file_text(std::string(KQ_TESTSUPPORT_SOURCE_DIR) + "/README.md");
  return text;
}

// The closing marker is searched for only after the opening one. Nothing is returned when either
// is missing, while adjacent markers give an empty string.
std::optional<std::string> between_markers(const std::string& text, std::string_view open, std::string_view close) {
  const auto start = text.find(open);
  if (start == std::string::npos) return std::nullopt;
  const auto body = start + open.size();
  const auto end = text.find(close, body);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(body, end - body);
}

std::vector<RefusalRow> refusal_rows(const std::string& readme) {
  const auto tables = between_markers(readme, "<!-- refusals -->", "<!-- /refusals -->");
  std::vector<RefusalRow> rows;
  if (!tables) return rows;
  std::istringstream lines(*tables);
  std::string line, format;
  while (std::getline(lines, line)) {
    // A line such as "Every format:" names the format of the rows below it, until the next such
    // line.
    if (!line.empty() && line.back() == ':' && line.front() != '|') format = line.substr(0, line.size() - 1);
    // This drops the header row, and also a separator written as |---|, which lacks the space
    // after the bar.
    if (!line.starts_with("| ") || line.starts_with("| What ")) continue;
    // The row "| a | K b |" has its first " | " at 3, so the first cell is the 1 character from
    // position 2, "a", and the rest becomes "K b" once the closing bar is cut.
    const auto middle = line.find(" | ");
    if (middle == std::string::npos) continue;
    std::string ends_in = line.substr(middle + 3);
    if (ends_in.ends_with(" |")) ends_in.resize(ends_in.size() - 2);
    rows.push_back({format, line.substr(2, middle - 2), ends_in});
  }
  return rows;
}

// Backticks are taken in pairs, and one left without a partner ends the search.
std::vector<std::string> backticked(std::string_view text) {
  std::vector<std::string> quotes;
  std::size_t at = 0;
  while ((at = text.find('`', at)) != std::string_view::npos) {
    const auto end = text.find('`', at + 1);
    if (end == std::string_view::npos) break;
    quotes.emplace_back(text.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return quotes;
}

// Splits a pattern at each ellipsis, which stands for variable text. "cannot read '…': bad" gives
// "cannot read" and "bad", as the joining punctuation is trimmed from both ends of a piece.
std::vector<std::string> pieces_of(std::string_view quote) {
  constexpr std::string_view kEllipsis = "…";
  std::vector<std::string> pieces;
  while (!quote.empty()) {
    const auto cut = quote.find(kEllipsis);
    std::string_view piece = quote.substr(0, cut);
    quote = cut == std::string_view::npos ? std::string_view{} : quote.substr(cut + kEllipsis.size());
    constexpr std::string_view kJoints = " ':,";
    while (!piece.empty() && kJoints.find(piece.front()) != std::string_view::npos) piece.remove_prefix(1);
    while (!piece.empty() && kJoints.find(piece.back()) != std::string_view::npos) piece.remove_suffix(1);
    if (!piece.empty()) pieces.emplace_back(piece);
  }
  return pieces;
}

// Each search starts where the previous piece ended, so pieces cannot overlap: "ab" followed by
// "b" is not found in "ab". An empty list always matches, which is why listed_refusal rules it out
// first.
bool holds_in_order(const std::string& text, const std::vector<std::string>& pieces) {
  std::size_t at = 0;
  for (const auto& piece : pieces) {
    const auto found = text.find(piece, at);
    if (found == std::string::npos) return false;
    at = found + piece.size();
  }
  return true;
}

// The first matching row in README order wins; an empty string means that no row matches or that
// the exception is not an Error.
std::string listed_refusal(const std::exception& error, const std::vector<std::string>& formats) {
  const auto* own = dynamic_cast<const Error*>(&error);
  if (own == nullptr) return {};
  const std::string message = error.what();
  static const std::vector<RefusalRow> rows = refusal_rows(readme_text());
  for (const RefusalRow& row : rows) {
    if (row.format != "Every format" && std::find(formats.begin(), formats.end(), row.format) == formats.end()) continue;
    // The first word of the row's last cell must equal the error's kind.
    if (row.ends_in.substr(0, row.ends_in.find(' ')) != own->kind()) continue;
    for (const std::string& quote : backticked(row.ends_in)) {
      const std::vector<std::string> pieces = pieces_of(quote);
      if (pieces.empty() || !holds_in_order(message, pieces)) continue;
      // A pattern that does not open with an ellipsis must match from the very start of the
      // message.
      if (!quote.starts_with("…") && !message.starts_with(pieces.front())) continue;
      return row.what;
    }
  }
  return {};
}

}  // namespace kestrova_qnf::testsupport
