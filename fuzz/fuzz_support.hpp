#pragma once
// What every fuzz target does with the driver it builds: run the writer, check the file it
// returns with the QNF verifier, and accept only the outcomes a user may see -- a verified
// file, or an error of the converter's own kinds. Anything else (another exception, a file
// the verifier rejects) aborts, which the fuzzer reports as a finding.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kestrova_qnf/driver/kestrova_optimizer.hpp"

namespace kestrova_qnf::fuzz {

// Builds the driver (the reader runs here), converts, verifies. Progress lines are
// swallowed. The conversion's temporary files go to the scratch directory below (it is the
// process's TMPDIR), and the log of unsupported operations a reader wrote for the input is
// removed after it. Always returns 0, as libFuzzer expects.
int convert_and_check(const std::function<std::unique_ptr<KestrovaOptimizer>()>& make_driver);

// The model bytes as the shared buffer the readers take.
ModelBytes model_bytes(const std::uint8_t* data, std::size_t size);

// For readers that take a path: writes the bytes to `name` in a directory of this process's
// own (created on first use, removed at exit) and returns the file's path.
std::string scratch_file(const std::string& name, const std::uint8_t* data, std::size_t size);

}  // namespace kestrova_qnf::fuzz
