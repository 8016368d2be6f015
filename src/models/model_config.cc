/*
 * Builds a ModelConfig from config.json in the data root, then lets each HALVEX_* variable that is
 * set, non-empty and valid UTF-8 override the matching setting. After that it refuses any
 * embedding, llm or rerank group that has only one or two of its three fields. load runs these
 * steps in that order, so a variable can complete a group the file left partial. The accessors
 * turn a complete group into a client. An incomplete embedding group is an error, an incomplete
 * llm or rerank group gives a null client, and provider_bundle gives no bundle at all without an
 * embedder.
 */
#include "models/model_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "contract/json.h"

namespace halvex {

namespace {

using contract::Value;

// Looks up `a`, then `b` inside it when `b` is given. The result is null when either key is
// absent.
const Value* pointer(const Value& doc, std::string_view a, std::string_view b = {}) {
  const Value* v = doc.find(a);
  if (v != nullptr && !b.empty()) v = v->find(b);
  return v;
}

// A value that is not a string leaves `out` as it was, so a wrongly typed entry never clears a
// setting.
void take_string(const Value& doc, std::string_view a, std::string_view b, std::optional<std::string>& out) {
  const Value* v = pointer(doc, a, b);
  if (v != nullptr && v->is_string()) out = v->as_string();
}

// The largest configuration read: it holds a few settings.
constexpr uint64_t kMaxConfigBytes = 1 << 20;

// The configuration's path as its errors name it: absolute, since a
// relative data directory is relative to wherever the process started.
std::string config_path(const std::string& data_root) {
  const std::filesystem::path path = std::filesystem::path(data_root) / "config.json";
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // When the absolute path cannot be formed, the path as given is used, so errors still name the
  // file.
  return ec ? path.string() : absolute.string();
}

// Reads the file whole; nullopt when it does not exist. It may be reached
// through a link (a dotfile kept elsewhere), but only a regular file is read:
// a FIFO would hold the start for good, a device feed it without end.
Result<std::optional<std::string>> read_config(const std::string& path) {
  const std::string what = "read " + path + ": ";
  // O_NONBLOCK stops the open from waiting on a FIFO that has no writer, and O_NOCTTY stops a
  // terminal from becoming the controlling one. The fstat checks below then refuse anything that
  // is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A missing file is not an error: the settings then come from the environment alone.
    if (errno == ENOENT) return std::optional<std::string>();
    return err(what + base::os_error_text(errno));
  }
  base::UniqueFd owned(fd);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return err(what + base::os_error_text(errno));
  // A directory is reported with the system's EISDIR text rather than "not a regular file".
  if (S_ISDIR(st.st_mode)) return err(what + base::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(what + "not a regular file");
  // The size is checked before any byte is read, so a 2 MiB file is refused without being read.
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    return err(what + "larger than " + std::to_string(kMaxConfigBytes) + " bytes");
  }
  std::string text;
  if (int e = base::read_all(fd, 0, text); e != 0) return err(what + base::os_error_text(e));
  // Bytes that are not UTF-8 are refused here, before the JSON parser sees them.
  if (!base::is_valid_utf8(text)) return err(what + "stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

// Counts the fields set, from 0 to 3. Only 3 makes a usable group.
int present(const ModelConfig::Group& g) {
  return (g.api_base ? 1 : 0) + (g.api_key ? 1 : 0) + (g.model ? 1 : 0);
}

bool complete(const ModelConfig::Group& g) { return present(g) == 3; }

// The settings of config.json at `path`, when there is one.
Status take_file(const std::string& path, ModelConfig& c) {
  auto text = read_config(path);
  if (!text.ok()) return Err{std::move(text).error()};
  // No file: success, with `c` unchanged.
  if (!text.value()) return {};
  auto doc = contract::from_json_text<Value>(**text);
  if (!doc.ok()) return err("invalid " + path + ": " + doc.error().text());
  const Value& d = doc.value();
  take_string(d, "embedding", "api_base", c.embedding.api_base);
  take_string(d, "embedding", "api_key", c.embedding.api_key);
  take_string(d, "embedding", "model", c.embedding.model);
  // Only an unsigned integer is taken. Any other type is ignored, whereas provider_timeout_ms
  // below is an error when it has the wrong type.
  if (const Value* dim = pointer(d, "embedding", "dimension"); dim != nullptr && dim->is_u64()) {
    c.embedding_dimension = dim->as_u64();
  }
  take_string(d, "rerank", "api_base", c.rerank.api_base);
  take_string(d, "rerank", "api_key", c.rerank.api_key);
  take_string(d, "rerank", "model", c.rerank.model);
  take_string(d, "rerank", "provider", c.rerank_provider);
  take_string(d, "llm", "api_base", c.llm.api_base);
  take_string(d, "llm", "api_key", c.llm.api_key);
  take_string(d, "llm", "model", c.llm.model);
  if (const Value* t = pointer(d, "provider_timeout_ms")) {
    // A present value must be an integer above zero, so 0 or the string "5000" both fail the load.
    if (!t->is_u64() || t->as_u64() == 0) return err(path + " provider_timeout_ms must be a positive integer");
    c.provider_timeout_ms = t->as_u64();
  }
  return {};
}

// The variables set (not empty, UTF-8), over what the file says.
Status take_environment(const std::function<const char*(const char*)>& getenv, ModelConfig& c) {
  auto env = [&](const char* name) -> std::optional<std::string> {
    // The injected `getenv` is used when given, otherwise the process environment. An empty or
    // non-UTF-8 value counts as unset, so it cannot erase a value from the file.
    const char* v = getenv ? getenv(name) : std::getenv(name);
    if (v == nullptr || *v == '\0' || !base::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  // Each variable name is paired with the field it overrides.
  const std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"HALVEX_EMBED_API_BASE", &c.embedding.api_base}, {"HALVEX_EMBED_API_KEY", &c.embedding.api_key},
      {"HALVEX_EMBED_MODEL", &c.embedding.model},       {"HALVEX_LLM_API_BASE", &c.llm.api_base},
      {"HALVEX_LLM_API_KEY", &c.llm.api_key},           {"HALVEX_LLM_MODEL", &c.llm.model},
      {"HALVEX_RERANK_API_BASE", &c.rerank.api_base},   {"HALVEX_RERANK_API_KEY", &c.rerank.api_key},
      {"HALVEX_RERANK_MODEL", &c.rerank.model},         {"HALVEX_RERANK_PROVIDER", &c.rerank_provider},
  };
  for (const auto& [name, field] : texts) {
    if (auto v = env(name)) *field = std::move(*v);
  }
  if (auto v = env("HALVEX_EMBED_DIMENSION")) {
    auto n = base::parse_unsigned(*v);
    // Text that does not parse, such as "12a", gets this message. "0" parses and gets the one
    // below.
    if (!n) return err("HALVEX_EMBED_DIMENSION must be a positive integer");
    if (*n == 0) return err("HALVEX_EMBED_DIMENSION must be positive");
    c.embedding_dimension = *n;
  }
  if (auto v = env("HALVEX_PROVIDER_TIMEOUT_MS")) {
    auto n = base::parse_unsigned(*v);
    if (!n) return err("HALVEX_PROVIDER_TIMEOUT_MS must be a positive integer");
    if (*n == 0) return err("HALVEX_PROVIDER_TIMEOUT_MS must be positive");
    c.provider_timeout_ms = *n;
  }
  return {};
}

// A group with some of its fields set is an error naming each field left
// out, with where it is set.
Status refuse_incomplete(const ModelConfig& c) {
  struct Named {
    const char* name;      // the group's key in config.json
    const char* variable;  // what its variables' names hold
    const ModelConfig::Group* group;
  };
  const Named groups[] = {{"embedding", "EMBED", &c.embedding}, {"llm", "LLM", &c.llm}, {"rerank", "RERANK", &c.rerank}};
  for (const Named& g : groups) {
    int n = present(*g.group);
    // Groups with 0 or 3 fields pass. Only the first partial group, in the order embedding, llm,
    // rerank, is reported.
    if (n != 1 && n != 2) continue;
    std::string missing;
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"api_base", &g.group->api_base}, {"api_key", &g.group->api_key}, {"model", &g.group->model}};
    for (const auto& [field, value] : fields) {
      if (value->has_value()) continue;
      std::string upper = field;
      // ASCII uppercase by subtracting 32, so "api_key" becomes "API_KEY" and the underscore is
      // unchanged. With only the llm model set, the error reads "llm provider configuration is
      // incomplete (1/3 required fields); missing api_base (/llm/api_base or HALVEX_LLM_API_BASE),
      // api_key (/llm/api_key or HALVEX_LLM_API_KEY)".
      for (char& ch : upper) ch = static_cast<char>(ch - ('a' <= ch && ch <= 'z' ? 32 : 0));
      missing += std::string(missing.empty() ? "" : ", ") + field + " (/" + g.name + "/" + field + " or HALVEX_" +
                 g.variable + "_" + upper + ")";
    }
    return err(std::string(g.name) + " provider configuration is incomplete (" + std::to_string(n) +
               "/3 required fields); missing " + missing);
  }
  return {};
}

}  // namespace

