// The engine's C boundary: one handle per row-table directory, JSON texts in
// and out, per-thread error texts, and no exception ever crossing it.
#include "gh_engine.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <rapidjson/document.h>
#include <xxhash.h>

#include "api/records.h"
#include "index/index_engine.h"
#include "store/persist_store.h"

namespace {

// The fixed texts that set_error stores when no exception supplies one.
constexpr const char* kNullArgument = "null argument";
constexpr const char* kNullHandle = "null handle";
constexpr const char* kInitFailed = "IndexEngine init failed (bad spec or index_path)";
constexpr const char* kConfigNotObject = "configuration must be a JSON object";

// These are per thread, so each calling thread reads its own last failure. g_error_set tells
// "never failed" from a failure with an empty text. A later successful call leaves these values
// unchanged.
thread_local std::string g_last_error;
thread_local bool g_error_set = false;
thread_local int g_last_errno = 0;

// `os_error`: the errno behind the failure, when the row store's file layer
// met one.
void set_error(std::string text, int os_error = 0) {
  // The errno is overwritten on every failure (0 by default), so a stale errno from an earlier
  // failure never survives a later one.
  g_last_error = std::move(text);
  g_error_set = true;
  g_last_errno = os_error;
}

// The two maps mirror each other. id_sum is the wrapping sum of the hashes of the keys in
// id_to_label. The mutex serialises every call that goes through guarded.
struct EngineHandle {
  std::unique_ptr<vectordb::PersistStore> store;
  std::unique_ptr<vectordb::IndexEngine> engine;
  std::unordered_map<std::string, uint64_t> id_to_label;
  std::unordered_map<uint64_t, std::string> label_to_id;
  uint64_t id_sum = 0;
  std::mutex mutex;

  // The RecordTable holds views of this handle's members, so changes made through it persist in
  // the handle; it is rebuilt under the lock for each call.
  vectordb::RecordTable table() { return {*store, *engine, {id_to_label, label_to_id, id_sum}}; }
};

// Uses malloc so that gh_engine_free's std::free matches, and copies the terminating NUL. The
// bad_alloc it throws becomes an error text in guarded.
char* dup_cstr(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) throw std::bad_alloc();
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Runs a call body under the handle's mutex; an exception becomes the call's
// prefix followed by its message. The body answers its text and the errno
// behind a failed row write.
template <typename Body>
int32_t guarded(EngineHandle& h, const char* prefix, Body body) {
  std::lock_guard lock(h.mutex);
  try {
    std::string error;
    int row_errno = 0;
    // A negative result takes its error text and errno from the body; an exception instead leaves
    // errno 0.
    const int32_t rc = body(error, row_errno);
    if (rc < 0) set_error(std::move(error), row_errno);
    return rc;
  } catch (const std::exception& e) {
    set_error(std::string(prefix) + e.what());
  } catch (...) {
    set_error(std::string(prefix) + "unknown exception");
  }
  return -1;
}

// A call that only reads the table and answers JSON.
int32_t answer_of_table(void* handle, char** out_json, const char* prefix,
                        int32_t (*read)(vectordb::RecordTable&, std::string&)) {
  if (handle == nullptr || out_json == nullptr) {
    set_error(kNullArgument);
    return -1;
  }
  auto& h = *static_cast<EngineHandle*>(handle);
  return guarded(h, prefix, [&](std::string&, int&) {
    auto table = h.table();
    std::string answer;
    const int32_t rc = read(table, answer);
    if (rc == 0) *out_json = dup_cstr(answer);
    return rc;
  });
}

// An empty or null config reads as {}. A non-empty string "index_path" is used as the engine spec
// verbatim; otherwise manager_document builds the spec from config, so {"dimension":768} gives a
// 768-dimension flat index.
int32_t open_engine(const char* path, const char* config_json, void** out_handle, bool log_open_failure) {
  if (path == nullptr || out_handle == nullptr) {
    set_error(kNullArgument);
    return -1;
  }
  try {
    // Held by unique_ptr until success, so any throw or the kInitFailed return frees the partial
    // handle, and *out_handle is written only on success.
    auto handle = std::make_unique<EngineHandle>();
    handle->store = std::make_unique<vectordb::PersistStore>(path, log_open_failure);
    const char* text = config_json == nullptr || *config_json == '\0' ? "{}" : config_json;
    rapidjson::Document config;
    config.Parse(text);
    if (config.HasParseError() || !config.IsObject()) throw std::runtime_error(kConfigNotObject);
    std::string index_text;
    auto it = config.FindMember("index_path");
    if (it != config.MemberEnd() && it->value.IsString()) index_text = it->value.GetString();
    if (index_text.empty()) index_text = vectordb::manager_document(config);
    handle->engine = std::make_unique<vectordb::IndexEngine>(index_text);
    if (!handle->engine->manager()) {
      set_error(kInitFailed);
      return -1;
    }
    *out_handle = handle.release();
    return 0;
  } catch (const vectordb::RowStoreOpenFailure& e) {
    set_error(std::string("open: ") + e.what(), e.os_error());
  } catch (const std::exception& e) {
    set_error(std::string("open: ") + e.what());
  } catch (...) {
    set_error("open: unknown exception");
  }
  return -1;
}

}  // namespace

