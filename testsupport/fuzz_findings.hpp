#pragma once
// Small TFLite models that once made a conversion misbehave (found by fuzzing the TFLite
// path and by mutating models bit by bit). Each is kept as a fixture: fuzz/make_seeds.cpp
// writes them into the TFLite fuzz corpus, which CTest replays, and the tests of the fixes
// build them from here.

#include <cstdint>
#include <string>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf::testsupport {

struct FuzzFinding {
  std::string file;      // its name in fuzz/corpus/tflite/
  std::string expected;  // a text the conversion's error must hold
  ModelBytes bytes;
};

// Every finding, in a fixed order.
std::vector<FuzzFinding> tflite_fuzz_findings();

// A TRANSPOSE_CONV "up" over a 4-channel filter whose output-shape operand gives
// `channels` output channels (4 is the consistent model).
ModelBytes transpose_conv_with_output_channels(std::int32_t channels);

}  // namespace kestrova_qnf::testsupport
