/*
 * Routes output, warnings and input through three replaceable stream pointers, where null stands
 * for the standard stream. The printing functions look up their stream on each call, so a
 * redirection takes effect at once. The pointers are not owned and have no lock.
 */
#include "kestrova_qnf/core/console.hpp"

#include <cctype>
#include <iostream>

namespace kestrova_qnf {
namespace {
std::ostream* g_out = nullptr;
std::ostream* g_warnings = nullptr;
std::istream* g_in = nullptr;
}  // namespace

std::ostream& console() { return g_out ? *g_out : std::cout; }

std::ostream& warnings() { return g_warnings ? *g_warnings : std::cerr; }

std::ostream* set_warnings(std::ostream* out) {
  std::ostream* prev = g_warnings;
  g_warnings = out;
  return prev;
}

std::istream& console_input() { return g_in ? *g_in : std::cin; }

std::ostream* set_console(std::ostream* out) {
  std::ostream* prev = g_out;
  g_out = out;
  return prev;
}

std::istream* set_console_input(std::istream* in) {
  std::istream* prev = g_in;
  g_in = in;
  return prev;
}

void print_line(std::string_view text) {
  std::ostream& os = console();
  os << text << '\n';
  os.flush();
}

// Text that carries the "WARNING: " label already (the readers' and passes' own texts) is
// printed as given.
void print_warning(std::string_view text) {
  std::ostream& os = warnings();
  constexpr std::string_view kLabel = "WARNING: ";
  if (text.substr(0, kLabel.size()) != kLabel) os << kLabel;
  os << text << '\n';
  os.flush();
}

std::string with_article(std::string_view word) {
  const auto starts = [&](std::string_view prefix) {
    if (word.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(word[i])) != prefix[i]) return false;
    }
    return true;
  };
  bool vowel_sound = !word.empty() && std::string_view("aeiou").find(static_cast<char>(
                                          std::tolower(static_cast<unsigned char>(word.front())))) != std::string_view::npos;
  // Overrides the vowel test for a "u" read as "you": "unique" matches "uni" and gets "a", while
  // "unsqueeze" matches no prefix and keeps "an".
  for (const std::string_view you : {"uint", "uni", "usa", "use", "usu", "uti"}) {
    if (starts(you)) vowel_sound = false;
  }
  if (word.substr(0, 4) == "NNEF") vowel_sound = true;
  return std::string(vowel_sound ? "an " : "a ") + std::string(word);
}

// The buffers are declared before the saved pointers, so they exist by the time the streams are
// redirected to them.
ConsoleCapture::ConsoleCapture()
    : previous_(set_console(&buffer_)), previous_warnings_(set_warnings(&warnings_)) {}

// Puts back the targets found at construction, so nested captures must end in reverse order.
ConsoleCapture::~ConsoleCapture() {
  set_console(previous_);
  set_warnings(previous_warnings_);
}

}  // namespace kestrova_qnf
