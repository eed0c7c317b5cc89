#pragma once
/// libcurl, loaded with dlopen on first use: linking it would pull ~30 shared
/// libraries into every start-up, and most commands never make a request.
/// <curl/curl.h> is included for its types and constants only.
#include <curl/curl.h>

#include <string>

namespace zarn::support {

/// The libcurl functions the HTTP client calls, resolved from libcurl.so.4.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  char* (*version)();
  curl_version_info_data* (*version_info)(CURLversion age);

  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);

  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int* running);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd*, unsigned int, int timeout_ms, int* numfds);
  CURLMsg* (*multi_info_read)(CURLM*, int* left);
  const char* (*multi_strerror)(CURLMcode);

  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);

  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);

  curl_mime* (*mime_init)(CURL*);
  void (*mime_free)(curl_mime*);
  curl_mimepart* (*mime_addpart)(curl_mime*);
  CURLcode (*mime_name)(curl_mimepart*, const char*);
  CURLcode (*mime_data)(curl_mimepart*, const char*, size_t);
  CURLcode (*mime_filedata)(curl_mimepart*, const char*);
  CURLcode (*mime_filename)(curl_mimepart*, const char*);
  CURLcode (*mime_type)(curl_mimepart*, const char*);
};

/// The loaded library with curl_global_init done, or nullptr when it cannot be
/// loaded (curl_api_error says why). Loads once; safe from any thread.
const CurlApi* curl_api();

/// Why curl_api() gave nullptr ("" when it did not).
const std::string& curl_api_error();

}  // namespace zarn::support
