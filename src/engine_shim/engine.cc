/*
 * Wraps the C vector engine behind Engine. Each call first refuses a closed handle, then sends its
 * input as compact JSON and turns the answer into a value through take_json. A closed Engine keeps
 * the reason its last reopen failed, and every later call reports that text until reopen()
 * succeeds. Write calls sort failures into StorageFull or StorageFault through last_failure(),
 * while read calls return plain error texts.
 */
#include "engine_shim/engine.h"

#include <charconv>
#include <cstring>

#include "base/text.h"
#include "contract/json.h"
#include "gh_engine.h"

namespace halvex::engine_shim {

namespace {

// Before the reason a closed Engine answers each call.
constexpr std::string_view kClosed = "vector index closed";

}  // namespace

std::string last_error() {
  const char* text = gh_engine_last_error();
  // A null text from the engine becomes an empty message.
  return base::from_utf8_lossy(text == nullptr ? "" : text);
}

base::Failure last_failure() {
  // Only the errno decides the kind; the text is always the engine's.
  const bool full = base::storage_failure_of(gh_engine_last_errno()) == base::FailureKind::StorageFull;
  return {full ? base::FailureKind::StorageFull : base::FailureKind::StorageFault, last_error()};
}

Status check_no_nul(std::string_view text) {
  size_t pos = text.find('\0');
  // The C side reads each text only up to its first nul, so anything after it would be lost
  // without notice.
  if (pos != std::string_view::npos) return err("nul byte found in provided data at position: " + std::to_string(pos));
  return {};
}

Result<Engine> Engine::open(const std::string& path, const contract::Value& config) {
  // The path goes over as its own bytes: a lossy UTF-8 copy could name
  // another directory.
  HALVEX_TRY_VOID(check_no_nul(path));
  std::string cfg = contract::to_json_compact(config);
  void* handle = nullptr;
  // Its caller tells a failure, in one line of its own.
  if (gh_engine_open_unlogged(path.c_str(), cfg.c_str(), &handle) != 0 || handle == nullptr) return err(last_error());
  return Engine(handle, path, std::move(cfg));
}

std::string Engine::closed_error() const {
  std::string text(kClosed);
  if (!closed_.empty()) text += ": " + closed_;
  return text;
}

Result<int32_t, base::Failure> Engine::reopen(const std::string& path) {
  if (auto checked = check_no_nul(path); !checked.ok()) return Err{base::Failure(checked.error())};
  // An empty path keeps the directory the Engine was opened with.
  if (!path.empty()) path_ = path;
  // The directory's lock is the handle's: the old one goes first.
  if (handle_ != nullptr) gh_engine_close(handle_);
  // Cleared before opening, so any failure below leaves the Engine closed.
  handle_ = nullptr;
  void* handle = nullptr;
  // Stores the failure as the reason later calls on the closed Engine report.
  const auto closed = [this] {
    base::Failure failed = last_failure();
    closed_ = std::move(failed.text);
    closed_kind_ = failed.kind;
    return Err{closed_failure()};
  };
  // The Store tells of reopens that fail, however many while a disk stays
  // full.
  if (gh_engine_open_unlogged(path_.c_str(), config_.c_str(), &handle) != 0 || handle == nullptr) return closed();
  const int32_t n = gh_engine_recover(handle);
  if (n < 0) {
    // The error is captured before the new handle is closed, because closing could replace the
    // thread's last engine error.
    auto failed = closed();
    gh_engine_close(handle);
    return failed;
  }
  handle_ = handle;
  closed_.clear();
  // n is the number of rows recover replayed and may be 0.
  return n;
}

Engine& Engine::operator=(Engine&& o) noexcept {
  if (this != &o) {
    // The handle being replaced is closed first; the source is left with none, so its destructor
    // closes nothing.
    if (handle_ != nullptr) gh_engine_close(handle_);
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    config_ = std::move(o.config_);
    closed_ = std::move(o.closed_);
    closed_kind_ = o.closed_kind_;
    o.handle_ = nullptr;
  }
  return *this;
}

Engine::~Engine() {
  if (handle_ != nullptr) gh_engine_close(handle_);
}

Result<contract::Value> Engine::take_json(int32_t code, char* answer) {
  // A nonzero code yields the engine's last error; a success with a null answer yields an empty
  // value.
  if (code != 0) return err(last_error());
  if (answer == nullptr) return contract::Value();
  std::string text = base::from_utf8_lossy(answer);
  // The text is copied before being freed, because the engine allocated it.
  gh_engine_free(answer);
  auto parsed = contract::from_json_text<contract::Value>(text);
  if (!parsed.ok()) return err("bad out json: " + parsed.error().text());
  return std::move(parsed).value();
}

Result<contract::Value, base::Failure> Engine::upsert(const contract::Value& records) {
  if (handle_ == nullptr) return Err{closed_failure()};
  std::string text = contract::to_json_compact(records);
  char* answer = nullptr;
  int32_t rc = gh_engine_upsert(handle_, text.c_str(), &answer);
  // Checked here rather than in take_json, so the failure keeps its errno-based kind.
  if (rc != 0) return Err{last_failure()};
  auto taken = take_json(rc, answer);
  // An answer that cannot be parsed after a successful write counts as a StorageFault.
  if (!taken.ok()) return Err{base::Failure{base::FailureKind::StorageFault, std::move(taken).error()}};
  return std::move(taken).value();
}

Result<contract::Value> Engine::search(const contract::Value& query) const {
  if (handle_ == nullptr) return err(closed_error());
  std::string text = contract::to_json_compact(query);
  char* answer = nullptr;
  int32_t rc = gh_engine_search(handle_, text.c_str(), &answer);
  return take_json(rc, answer);
}

Result<void, base::Failure> Engine::remove(const std::vector<std::string>& ids) {
  if (handle_ == nullptr) return Err{closed_failure()};
  contract::Value::Array list;
  list.reserve(ids.size());
  for (const auto& id : ids) list.emplace_back(id);
  // Sent as {"ids": [...]}.
  std::string text = contract::to_json_compact(contract::Value::object({{"ids", contract::Value(std::move(list))}}));
  if (gh_engine_delete(handle_, text.c_str()) != 0) return Err{last_failure()};
  return {};
}

Result<int32_t> Engine::recover() {
  if (handle_ == nullptr) return err(closed_error());
  int32_t n = gh_engine_recover(handle_);
  if (n < 0) return err(last_error());
  return n;
}

Result<std::vector<std::string>> Engine::ids() const {
  if (handle_ == nullptr) return err(closed_error());
  char* answer = nullptr;
  const int32_t rc = gh_engine_ids(handle_, &answer);
  HALVEX_TRY(contract::Value listed, take_json(rc, answer));
  const contract::Value* ids = listed.find("ids");
  if (ids == nullptr || !ids->is_array()) return err("bad out json: no ids");
  std::vector<std::string> out;
  out.reserve(ids->as_array().size());
  for (const auto& id : ids->as_array()) {
    if (!id.is_string()) return err("bad out json: an id that is no string");
    out.push_back(id.as_string());
  }
  return out;
}

void Engine::IdDigest::add(std::string_view id) {
  ++count;
  // The sum wraps modulo 2^64, so the order of adds does not matter and a digest built here can be
  // compared with the engine's.
  sum += gh_engine_id_hash(id.data(), id.size());
}

Result<Engine::IdDigest> Engine::id_digest() const {
  if (handle_ == nullptr) return err(closed_error());
  char* answer = nullptr;
  const int32_t rc = gh_engine_id_digest(handle_, &answer);
  HALVEX_TRY(contract::Value told, take_json(rc, answer));
  const contract::Value* count = told.find("count");
  const contract::Value* digest = told.find("digest");
  IdDigest out;
  if (count == nullptr || !count->is_u64() || digest == nullptr || !digest->is_string() ||
      digest->as_string().size() != 16) {
    return err("bad out json: no count and digest");
  }
  out.count = count->as_u64();
  const std::string& hex = digest->as_string();
  // The digest must be exactly 16 hex digits, all consumed: "00000000000000ff" gives sum 255.
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), out.sum, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return err("bad out json: digest " + hex);
  return out;
}

}  // namespace halvex::engine_shim
