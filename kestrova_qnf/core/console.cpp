#include "kestrova_qnf/core/console.hpp"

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

ConsoleCapture::ConsoleCapture()
    : previous_(set_console(&buffer_)), previous_warnings_(set_warnings(&warnings_)) {}

ConsoleCapture::~ConsoleCapture() {
  set_console(previous_);
  set_warnings(previous_warnings_);
}

}  // namespace kestrova_qnf
