#pragma once
// For test programs that draw the memory-map picture: the fonts of its text stay in caches
// of the whole process (see memory_plan::release_picture_caches); releasing them once every
// test has run lets the leak checker see none. Include in exactly one source of the test
// program.

#include <gtest/gtest.h>

#include "kestrova_qnf/model_writer/memory/placement.hpp"

namespace kestrova_qnf::memory_plan {

class FontCaches : public ::testing::Environment {
 public:
  void TearDown() override { release_picture_caches(); }
};

inline ::testing::Environment* const font_caches =
    ::testing::AddGlobalTestEnvironment(new FontCaches);

}  // namespace kestrova_qnf::memory_plan
