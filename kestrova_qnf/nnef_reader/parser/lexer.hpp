#pragma once
// Tokens of the NNEF text formats (graph.nnef and the operation declarations of the
// standard library).
//
// - whitespace: space, tab, CR, LF (CR LF is one line break); `#` starts a comment that
//   runs to the end of the line;
// - identifiers: a letter or `_`, then letters, digits and `_`; the format's keywords are
//   never identifiers;
// - numbers: decimal digits (an integer), or digits with a `.` part and/or an exponent (a
//   scalar); no sign (a `-` is a token of its own), no leading `.`, no inf or nan;
// - strings: between '...' or "...", no escapes, ending at the next quote of the same kind;
// - punctuation: the two-character tokens -> && || <= >= == != and single characters.
//
// Every token carries its line and column (1-based) for messages. Tokens longer than
// kMaxTokenLength are refused, so a hostile file cannot make one token as big as itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova_qnf::nnef {

inline constexpr std::size_t kMaxTokenLength = 1 << 16;

enum class TokenKind { end, identifier, keyword, integer, scalar, string, punct };

struct Token {
  TokenKind kind = TokenKind::end;
  std::string_view text;  // for strings: the contents between the quotes
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool is(TokenKind k, std::string_view t) const { return kind == k && text == t; }
  bool is_punct(std::string_view t) const { return is(TokenKind::punct, t); }
  bool is_keyword(std::string_view t) const { return is(TokenKind::keyword, t); }
};

// A human-readable name for a token in messages ("identifier 'x'", "'('", "end of file").
std::string describe(const Token& token);

// Splits text into tokens on demand. The text must outlive the lexer and its tokens.
class Lexer {
 public:
  explicit Lexer(std::string_view text);

  // The current token, and the one after it.
  const Token& peek() const { return current_; }
  const Token& peek_next() const { return next_; }
  // Returns the current token and moves on.
  Token take();

 private:
  Token scan();
  void skip_space_and_comments();
  void advance(std::size_t n);
  [[noreturn]] void fail(std::uint32_t line, std::uint32_t column, const std::string& message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
  Token current_;
  Token next_;
};

// A ValueError whose text begins with "line L, column C: ".
[[noreturn]] void syntax_error(std::uint32_t line, std::uint32_t column, const std::string& message);
[[noreturn]] void syntax_error(const Token& at, const std::string& message);

}  // namespace kestrova_qnf::nnef
