/*
 * Checks loading, symbol binding and error messages against the real dynamic loader, with
 * libc.so.6 as the library expected to be present, and checks that the path worked out for the
 * core library names an existing file.
 */
#include "kestrova_qnf/core/on_demand_library.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {
namespace {

TEST(OnDemandLibrary, BoundFunctionsCallIntoTheLibrary) {
  const OnDemandLibrary lib("Counting", "libc.so.6");
  decltype(&std::strlen) length = nullptr;
  lib.bind(length, "strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
}

TEST(OnDemandLibrary, WhatCannotBeLoadedIsAValueErrorNamingTheFeature) {
  struct Case {
    const char* soname;
    const char* symbol;  // nullptr: the library itself is missing
    const char* message_start;
  };
  const Case cases[] = {
      {"libkq_no_such_library.so.7", nullptr,
       "The test feature needs the library libkq_no_such_library.so.7, which could not be "
       "loaded: "},
      {"libc.so.6", "kq_no_such_function",
       "The test feature needs kq_no_such_function from the library libc.so.6, which does not "
       "define it: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    try {
      const OnDemandLibrary lib("The test feature", c.soname);
      void (*function)() = nullptr;
      // The missing library makes the constructor throw before this line; the libc.so.6 case loads
      // and fails here, in bind().
      if (c.symbol) lib.bind(function, c.symbol);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // rfind from position 0 can match only at the start, so this is a prefix test; the loader's
      // own text after the prefix is left unchecked.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
  }
}

TEST(OnDemandLibrary, ModulesOfThisBuildAreFoundBesideItsCoreLibrary) {
  const std::string core = library_of_this_build("libkestrova_qnf_core.so");
  EXPECT_TRUE(std::filesystem::path(core).is_absolute()) << core;
  EXPECT_TRUE(std::filesystem::is_regular_file(core)) << core;
}

}  // namespace
}  // namespace kestrova_qnf
