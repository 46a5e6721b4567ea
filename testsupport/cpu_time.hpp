#pragma once
// Processor time of this process, for tests that bound how long a step takes: unlike the
// wall clock it does not grow while other processes (a parallel test run, other builds) hold
// the machine's processors. Only tests include it.

#include <time.h>

namespace kestrova_qnf::testsupport {

inline double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace kestrova_qnf::testsupport
