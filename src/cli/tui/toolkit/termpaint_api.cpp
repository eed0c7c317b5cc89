/*
 * Loads the library and resolves its functions once, on the first call to either accessor; later
 * calls reuse that outcome, failure included.
 */
#include "cli/tui/toolkit/termpaint_api.hpp"

#include <mutex>

#include "support/dynlib.hpp"

namespace zarn::tui {
namespace {

constexpr const char* SONAME = "libtermpaint.so.0a";

TermpaintApi _api;
bool _loaded = false;
std::string _error;
std::once_flag _once;

void _load() {
  void* lib = support::open_library(SONAME, _error);
  if (lib == nullptr) return;
// One missing symbol returns early with _loaded still false, so a half-filled table is never
// handed out.
#define ZARN_TERMPAINT_RESOLVE(name) \
  if (!support::resolve_function(lib, SONAME, #name, _api.name, _error)) return;
  ZARN_TERMPAINT_FUNCTIONS(ZARN_TERMPAINT_RESOLVE)
#undef ZARN_TERMPAINT_RESOLVE
  _loaded = true;
}

}  // namespace

const TermpaintApi* termpaint_api() {
  std::call_once(_once, _load);
  return _loaded ? &_api : nullptr;
}

const std::string& termpaint_api_error() {
  std::call_once(_once, _load);
  return _error;
}

}  // namespace zarn::tui
