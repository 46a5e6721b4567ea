/*
 * Reads and writes the opening of an array file. Reading checks magic and version, takes the
 * header length from a field whose width depends on the version, and hands just that slice to a
 * small recursive-descent parser, which either consumes it completely or throws. Writing produces
 * version 1.0 with the same layout, so its output can be read back.
 */
#include "kestrova_qnf/core/array_file.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::array_file {

namespace {

constexpr std::uint8_t kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

// The header dictionary of an array file: a Python literal with exactly the keys descr,
// fortran_order and shape. Only what such a header can hold is understood: texts in
// quotes, True/False, and tuples of integers (a Python 2 writer may add an "L" suffix).
class HeaderParser {
 public:
  // Keeps a view and a reference, so the header text and the file's name must outlive the parser.
  HeaderParser(std::string_view text, const std::string& what) : text_(text), what_(what) {}

  Header parse() {
    Header h;
    bool seen_descr = false, seen_order = false, seen_shape = false;
    expect('{');
    // Keys may come in any order, and a comma before the closing brace is accepted because the
    // loop tests for the brace again. An empty dictionary passes the loop but fails the check for
    // missing keys.
    while (!accept('}')) {
      const std::string key = quoted();
      expect(':');
      // The seen flag sends a repeated key to the final else, so a second value cannot replace the
      // first.
      if (key == "descr" && !seen_descr) {
        h.descr = quoted();
        seen_descr = true;
      } else if (key == "fortran_order" && !seen_order) {
        h.fortran_order = boolean();
        seen_order = true;
      } else if (key == "shape" && !seen_shape) {
        h.shape = int_tuple();
        seen_shape = true;
      } else {
        fail("its header holds an unexpected or repeated key");
      }
      if (!accept(',')) {
        expect('}');
        break;
      }
    }
    skip_space();
    if (pos_ != text_.size()) fail("its header has text after the dictionary");
    if (!seen_descr || !seen_order || !seen_shape) fail("its header misses a key");
    return h;
  }

 private:
  [[noreturn]] void fail(const std::string& message) const {
    throw ValueError(what_ + " is not a valid array file: " + message);
  }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t')) ++pos_;
  }
  // Skips blanks first and moves on only on a match, so a caller can test for one character and
  // then try another.
  bool accept(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!accept(c)) fail(fmt::format("its header lacks '{}' where one is needed", c));
  }
  std::string quoted() {
    skip_space();
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) fail("its header lacks a text");
    const char q = text_[pos_++];
    // Looks for the same quote that opened the text, so the other kind may occur inside it.
    const std::size_t end = text_.find(q, pos_);
    if (end == std::string_view::npos) fail("its header has an unterminated text");
    std::string out(text_.substr(pos_, end - pos_));
    // An escaped quote would have ended the search too early, so a backslash is refused instead of
    // being interpreted.
    if (out.find('\\') != std::string::npos) fail("its header has an escaped text");
    pos_ = end + 1;
    return out;
  }
  bool boolean() {
    skip_space();
    for (const auto& [word, value] : {std::pair<std::string_view, bool>{"True", true}, {"False", false}}) {
      // pos_ does not pass the end of the text, so substr gives a shorter piece near the end and
      // does not throw.
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return value;
      }
    }
    fail("its header's fortran_order is not True or False");
  }
  // Accepts "()" as an empty shape, and "(3,)" as well as "(3)" as one dimension.
  std::vector<std::int64_t> int_tuple() {
    std::vector<std::int64_t> out;
    expect('(');
    while (!accept(')')) {
      skip_space();
      std::int64_t v = 0;
      bool digits = false;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        // Tested before multiplying, so that v * 10 + 9 still fits. The largest dimension accepted
        // is therefore 9223372036854775799, slightly below INT64_MAX.
        if (v > (INT64_MAX - 9) / 10) fail("its header's shape holds a huge dimension");
        v = v * 10 + (text_[pos_++] - '0');
        digits = true;
      }
      // Also refuses a minus sign, so parsed dimensions are not negative.
      if (!digits) fail("its header's shape holds something other than dimensions");
      if (pos_ < text_.size() && text_[pos_] == 'L') ++pos_;
      out.push_back(v);
      if (!accept(',')) {
        expect(')');
        break;
      }
    }
    return out;
  }

  std::string_view text_;
  const std::string& what_;
  std::size_t pos_ = 0;
};

std::uint64_t read_le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  // Goes from the last byte to the first, as the lowest byte is stored first: 0x76 0x00 gives 118.
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

}  // namespace

Opening read_header(std::span<const std::uint8_t> bytes, const std::string& what) {
  auto not_array_file = [&](const std::string& message) {
    return ValueError(what + " is not a valid array file: " + message);
  };
  // Ten bytes are the magic, two version bytes and the shortest length field, so the version bytes
  // can be read below.
  if (bytes.size() < 10 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    throw not_array_file("it does not start with the array file's magic");
  }
  const int major = bytes[6];
  const int minor = bytes[7];
  if (major < 1 || major > 3 || minor != 0) {
    throw not_array_file(fmt::format("format version {}.{} is not known", major, minor));
  }
  const int length_bytes = major == 1 ? 2 : 4;
  const std::size_t header_at = 8 + static_cast<std::size_t>(length_bytes);
  // Matters for the 4-byte length, which needs 12 bytes where only 10 have been checked.
  if (bytes.size() < header_at) throw not_array_file("its header is cut short");
  const std::uint64_t header_len = read_le(bytes.data() + 8, length_bytes);
  // The check above keeps this subtraction from wrapping, and nothing is added to the length read
  // from the file before it is bounded.
  if (header_len > bytes.size() - header_at) throw not_array_file("its header is cut short");
  const std::string_view header_text(reinterpret_cast<const char*>(bytes.data() + header_at),
                                     static_cast<std::size_t>(header_len));
  return {HeaderParser(header_text, what).parse(), header_at + static_cast<std::size_t>(header_len)};
}

std::vector<std::uint8_t> header_bytes(std::string_view dictionary) {
  // Spaces fill up to a multiple of 64, counting the 10 bytes in front and the newline. A
  // dictionary of 60 characters gives 71, so 57 spaces are added and the header becomes 118 bytes,
  // 128 with the prefix.
  std::string header(dictionary);
  while ((sizeof kMagic + 4 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  // The length field has two bytes. With the padding, the longest header that passes is 65526
  // bytes.
  if (header.size() > 0xffff) {
    throw ValueError(fmt::format("An array file header of {} bytes does not fit format version 1.0",
                                 header.size()));
  }
  // Sized once and filled in place (growing it by inserts makes g++ 12's optimiser warn
  // of a copy out of bounds that cannot happen).
  std::vector<std::uint8_t> out(sizeof kMagic + 4 + header.size());
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  out[sizeof kMagic] = 1;
  out[sizeof kMagic + 1] = 0;
  // Low byte first, as read_le expects: 118 is stored as 0x76 0x00.
  out[sizeof kMagic + 2] = static_cast<std::uint8_t>(header.size() & 0xff);
  out[sizeof kMagic + 3] = static_cast<std::uint8_t>(header.size() >> 8);
  std::memcpy(out.data() + sizeof kMagic + 4, header.data(), header.size());
  return out;
}

}  // namespace kestrova_qnf::array_file
