#pragma once
/// Shared libraries loaded with dlopen when first needed, so that a start-up
/// that never needs one does not map it or resolve its symbols.
#include <dlfcn.h>

#include <string>

namespace zarn::support {

/// Opens `soname` for the rest of the process (it is never closed); nullptr,
/// with `error` saying why, when it cannot be loaded.
void* open_library(const char* soname, std::string& error);

/// Sets `slot` to the function `name` of `lib`; false, with `error` naming the
/// library and the function, when it lacks it. The slot's type, taken from the
/// library's own header, is what the caller calls it as.
template <typename F>
bool resolve_function(void* lib, const char* soname, const char* name, F& slot,
                      std::string& error) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    error = std::string(soname) + " lacks " + name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace zarn::support
