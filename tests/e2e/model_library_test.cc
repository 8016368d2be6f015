// The model clients open libcurl on their first call: when the library found
// there cannot be opened, that call fails with the provider's usual error
// shape, naming the library, and the search still answers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "contract/json.h"
#include "e2e/process.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;
using contract::Value;

// The loader's own text for `path`, read on this host.
std::string loader_reason(const std::string& path) {
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return dlerror();
  std::string reason = dlsym(h, "curl_global_init") == nullptr ? dlerror() : "found";
  dlclose(h);
  return reason;
}

// Where this process's zlib lives: a real library without libcurl's functions.
std::string zlib_path() {
  void* h = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return {};
  Dl_info info{};
  void* fn = dlsym(h, "zlibVersion");
  std::string path = fn != nullptr && dladdr(fn, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
  dlclose(h);
  return path;
}

TEST(ModelLibrary, UnloadableLibraryIsTheEmbedCallsError) {
  const fsys::path dir = fsys::temp_directory_path() / ("halvex-curl-" + std::to_string(::getpid()));
  fsys::remove_all(dir);
  const fsys::path libs = dir / "lib";
  fsys::create_directories(libs);
  const fsys::path fake = libs / "libcurl.so.4";
  const std::string zlib = zlib_path();
  ASSERT_FALSE(zlib.empty());

  // One that is no library at all, one that lacks the functions.
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty file" : "zlib");
    fsys::remove(fake);
    if (empty) {
      std::ofstream(fake).close();
    } else {
      fsys::copy_file(zlib, fake);
    }
    const std::string base = "http://127.0.0.1:1/v1";
    Output o = run({"mcp", "--app-id", "a", "--principal-id", "p", "--data-dir", (dir / "data").string()},
                   "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"search\","
                   "\"arguments\":{\"query\":\"hello world\"}}}\n",
                   {"LD_LIBRARY_PATH=" + libs.string(), "HALVEX_EMBED_API_BASE=" + base, "HALVEX_EMBED_API_KEY=k",
                    "HALVEX_EMBED_MODEL=m"});
    ASSERT_EQ(o.status, 0) << o.err;
    auto reply = contract::from_json_text<Value>(o.out);
    ASSERT_TRUE(reply.ok()) << o.out;
    const Value* content = reply->find("result") ? reply->find("result")->find("content") : nullptr;
    ASSERT_TRUE(content != nullptr && content->is_array() && !content->as_array().empty()) << o.out;
    auto answer = contract::from_json_text<Value>(content->as_array()[0].find("text")->as_string());
    ASSERT_TRUE(answer.ok()) << o.out;
    const Value* dense = answer->find("trace")->find("rejected")->find("__dense__");
    ASSERT_TRUE(dense != nullptr && dense->is_string()) << o.out;
    EXPECT_EQ(dense->as_string(), "provider_error:embed: embed http: " + base +
                                      "/embeddings: Network Error: cannot load libcurl.so.4 (" +
                                      loader_reason(fake.string()) + ")");
  }
  fsys::remove_all(dir);
}

}  // namespace
}  // namespace halvex::e2e
