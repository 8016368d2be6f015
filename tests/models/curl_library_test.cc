// Opening libcurl at run time: every function resolved, or an error that
// names the library and keeps the loader's reason.
#include "models/curl_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace halvex::http_client {
namespace {

TEST(CurlLibrary, ResolvesEveryFunction) {
  auto api = load_curl(kCurlLibrary);
  ASSERT_TRUE(api.ok()) << api.error();
  for (void* fn : {reinterpret_cast<void*>(api->global_init), reinterpret_cast<void*>(api->easy_init),
                   reinterpret_cast<void*>(api->easy_cleanup), reinterpret_cast<void*>(api->easy_setopt),
                   reinterpret_cast<void*>(api->easy_perform), reinterpret_cast<void*>(api->easy_getinfo),
                   reinterpret_cast<void*>(api->easy_strerror), reinterpret_cast<void*>(api->slist_append),
                   reinterpret_cast<void*>(api->slist_free_all)}) {
    EXPECT_NE(fn, nullptr);
  }
  EXPECT_STREQ(api->easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");

  const Result<CurlApi>& shared = curl();
  ASSERT_TRUE(shared.ok()) << shared.error();
  EXPECT_EQ(&shared, &curl());
}

// What the loader says, read on this host: its texts are the C library's.
std::string loader_reason(const char* soname, const char* symbol) {
  dlerror();
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return dlerror();
  std::string reason = dlsym(h, symbol) == nullptr ? dlerror() : "found";
  dlclose(h);
  return reason;
}

TEST(CurlLibrary, FailureNamesTheLibrary) {
  // Absent, and present without libcurl's functions.
  for (const char* soname : {"libhalvex-absent.so.4", "libz.so.1"}) {
    auto api = load_curl(soname);
    ASSERT_FALSE(api.ok()) << soname;
    EXPECT_EQ(api.error(),
              std::string("cannot load ") + soname + " (" + loader_reason(soname, "curl_global_init") + ")");
  }
}

}  // namespace
}  // namespace halvex::http_client
