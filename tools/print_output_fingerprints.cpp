// Prints the output fingerprint of every example model, one "{name, size:hash}" line each,
// in the form of the output-identity test's table.
#include <cstdio>
#include <exception>

#include "output_fingerprints.hpp"

int main() {
  try {
    for (const auto& [name, fingerprint] : kestrova_qnf::testsupport::output_fingerprints()) {
      std::printf("      {\"%s\", \"%s\"},\n", name.c_str(), fingerprint.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "print-output-fingerprints: %s\n", e.what());
    return 1;
  }
  return 0;
}
