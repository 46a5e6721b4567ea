#pragma once
// Stand-in for the inference runtime's package: its version text and its error module.

#include <string>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::rt {

// The runtime version text that written files name in their creator string (set by
// the build).
const std::string& version();

namespace errors {
using kestrova_qnf::ShapePropagationError;
}  // namespace errors

}  // namespace kestrova_qnf::rt
