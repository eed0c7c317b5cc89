/*
 * Opens shared libraries with all symbols bound at once, so an unresolved one fails here, not
 * mid-call.
 */
#include "support/dynlib.hpp"

namespace zarn::support {

void* open_library(const char* soname, std::string& error) {
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : std::string(soname) + " not found";
  }
  return lib;
}

}  // namespace zarn::support
