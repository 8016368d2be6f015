/*
 * Tests ModelConfig::load against a throwaway data directory. Each case writes config.json, or
 * leaves none, and hands load an environment lookup that answers only from a given map. It then
 * checks either the loaded fields and the provider bundle built from them, or the exact error
 * text. SetUp makes the directory and TearDown deletes it, so the cases of one test share it.
 * Error texts are compared whole, so any change to a loader message must be mirrored here.
 */
#include "models/model_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace halvex {
namespace {

namespace fsys = std::filesystem;

class ModelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test runs apart, and remove_all clears whatever an earlier
    // run with the same pid left behind.
    dir_ = fsys::temp_directory_path() / ("halvex-config-" + std::to_string(::getpid()));
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // Loads with only `env` visible: the developer's own HALVEX_* never leak in.
  Result<ModelConfig> load(const char* config, const std::map<std::string, std::string>& env) {
    // Removing first makes a nullptr config mean no file at all rather than the previous case's
    // file; binary mode writes the bytes unaltered, which the non-UTF-8 case depends on.
    fsys::remove(dir_ / "config.json");
    if (config != nullptr) std::ofstream(dir_ / "config.json", std::ios::binary) << config;
    // The lambda holds env by reference, so it is valid only during this call; a name missing from
    // the map yields nullptr, the same answer as an unset variable.
    return ModelConfig::load(dir_.string(), [&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  }
  fsys::path dir_;
};

// Errors about the file name it by its full path.
TEST_F(ModelConfigTest, Errors) {
  // All three required embedding fields are present, so the cases built on it fail only through
  // the llm, rerank or dimension variable they add.
  const char* full = R"({"embedding":{"api_base":"http://e","api_key":"k","model":"m"}})";
  const std::string file = (dir_ / "config.json").string();
  // A timeout error from the file is prefixed with the full config path, while the environment
  // variant below is named by its variable.
  const std::string timeout = file + " provider_timeout_ms must be a positive integer";
  struct Case {
    const char* name;
    const char* config;  // nullptr: no config.json
    std::map<std::string, std::string> env;
    std::string error;
  };
  // A float, a negative, zero and null timeout all get the same message. An incomplete group
  // counts its present fields out of three and lists each missing one with its JSON pointer and
  // variable. A leading space, a minus sign or a value one past the largest 64-bit unsigned fails
  // as "a positive integer"; "0" and "+0" parse but fail as not positive. The last case shows the
  // file's bad timeout is reported before the bad environment value.
  const Case cases[] = {
      {"timeout float", R"({"provider_timeout_ms":1500.0})", {}, timeout},
      {"timeout negative", R"({"provider_timeout_ms":-1})", {}, timeout},
      {"timeout zero", R"({"provider_timeout_ms":0})", {}, timeout},
      {"timeout null", R"({"provider_timeout_ms":null})", {}, timeout},
      {"not json", "{", {}, "invalid " + file + ": EOF while parsing an object at line 1 column 1"},
      {"not utf8", "{\"a\":\"\xff\"}", {}, "read " + file + ": stream did not contain valid UTF-8"},
      {"incomplete", R"({"embedding":{"api_base":"b","model":"m"}})", {},
       "embedding provider configuration is incomplete (2/3 required fields); missing api_key (/embedding/api_key "
       "or HALVEX_EMBED_API_KEY)"},
      {"llm incomplete", full, {{"HALVEX_LLM_MODEL", "x"}},
       "llm provider configuration is incomplete (1/3 required fields); missing api_base (/llm/api_base or "
       "HALVEX_LLM_API_BASE), api_key (/llm/api_key or HALVEX_LLM_API_KEY)"},
      {"rerank incomplete", full, {{"HALVEX_RERANK_API_KEY", "k"}, {"HALVEX_RERANK_API_BASE", "b"}},
       "rerank provider configuration is incomplete (2/3 required fields); missing model (/rerank/model or "
       "HALVEX_RERANK_MODEL)"},
      {"dimension text", full, {{"HALVEX_EMBED_DIMENSION", " 7"}}, "HALVEX_EMBED_DIMENSION must be a positive integer"},
      {"dimension minus", full, {{"HALVEX_EMBED_DIMENSION", "-7"}}, "HALVEX_EMBED_DIMENSION must be a positive integer"},
      {"dimension overflow", full, {{"HALVEX_EMBED_DIMENSION", "18446744073709551616"}},
       "HALVEX_EMBED_DIMENSION must be a positive integer"},
      {"dimension zero", full, {{"HALVEX_EMBED_DIMENSION", "0"}}, "HALVEX_EMBED_DIMENSION must be positive"},
      {"timeout env", nullptr, {{"HALVEX_PROVIDER_TIMEOUT_MS", "+0"}}, "HALVEX_PROVIDER_TIMEOUT_MS must be positive"},
      {"file before env", R"({"provider_timeout_ms":0})", {{"HALVEX_PROVIDER_TIMEOUT_MS", "x"}}, timeout},
  };
  // ASSERT stops at the first case that unexpectedly loads, so its error() is never read from a
  // successful result.
  for (const Case& c : cases) {
    auto r = load(c.config, c.env);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A relative data directory is named by its absolute path.
  std::ofstream(dir_ / "config.json", std::ios::binary) << "{";
  // The working directory is process-wide, so it is restored right after the load, before any
  // assertion can return early.
  const fsys::path saved = fsys::current_path();
  fsys::current_path(dir_.parent_path());
  // Only the directory's last component is passed, which is relative to the parent set above; the
  // expected text still shows the absolute path.
  auto relative = ModelConfig::load(dir_.filename().string(), [](const char*) -> const char* { return nullptr; });
  fsys::current_path(saved);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "invalid " + file + ": EOF while parsing an object at line 1 column 1");
}

TEST_F(ModelConfigTest, FieldsAndBundles) {
  // With no file and no environment, the timeout defaults to 30000, no bundle is built, and asking
  // for the embedder reports it as not configured.
  auto none = load(nullptr, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->provider_timeout_ms, 30000u);
  EXPECT_FALSE(none->provider_bundle().has_value());
  EXPECT_EQ(none->embedder().error(), "embedding provider is not configured");

  const char* file = R"({"embedding":{"api_base":"http://e","api_key":"k","model":"m","dimension":0},
                         "rerank":{"api_base":"r","api_key":"k","model":"rm","provider":"DashScope"},
                         "extra":true})";
  // A whitespace-only model from the environment is kept as given, an empty API key is ignored so
  // the file's "k" stays, and "+1500" parses to 1500.
  auto c = load(file, {{"HALVEX_EMBED_MODEL", " "}, {"HALVEX_EMBED_API_KEY", ""}, {"HALVEX_PROVIDER_TIMEOUT_MS", "+1500"}});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->embedding.model, " ");
  EXPECT_EQ(c->embedding.api_key, "k");
  // A file dimension of 0 is stored as it is, whereas "0" from HALVEX_EMBED_DIMENSION is rejected.
  EXPECT_EQ(c->embedding_dimension, 0u);
  EXPECT_EQ(c->provider_timeout_ms, 1500u);
  auto bundle = c->provider_bundle();
  ASSERT_TRUE(bundle.has_value());
  // The bundle takes the embedding model as its name. There is no llm group, so there is no llm.
  // The file's "DashScope" yields the OpenAI-compatible rerank, while the lower-case "dashscope"
  // from the environment below yields DashScopeRerank.
  EXPECT_EQ(bundle->name, " ");
  EXPECT_EQ(bundle->llm, nullptr);
  EXPECT_NE(dynamic_cast<OpenAiCompatRerank*>(bundle->rerank.get()), nullptr);

  auto dash = load(file, {{"HALVEX_RERANK_PROVIDER", "dashscope"}, {"HALVEX_EMBED_DIMENSION", "768"}});
  ASSERT_TRUE(dash.ok());
  EXPECT_NE(dynamic_cast<DashScopeRerank*>(dash->provider_bundle()->rerank.get()), nullptr);
  // The environment dimension replaces the file's 0 and reaches the built embedder.
  EXPECT_EQ(dash->provider_bundle()->embedder->dimension(), 768u);

  // A dimension given as a JSON string is dropped without an error.
  auto string_dim = load(R"({"embedding":{"dimension":"768"}})", {});
  ASSERT_TRUE(string_dim.ok());
  EXPECT_FALSE(string_dim->embedding_dimension.has_value());

  // A complete rerank group without an embedder makes no bundle at all.
  auto rerank_only = load(R"({"rerank":{"api_base":"r","api_key":"k","model":"rm"}})", {});
  ASSERT_TRUE(rerank_only.ok());
  EXPECT_FALSE(rerank_only->provider_bundle().has_value());

  // The deterministic bundle needs no configuration: a fixed name, a 1024-dimension embedder, and
  // no llm or rerank.
  auto det = ProviderBundle::deterministic();
  EXPECT_EQ(det.name, "halvex-deterministic-v1");
  EXPECT_EQ(det.embedder->dimension(), 1024u);
  EXPECT_EQ(det.llm, nullptr);
  EXPECT_EQ(det.rerank, nullptr);
}