extern "C" {

int32_t gh_engine_open(const char* path, const char* config_json, void** out_handle) {
  return open_engine(path, config_json, out_handle, true);
}

int32_t gh_engine_open_unlogged(const char* path, const char* config_json, void** out_handle) {
  return open_engine(path, config_json, out_handle, false);
}

// Takes no lock, so no other call may run on the handle or follow this one.
int32_t gh_engine_close(void* handle) {
  delete static_cast<EngineHandle*>(handle);
  return 0;
}

int32_t gh_engine_upsert(void* handle, const char* records_json, char** out_json) {
  if (handle == nullptr || records_json == nullptr) {
    set_error(kNullArgument);
    return -1;
  }
  auto& h = *static_cast<EngineHandle*>(handle);
  return guarded(h, "upsert: ", [&](std::string& error, int& row_errno) {
    auto table = h.table();
    std::string answer;
    // With a null out_json no answer text is built at all.
    const int32_t rc = vectordb::upsert_records(table, records_json, out_json ? &answer : nullptr, error, &row_errno);
    if (rc == 0 && out_json != nullptr) *out_json = dup_cstr(answer);
    return rc;
  });
}

int32_t gh_engine_search(void* handle, const char* query_json, char** out_json) {
  if (handle == nullptr || query_json == nullptr || out_json == nullptr) {
    set_error(kNullArgument);
    return -1;
  }
  auto& h = *static_cast<EngineHandle*>(handle);
  return guarded(h, "search: ", [&](std::string& error, int&) {
    auto table = h.table();
    std::string answer;
    const int32_t rc = vectordb::search_records(table, query_json, answer, error);
    if (rc == 0) *out_json = dup_cstr(answer);
    return rc;
  });
}

int32_t gh_engine_delete(void* handle, const char* ids_json) {
  if (handle == nullptr || ids_json == nullptr) {
    set_error(kNullArgument);
    return -1;
  }
  auto& h = *static_cast<EngineHandle*>(handle);
  return guarded(h, "delete: ", [&](std::string& error, int& row_errno) {
    auto table = h.table();
    return vectordb::delete_records(table, ids_json, error, &row_errno);
  });
}

int32_t gh_engine_ids(void* handle, char** out_json) {
  return answer_of_table(handle, out_json, "ids: ", vectordb::list_ids);
}

int32_t gh_engine_id_digest(void* handle, char** out_json) {
  return answer_of_table(handle, out_json, "id digest: ", vectordb::id_digest);
}

// This is the same XXH64 with seed 0 as label_for_id, so a record stored without its own label
// gets this hash as its label.
uint64_t gh_engine_id_hash(const char* id, size_t len) { return XXH64(id, len, 0); }

int32_t gh_engine_recover(void* handle) {
  if (handle == nullptr) {
    set_error(kNullHandle);
    return -1;
  }
  auto& h = *static_cast<EngineHandle*>(handle);
  return guarded(h, "recover: ", [&](std::string& error, int&) {
    auto table = h.table();
    return vectordb::recover_records(table, error);
  });
}

void gh_engine_free(char* text) { std::free(text); }

// The pointer refers to this thread's string and stays valid until the thread's next failure.
const char* gh_engine_last_error(void) { return g_error_set ? g_last_error.c_str() : ""; }

int32_t gh_engine_last_errno(void) { return g_last_errno; }

}  // extern "C"
