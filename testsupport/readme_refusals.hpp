#pragma once
// README.md's "At a glance" tables of what each format refuses (between "<!-- refusals -->"
// and "<!-- /refusals -->"), read as the checks need them: the rows, the texts they quote,
// and whether an error is one of the refusals they list. Only tests include it.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_qnf::testsupport {

// One row of the tables: its format (the line above the table: "Every format", "TFLite",
// "ONNX", ...), what it names, and what it ends in ("ValueError `…`").
struct RefusalRow {
  std::string format, what, ends_in;
};

// The text of the file at `path` ("" when it cannot be read).
std::string file_text(const std::string& path);
// README.md of this source tree.
const std::string& readme_text();
// The text between `open` and the next `close` after it; nullopt when either is missing.
std::optional<std::string> between_markers(const std::string& text, std::string_view open, std::string_view close);

// The rows of the tables of `readme` (empty when its markers are missing).
std::vector<RefusalRow> refusal_rows(const std::string& readme);
// The backticked texts of `text`.
std::vector<std::string> backticked(std::string_view text);
// A quoted text cut at "…" into the pieces the message spells out; the quotes, colons, commas
// and spaces at the ends of a piece may belong to the format that fills in the name around
// it, and are left out.
std::vector<std::string> pieces_of(std::string_view quote);
// Whether `text` holds the pieces in order.
bool holds_in_order(const std::string& text, const std::vector<std::string>& pieces);

// The row of README.md's tables (of the formats named, and of "Every format") whose error
// kind and quoted text `error` has: its "what", or "" when no row lists it. An error that is
// not one of the converter's own (no kind) or a row that quotes no text lists nothing. A
// quote's first piece, unless the quote opens with "…", starts the message.
std::string listed_refusal(const std::exception& error, const std::vector<std::string>& formats);

}  // namespace kestrova_qnf::testsupport
