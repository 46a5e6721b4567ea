#pragma once
// For test programs that draw the memory-map picture: its text loads fonts through cairo
// and fontconfig, which keep process-wide caches; releasing them once every test has run
// lets the leak checker see none. Include in exactly one source of the test program (link
// cairo and fontconfig).

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

namespace kestrova_qnf::testsupport {

class FontCaches : public ::testing::Environment {
 public:
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};

inline ::testing::Environment* const font_caches =
    ::testing::AddGlobalTestEnvironment(new FontCaches);

}  // namespace kestrova_qnf::testsupport
