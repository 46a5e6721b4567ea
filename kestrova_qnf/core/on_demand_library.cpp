/*
 * Opens shared libraries at run time and resolves their symbols, turning a failed load or lookup
 * into a ValueError that names the feature; no dlclose matches the dlopen, so bound pointers
 * outlive the object.
 */
#include "kestrova_qnf/core/on_demand_library.hpp"

#include <dlfcn.h>

#include <utility>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

namespace {
std::string last_dl_error() {
  const char* why = dlerror();
  return why ? why : "unknown error";
}
}  // namespace

OnDemandLibrary::OnDemandLibrary(std::string feature, std::string soname)
    : feature_(std::move(feature)), soname_(std::move(soname)) {
  handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    throw ValueError(feature_ + " needs the library " + soname_ +
                     ", which could not be loaded: " + last_dl_error());
  }
}

void* OnDemandLibrary::address(const char* symbol) const {
  // Clears any earlier loader error, so that the text reported below belongs to this lookup.
  dlerror();
  void* found = dlsym(handle_, symbol);
  if (!found) {
    throw ValueError(feature_ + " needs " + symbol + " from the library " + soname_ +
                     ", which does not define it: " + last_dl_error());
  }
  return found;
}

std::string library_of_this_build(const std::string& file_name) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&library_of_this_build), &info) == 0 || !info.dli_fname) {
    return file_name;
  }
  const std::string self = info.dli_fname;
  const std::size_t slash = self.rfind('/');
  // With self "/opt/kq/libcore.so" the last slash is at 7, and substr(0, 8) keeps "/opt/kq/" in
  // front of file_name.
  return slash == std::string::npos ? file_name : self.substr(0, slash + 1) + file_name;
}

}  // namespace kestrova_qnf
