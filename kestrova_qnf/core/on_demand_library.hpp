#pragma once
// A library that only one feature uses, loaded the first time the feature runs rather than
// when the program starts: a conversion that does not use the feature then does not pay for
// loading the library and everything it pulls in. System libraries (cairo for the
// memory-map picture, libarchive for tar archives) are named by their soname, and the
// feature keeps one table of the functions it calls, typed from the library's own header;
// a module of this build (the ONNX and ZIdud readers, which bring in protobuf) is found by
// library_of_this_build() and offers one entry point.

#include <string>

namespace kestrova_qnf {

class OnDemandLibrary {
 public:
  // Loads the library `soname` (a name without '/' is looked up as the dynamic loader looks
  // up any library; a path is taken as it is), or finds it loaded already; it stays loaded
  // for the rest of the process. ValueError naming `feature` when it cannot be loaded.
  OnDemandLibrary(std::string feature, std::string soname);

  // Points `function` at the library's `symbol`. ValueError naming the feature and the
  // symbol when the library does not define it.
  template <class Function>
  void bind(Function*& function, const char* symbol) const {
    function = reinterpret_cast<Function*>(address(symbol));
  }

 private:
  void* address(const char* symbol) const;

  std::string feature_;
  std::string soname_;
  void* handle_ = nullptr;
};

// The path of the library `file_name` of this build: the libraries of a build are kept in one
// directory, the one this library (kestrova_qnf_core) was loaded from.
std::string library_of_this_build(const std::string& file_name);

}  // namespace kestrova_qnf
