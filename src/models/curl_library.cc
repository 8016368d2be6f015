/*
 * Opens libcurl at run time and resolves each CurlApi function by name. load_curl can be called on
 * any soname, while curl() keeps the process's one result in a function-local static, so the open,
 * the symbol lookups and the global initialisation happen at most once however many threads call.
 */
#include "models/curl_library.h"

#include <dlfcn.h>

#include <memory>
#include <string>

namespace halvex::http_client {

namespace {

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

std::string load_error(const char* soname) {
  const char* reason = dlerror();
  return std::string("cannot load ") + soname + " (" + (reason != nullptr ? reason : "unknown reason") + ")";
}

// Resolves `name` into `fn`; false (with dlerror set) when it is missing.
template <class Fn>
bool resolve(void* handle, const char* name, Fn& fn) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return false;
  fn = reinterpret_cast<Fn>(symbol);
  return true;
}

}  // namespace

Result<CurlApi> load_curl(const char* soname) {
  // Clears any earlier loader error, so the message load_error builds is this call's own.
  dlerror();
  // RTLD_NOW binds every symbol at open, so a broken library fails here rather than at a later
  // call; the unique_ptr closes the handle on each early return.
  std::unique_ptr<void, LibraryCloser> handle(dlopen(soname, RTLD_NOW | RTLD_LOCAL));
  if (!handle) return err(load_error(soname));
  void* h = handle.get();
  CurlApi api{};
  // The && chain stops at the first missing symbol, leaving dlerror holding that symbol's reason
  // for load_error.
  const bool all = resolve(h, "curl_global_init", api.global_init) && resolve(h, "curl_easy_init", api.easy_init) &&
                   resolve(h, "curl_easy_cleanup", api.easy_cleanup) &&
                   resolve(h, "curl_easy_setopt", api.easy_setopt) &&
                   resolve(h, "curl_easy_perform", api.easy_perform) &&
                   resolve(h, "curl_easy_getinfo", api.easy_getinfo) &&
                   resolve(h, "curl_easy_strerror", api.easy_strerror) &&
                   resolve(h, "curl_slist_append", api.slist_append) &&
                   resolve(h, "curl_slist_free_all", api.slist_free_all);
  if (!all) return err(load_error(soname));
  // The functions are used for the rest of the process: never unloaded.
  handle.release();
  return api;
}

const Result<CurlApi>& curl() {
  static const Result<CurlApi> loaded = [] {
    Result<CurlApi> api = load_curl(kCurlLibrary);
    // Runs only after a successful load, inside the static's initialiser, which C++ runs once even
    // when several threads make the first call together.
    if (api.ok()) api->global_init(CURL_GLOBAL_DEFAULT);
    return api;
  }();
  return loaded;
}

}  // namespace halvex::http_client
