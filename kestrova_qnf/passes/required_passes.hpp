#pragma once
// The skip keys of the pass pipeline that cannot be skipped: the layer contract needs what
// their pass does, so the file would compute something else without it. Every other key may
// be skipped: the file then computes the same numbers with other layers.

#include <vector>

namespace kestrova_qnf {

struct RequiredPass {
  const char* skip_key;
  const char* why;
};

// Each key with the reason (defined beside the pipeline, passes/pipeline.cpp);
// GraphPasses::optimize_network() refuses a skip list that holds one.
const std::vector<RequiredPass>& required_passes();

}  // namespace kestrova_qnf
