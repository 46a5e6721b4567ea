#pragma once
// Test helper: the text of the error a call raises.

#include <gtest/gtest.h>

#include <string>

namespace kestrova_qnf::testsupport {

// Runs `f` and returns the text of the error of type E it raises (fails the test if none).
template <class E, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error of the expected kind";
  return {};
}

}  // namespace kestrova_qnf::testsupport
