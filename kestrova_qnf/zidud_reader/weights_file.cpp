#include "kestrova_qnf/zidud_reader/weights_file.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/zidud_reader/pickle_machine.hpp"

namespace kestrova_qnf::zidud {

namespace {

// Largest weights file read (bytes).
constexpr std::uint64_t kMaxWeightsFileBytes = std::uint64_t{16} << 30;

// The header dictionary of an array file: a Python literal with exactly the keys descr,
// fortran_order and shape. Only what such a header can hold is understood: texts in
// quotes, True/False, and tuples of integers (a Python 2 writer may add an "L" suffix).
struct Header {
  std::string descr;
  bool fortran_order = false;
  std::vector<std::int64_t> shape;
};

class HeaderParser {
 public:
  HeaderParser(std::string_view text, const std::string& what) : text_(text), what_(what) {}

  Header parse() {
    Header h;
    bool seen_descr = false, seen_order = false, seen_shape = false;
    expect('{');
    while (!accept('}')) {
      const std::string key = quoted();
      expect(':');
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
    const std::size_t end = text_.find(q, pos_);
    if (end == std::string_view::npos) fail("its header has an unterminated text");
    std::string out(text_.substr(pos_, end - pos_));
    if (out.find('\\') != std::string::npos) fail("its header has an escaped text");
    pos_ = end + 1;
    return out;
  }
  bool boolean() {
    skip_space();
    for (const auto& [word, value] : {std::pair<std::string_view, bool>{"True", true}, {"False", false}}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return value;
      }
    }
    fail("its header's fortran_order is not True or False");
  }
  std::vector<std::int64_t> int_tuple() {
    std::vector<std::int64_t> out;
    expect('(');
    while (!accept(')')) {
      skip_space();
      std::int64_t v = 0;
      bool digits = false;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        if (v > (INT64_MAX - 9) / 10) fail("its header's shape holds a huge dimension");
        v = v * 10 + (text_[pos_++] - '0');
        digits = true;
      }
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
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

WeightsDict to_weights(const pickle::Object& top, const std::string& what) {
  using Kind = pickle::Object::Kind;
  auto fail = [&](const std::string& message) -> void {
    throw ValueError(what + " does not hold a weights dictionary: " + message);
  };
  if (top.kind != Kind::array || !top.object_array || !top.shape.empty()) {
    fail("its object is not a 0-d object array");
  }
  const pickle::Object& dict = *top.object_items->items.at(0);
  if (dict.kind != Kind::dict) fail("the array's item is not a dictionary");
  WeightsDict out;
  for (const auto& [node, roles] : dict.dict) {
    if (roles->kind != Kind::dict) fail("the entry '" + escape_log_text(node, 200) + "' is not a dictionary");
    auto& entry = out[node];
    for (const auto& [role, value] : roles->dict) {
      if (value->kind != Kind::array || value->object_array || !value->built) {
        fail(fmt::format("'{}' / '{}' is not a numeric array", escape_log_text(node, 200),
                         escape_log_text(role, 200)));
      }
      entry.emplace(role, value->array);
    }
  }
  return out;
}

}  // namespace

WeightsDict read_weights(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes,
                         const std::string& what) {
  static constexpr std::uint8_t kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  auto not_array_file = [&](const std::string& message) {
    return ValueError(what + " is not a valid array file: " + message);
  };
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
  if (bytes.size() < header_at) throw not_array_file("its header is cut short");
  const std::uint64_t header_len = read_le(bytes.data() + 8, length_bytes);
  if (header_len > bytes.size() - header_at) throw not_array_file("its header is cut short");
  const std::string_view header_text(reinterpret_cast<const char*>(bytes.data() + header_at),
                                     static_cast<std::size_t>(header_len));
  const Header header = HeaderParser(header_text, what).parse();
  if (header.descr != "|O" && header.descr != "|O4" && header.descr != "|O8") {
    throw ValueError(what + " holds an array of type '" + escape_log_text(header.descr, 32) +
                     "', not a weights dictionary (an object array)");
  }
  if (!header.shape.empty()) {
    throw ValueError(what + " holds an array of " + std::to_string(header.shape.size()) +
                     " dimensions, not a weights dictionary (a 0-d object array)");
  }
  const auto stream = bytes.subspan(header_at + static_cast<std::size_t>(header_len));
  const pickle::Ref top = pickle::run(std::move(owner), stream, what);
  return to_weights(*top, what);
}

WeightsDict load_weights_file(const std::string& path) {
  const FileContents file = read_model_file(path, "ZIdud weights", kMaxWeightsFileBytes);
  return read_weights(file.data, file.bytes(), "The weights file '" + path + "'");
}

}  // namespace kestrova_qnf::zidud