// What stands at config.json but a regular file is an error at once: a FIFO
// is never waited on, a device never read without end. A link to a regular
// file is read.
TEST_F(ModelConfigTest, UnreadableConfigIsAnError) {
  const fsys::path at = dir_ / "config.json";
  const fsys::path elsewhere = dir_ / "kept-elsewhere.json";
  std::ofstream(elsewhere) << R"({"embedding": {"dimension": 8}})";
  // The cases match the want array by index, so a new case needs its expected text at the same
  // position.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a directory", [&] { fsys::create_directories(at); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to a device", [&] { fsys::create_symlink("/dev/zero", at); }},
      {"too large", [&] { std::ofstream(at) << std::string((1 << 20) + 1, ' '); }},
      {"a link to a file", [&] { fsys::create_symlink(elsewhere, at); }},
  };
  const std::string read = "read " + at.string() + ": ";
  // An expected text ending in ": " is checked only as a prefix, because the directory's message
  // goes on with an OS text. An empty one means the load must succeed. The size limit is 1048576
  // bytes, so a file one byte over it fails.
  const std::string want[] = {read, read + "not a regular file", read + "not a regular file",
                              read + "larger than 1048576 bytes", ""};
  size_t i = 0;
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // This clears the previous case's entry, whether a directory, a FIFO or a symlink; for a
    // symlink the link is removed and its target is kept.
    fsys::remove_all(at);
    make();
    auto r = ModelConfig::load(dir_.string(), [](const char*) -> const char* { return nullptr; });
    const std::string expected = want[i++];
    if (expected.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->embedding_dimension, 8u);
    } else if (expected.ends_with(": ")) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind(expected, 0), 0u) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), expected);
    }
  }
}

}  // namespace
}  // namespace halvex
