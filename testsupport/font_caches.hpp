#pragma once
// For test programs that draw the memory-map picture: its text loads fonts through cairo
// and fontconfig (loaded when the first picture is drawn), which keep process-wide caches;
// releasing them once every test has run lets the leak checker see none. Include in exactly
// one source of the test program.

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace kestrova_qnf::testsupport {

class FontCaches : public ::testing::Environment {
 public:
  void TearDown() override {
    release("libcairo.so.2", "cairo_debug_reset_static_data");
    release("libfontconfig.so.1", "FcFini");
  }

 private:
  // Calls `function` of the library when the process has loaded it.
  static void release(const char* soname, const char* function) {
    void* lib = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return;
    if (void* address = dlsym(lib, function)) reinterpret_cast<void (*)()>(address)();
    dlclose(lib);
  }
};

inline ::testing::Environment* const font_caches =
    ::testing::AddGlobalTestEnvironment(new FontCaches);

}  // namespace kestrova_qnf::testsupport
