/*
 * Holds the version text set by the build as one string, made on first call.
 */
#include "kestrova_qnf/core/rt.hpp"

#ifndef KESTROVA_RT_VERSION
#error "KESTROVA_RT_VERSION must be defined by the build"
#endif

namespace kestrova_qnf::rt {

const std::string& version() {
  static const std::string v = KESTROVA_RT_VERSION;
  return v;
}

}  // namespace kestrova_qnf::rt