ProviderBundle ProviderBundle::deterministic() {
  return ProviderBundle{"halvex-deterministic-v1", std::make_shared<DetEmbedder>(), nullptr, nullptr};
}

Result<ModelConfig> ModelConfig::load(const std::string& data_root,
                                      const std::function<const char*(const char*)>& getenv) {
  ModelConfig c;
  // The file is read first so that the environment overrides it. Completeness is checked last, on
  // the merged result.
  HALVEX_TRY_VOID(take_file(config_path(data_root), c));
  HALVEX_TRY_VOID(take_environment(getenv, c));
  HALVEX_TRY_VOID(refuse_incomplete(c));
  return c;
}

Result<std::unique_ptr<EmbedProvider>> ModelConfig::embedder() const {
  // The complete() check is what makes the dereferences below sound.
  if (!complete(embedding)) return err("embedding provider is not configured");
  return std::unique_ptr<EmbedProvider>(std::make_unique<OpenAiEmbed>(
      embedding_dimension, *embedding.api_base, *embedding.api_key, *embedding.model, provider_timeout_ms));
}

std::unique_ptr<LlmProvider> ModelConfig::llm_provider() const {
  if (!complete(llm)) return nullptr;
  // OpenAiCompat takes the model before the key, the reverse of the group's field order.
  return std::make_unique<OpenAiCompat>(*llm.api_base, *llm.model, *llm.api_key, provider_timeout_ms);
}

std::unique_ptr<RerankProvider> ModelConfig::rerank_provider_client() const {
  if (!complete(rerank)) return nullptr;
  // Only the exact value "dashscope" selects DashScope. Any other value, or none, selects the
  // OpenAI-compatible client.
  if (rerank_provider && *rerank_provider == "dashscope") {
    // DashScopeRerank takes the key before the model, unlike OpenAiCompatRerank below.
    return std::make_unique<DashScopeRerank>(*rerank.api_base, *rerank.api_key, *rerank.model, provider_timeout_ms);
  }
  return std::make_unique<OpenAiCompatRerank>(*rerank.api_base, *rerank.model, *rerank.api_key, provider_timeout_ms);
}

std::optional<ProviderBundle> ModelConfig::provider_bundle() const {
  auto e = embedder();
  if (!e.ok()) return std::nullopt;
  // The bundle is named by the embedding model string. The llm and rerank clients may be null.
  return ProviderBundle{*embedding.model, std::shared_ptr<EmbedProvider>(std::move(e).value()), llm_provider(),
                        rerank_provider_client()};
}

}  // namespace halvex
