/*
 * Cuts text into tokens, one scan for each, and gives syntax errors their position prefix. The
 * lexer holds the current token and its successor; taking one shifts the pair and scans a new one,
 * so a lexical error is thrown while the faulty token is still only lookahead. Position, line and
 * column move together through one routine, except inside comments. Tokens view the source text
 * and do not own it.
 */
#include "kestrova_qnf/nnef_reader/parser/lexer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/nnef_reader/parser/nnef_parser.hpp"

namespace kestrova_qnf::nnef {

namespace {

// A word in this table can never be a name: read_name takes identifiers only, and the standard
// declarations go through this same lexer, so adding a word that they use as a parameter name,
// such as axis, would stop the whole table from loading.
constexpr std::array<std::string_view, 19> kKeywords = {
    "version", "extension", "graph", "fragment", "tensor",    "integer",  "scalar",
    "logical", "string",    "true",  "false",    "for",       "in",       "if",
    "else",    "yield",     "length_of", "shape_of", "range_of"};

constexpr std::array<std::string_view, 7> kTwoCharPunct = {"->", "&&", "||", "<=", ">=", "==", "!="};
constexpr std::string_view kOneCharPunct = "()[]{}<>,;:=-+*/^!?.&|";

// ASCII ranges only, whatever the locale; bytes of multi-byte characters are never letters.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void syntax_error(std::uint32_t line, std::uint32_t column, const std::string& message) {
  throw SyntaxError(fmt::format("line {}, column {}: {}", line, column, message));
}

void syntax_error(const Token& at, const std::string& message) {
  syntax_error(at.line, at.column, message);
}

std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::end: return "end of file";
    case TokenKind::identifier: return fmt::format("identifier '{}'", token.text);
    case TokenKind::keyword: return fmt::format("keyword '{}'", token.text);
    case TokenKind::integer:
    case TokenKind::scalar: return fmt::format("number {}", token.text);
    case TokenKind::string: return "a string";
    case TokenKind::punct: return fmt::format("'{}'", token.text);
  }
  return "a token";
}

Lexer::Lexer(std::string_view text) : text_(text) {
  current_ = scan();
  next_ = scan();
}

Token Lexer::take() {
  Token t = current_;
  current_ = next_;
  next_ = scan();
  return t;
}

void Lexer::fail(std::uint32_t line, std::uint32_t column, const std::string& message) const {
  syntax_error(line, column, message);
}

void Lexer::advance(std::size_t n) {
  for (std::size_t i = 0; i < n && pos_ < text_.size(); ++i) {
    const char c = text_[pos_++];
    // In CR LF the CR only moves the column and the LF ends the line, so the pair counts once; a
    // CR at the end of the text or before another character is a line break of its own.
    if (c == '\n' || (c == '\r' && (pos_ >= text_.size() || text_[pos_] != '\n'))) {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
  }
}

void Lexer::skip_space_and_comments() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      advance(1);
    } else if (c == '#') {
      const auto eol = text_.find_first_of("\r\n", pos_);
      const std::size_t stop = eol == std::string_view::npos ? text_.size() : eol;
      // A comment holds no line break, so the column can jump; the break itself is left for the
      // next round, where advance counts it.
      column_ += static_cast<std::uint32_t>(stop - pos_);
      pos_ = stop;
    } else {
      break;
    }
  }
}

Token Lexer::scan() {
  skip_space_and_comments();
  Token t;
  t.line = line_;
  t.column = column_;
  // A fresh Token has kind end, so scanning at the end of the text can be repeated and gives end
  // each time.
  if (pos_ >= text_.size()) return t;
  const std::size_t start = pos_;
  const char c = text_[pos_];
  auto finish = [&](TokenKind kind, std::size_t stop) {
    if (stop - start > kMaxTokenLength) fail(t.line, t.column, "token too long");
    t.kind = kind;
    t.text = text_.substr(start, stop - start);
    advance(stop - start);
    return t;
  };

  if (is_letter(c)) {
    std::size_t p = pos_ + 1;
    while (p < text_.size() && (is_letter(text_[p]) || is_digit(text_[p]))) ++p;
    const std::string_view word = text_.substr(start, p - start);
    const bool keyword = std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
    return finish(keyword ? TokenKind::keyword : TokenKind::identifier, p);
  }

  if (is_digit(c)) {
    std::size_t p = pos_;
    while (p < text_.size() && is_digit(text_[p])) ++p;
    bool real = false;
    if (p < text_.size() && text_[p] == '.') {
      real = true;
      ++p;
      while (p < text_.size() && is_digit(text_[p])) ++p;
    }
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
      real = true;
      ++p;
      if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
      const std::size_t digits = p;
      while (p < text_.size() && is_digit(text_[p])) ++p;
      // p still at digits means that nothing followed the e or its sign, as in 1e or 2.5e+.
      if (p == digits) fail(t.line, t.column, "exponent without digits");
    }
    if (p < text_.size() && is_letter(text_[p])) {
      fail(t.line, t.column, "a number must not run into a name");
    }
    return finish(real ? TokenKind::scalar : TokenKind::integer, p);
  }

  if (c == '\'' || c == '"') {
    const auto close = text_.find(c, pos_ + 1);
    if (close == std::string_view::npos) fail(t.line, t.column, "unterminated string");
    if (close - pos_ - 1 > kMaxTokenLength) fail(t.line, t.column, "token too long");
    t.kind = TokenKind::string;
    t.text = text_.substr(pos_ + 1, close - pos_ - 1);
    if (!valid_utf8(t.text)) fail(t.line, t.column, "string is not valid UTF-8");
    // Walks over the contents too, because a string may span lines and they must be counted.
    advance(close + 1 - pos_);
    return t;
  }

  // Pairs are tried before single characters, or -> would come out as - and >.
  if (pos_ + 1 < text_.size()) {
    const std::string_view two = text_.substr(pos_, 2);
    if (std::find(kTwoCharPunct.begin(), kTwoCharPunct.end(), two) != kTwoCharPunct.end()) {
      return finish(TokenKind::punct, pos_ + 2);
    }
  }
  if (kOneCharPunct.find(c) != std::string_view::npos) return finish(TokenKind::punct, pos_ + 1);

  // A char may be signed; the cast keeps a byte such as 0xc3 at 195 for the range test and the hex
  // output.
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) fail(t.line, t.column, fmt::format("unexpected character '{}'", c));
  fail(t.line, t.column, fmt::format("unexpected byte 0x{:02x}", byte));
}

}  // namespace kestrova_qnf::nnef
