#include "engine_shim/engine.h"

#include <cstring>
#include <utility>

#include "base/text.h"
#include "contract/json.h"
#include "gh_engine.h"

namespace halvex::engine_shim {
namespace {

// The text as a NUL-terminated buffer, refused when it holds a NUL itself.
Result<std::string> c_string(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    std::string message = kNulInText;
    message.replace(message.find("{}"), 2, std::to_string(nul));
    return err(std::move(message));
  }
  return std::string(text);
}

}  // namespace

std::string last_error() { return base::from_utf8_lossy(gh_engine_last_error()); }

Result<Engine> Engine::open(const std::filesystem::path& path, const contract::Value& config) {
  HALVEX_TRY(std::string c_path, c_string(path.native()));
  HALVEX_TRY(std::string c_config, c_string(contract::to_json_compact(config)));
  void* handle = nullptr;
  if (gh_engine_open(c_path.c_str(), c_config.c_str(), &handle) != 0) return err(last_error());
  return Engine(handle);
}

Engine& Engine::operator=(Engine&& other) noexcept {
  if (this != &other) {
    gh_engine_close(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Engine::~Engine() { gh_engine_close(handle_); }

Result<contract::Value> Engine::take_json(int32_t code, char* answer) {
  if (code != 0) return err(last_error());
  if (answer == nullptr) return contract::Value();
  const std::string text = base::from_utf8_lossy(answer);
  gh_engine_free(answer);
  auto parsed = contract::from_json_text<contract::Value>(text);
  if (!parsed.ok()) return err("bad out json: " + parsed.error().text());
  return std::move(parsed).value();
}

Result<contract::Value> Engine::upsert(const contract::Value& records) {
  HALVEX_TRY(std::string text, c_string(contract::to_json_compact(records)));
  char* answer = nullptr;
  const int32_t code = gh_engine_upsert(handle_, text.c_str(), &answer);
  return take_json(code, answer);
}

Result<contract::Value> Engine::search(const contract::Value& query) {
  HALVEX_TRY(std::string text, c_string(contract::to_json_compact(query)));
  char* answer = nullptr;
  const int32_t code = gh_engine_search(handle_, text.c_str(), &answer);
  return take_json(code, answer);
}

Status Engine::delete_ids(const std::vector<std::string>& ids) {
  contract::Value::Array list;
  list.reserve(ids.size());
  for (const auto& id : ids) list.emplace_back(id);
  HALVEX_TRY(std::string text, c_string(contract::to_json_compact(contract::Value::object({{"ids", std::move(list)}}))));
  if (gh_engine_delete(handle_, text.c_str()) != 0) return err(last_error());
  return {};
}

Result<int32_t> Engine::recover() {
  const int32_t n = gh_engine_recover(handle_);
  if (n < 0) return err(last_error());
  return n;
}

}  // namespace halvex::engine_shim
