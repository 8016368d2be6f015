// libcurl, opened when the first model call needs it rather than linked:
// linked, its chain of some 25 shared libraries (TLS, Kerberos, LDAP, SSH...)
// is loaded at every start of the program, and most sessions never call a
// model provider. The header still gives the types and constants.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace halvex::http_client {

// The library's soname: the ABI the header describes.
inline constexpr char kCurlLibrary[] = "libcurl.so.4";

// The functions the client calls, resolved from one open library.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// Opens `soname` and resolves every function of CurlApi. The library stays
// loaded for the life of the process. The error is "cannot load {soname}
// ({loader's reason})".
Result<CurlApi> load_curl(const char* soname);

// The process's libcurl: opened and globally initialised on the first call,
// once, whichever thread calls first. When it cannot be loaded every call
// gives the same error.
const Result<CurlApi>& curl();

}  // namespace halvex::http_client
