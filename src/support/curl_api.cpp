/*
 * Loads libcurl with dlopen and hands out one shared table of its functions. The first call to
 * either public function runs the loader under a once_flag: it opens the library, resolves each
 * symbol, checks the version, then runs curl's global init. The table is handed out only when all
 * those steps have passed; otherwise the first failure's text stays in the shared error string. A
 * failed load is not tried again, so its outcome stays fixed for the life of the process.
 */
#include "support/curl_api.hpp"

#include <mutex>

#include "support/dynlib.hpp"

namespace zarn::support {
namespace {

constexpr const char* SONAME = "libcurl.so.4";
// curl_multi_poll arrived in 7.66.
constexpr unsigned MIN_CURL_VERSION = 0x074200;

// Filled slot by slot while loading, so a failure can leave it half set; _loaded alone decides
// whether callers get to see it.
CurlApi _api;
bool _loaded = false;
std::string _error;
std::once_flag _once;

template <typename F>
bool _resolve(void* lib, const char* name, F& slot) {
  return resolve_function(lib, SONAME, name, slot, _error);
}

void _load() {
  // Never closed: libcurl and its TLS library do not support being unloaded.
  void* lib = open_library(SONAME, _error);
  if (lib == nullptr) return;
  CurlApi& a = _api;
  // The chain stops at the first missing symbol, so _error names that one. A single missing
  // function rejects the whole library.
  bool ok = _resolve(lib, "curl_global_init", a.global_init) &&
            _resolve(lib, "curl_version", a.version) &&
            _resolve(lib, "curl_version_info", a.version_info) &&
            _resolve(lib, "curl_easy_init", a.easy_init) &&
            _resolve(lib, "curl_easy_cleanup", a.easy_cleanup) &&
            _resolve(lib, "curl_easy_reset", a.easy_reset) &&
            _resolve(lib, "curl_easy_setopt", a.easy_setopt) &&
            _resolve(lib, "curl_easy_getinfo", a.easy_getinfo) &&
            _resolve(lib, "curl_easy_strerror", a.easy_strerror) &&
            _resolve(lib, "curl_multi_init", a.multi_init) &&
            _resolve(lib, "curl_multi_cleanup", a.multi_cleanup) &&
            _resolve(lib, "curl_multi_add_handle", a.multi_add_handle) &&
            _resolve(lib, "curl_multi_remove_handle", a.multi_remove_handle) &&
            _resolve(lib, "curl_multi_perform", a.multi_perform) &&
            _resolve(lib, "curl_multi_poll", a.multi_poll) &&
            _resolve(lib, "curl_multi_info_read", a.multi_info_read) &&
            _resolve(lib, "curl_multi_strerror", a.multi_strerror) &&
            _resolve(lib, "curl_share_init", a.share_init) &&
            _resolve(lib, "curl_share_setopt", a.share_setopt) &&
            _resolve(lib, "curl_share_cleanup", a.share_cleanup) &&
            _resolve(lib, "curl_slist_append", a.slist_append) &&
            _resolve(lib, "curl_slist_free_all", a.slist_free_all) &&
            _resolve(lib, "curl_mime_init", a.mime_init) &&
            _resolve(lib, "curl_mime_free", a.mime_free) &&
            _resolve(lib, "curl_mime_addpart", a.mime_addpart) &&
            _resolve(lib, "curl_mime_name", a.mime_name) &&
            _resolve(lib, "curl_mime_data", a.mime_data) &&
            _resolve(lib, "curl_mime_filedata", a.mime_filedata) &&
            _resolve(lib, "curl_mime_filename", a.mime_filename) &&
            _resolve(lib, "curl_mime_type", a.mime_type);
  if (!ok) return;
  const curl_version_info_data* info = a.version_info(CURLVERSION_NOW);
  // version_num packs major, minor and patch into a byte each, so 7.66.0 is 0x07, 0x42, 0x00 and a
  // plain comparison orders versions.
  if (info == nullptr || info->version_num < MIN_CURL_VERSION) {
    _error = std::string("libcurl 7.66 or later is needed, found ") +
             (info != nullptr && info->version != nullptr ? info->version : "an unknown version");
    return;
  }
  CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    _error = std::string("curl_global_init failed: ") + a.easy_strerror(rc);
    return;
  }
  _loaded = true;
}

}  // namespace

const CurlApi* curl_api() {
  std::call_once(_once, _load);
  return _loaded ? &_api : nullptr;
}

const std::string& curl_api_error() {
  // Triggers the load as well, so asking for the error first still reports a real attempt.
  std::call_once(_once, _load);
  return _error;
}

}  // namespace zarn::support
