// A fuzz target with one fault: an input starting with 'U' overflows a signed integer.
// check_stops_on_report.sh builds it with the fuzz build's sanitizer flags and checks that
// the first report ends the run and leaves the input as an artifact.
#include <climits>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 1 && data[0] == 'U') {
    volatile int big = INT_MAX;
    const int sum = big + static_cast<int>(size);
    return sum == 0 ? 1 : 0;
  }
  return 0;
}
