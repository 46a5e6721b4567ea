#pragma once
// Where progress lines go (standard output unless redirected), where warnings that a user
// must see go (standard error unless redirected), and where interactive reads come from
// (standard input unless redirected).

#include <fmt/format.h>

#include <iosfwd>
#include <sstream>
#include <string>
#include <string_view>

namespace kestrova_qnf {

std::ostream& console();
std::istream& console_input();
// Redirects; nullptr restores the standard stream. Returns the previous target. The converter
// redirects only to read an ONNX model a second time quietly (ConsoleCapture, in the ONNX
// reader's check of a given input layout); otherwise ConsoleCapture, the fuzz harness and the
// tests that type into print_network call them.
std::ostream* set_console(std::ostream* out);
std::istream* set_console_input(std::istream* in);

std::ostream& warnings();
// Redirects the warnings; ConsoleCapture (the tests' capture) is its one caller.
std::ostream* set_warnings(std::ostream* out);

// Prints one line.
void print_line(std::string_view text);

// Prints one warning line on the warning stream: "WARNING: " + text.
void print_warning(std::string_view text);

// `word` behind its indefinite article, for a message that names an op, a type or a format:
// "an add", "a conv", "an int8", "a uint8", "an ONNX", "an NNEF", "a TFLite". "an" before a
// vowel, except a "u" read as "you" (uint, uni-, use-); and before the initialism NNEF.
std::string with_article(std::string_view word);

// Prints one formatted line: print("Imported model has {} nodes", n).
template <class... Args>
void print(fmt::format_string<Args...> format, Args&&... args) {
  print_line(fmt::format(format, std::forward<Args>(args)...));
}

// Captures everything printed while it lives, progress lines and warnings apart (for tests,
// and for a reading that must print nothing).
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  std::string text() const { return buffer_.str(); }
  std::string warnings_text() const { return warnings_.str(); }
  void clear() {
    buffer_.str({});
    warnings_.str({});
  }

 private:
  std::ostringstream buffer_;
  std::ostringstream warnings_;
  std::ostream* previous_;
  std::ostream* previous_warnings_;
};

}  // namespace kestrova_qnf
