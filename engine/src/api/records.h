// The bodies of the engine's C calls over a row table and an index engine:
// reading the JSON texts, keeping index, rows and id maps in step, and
// writing the answers. The boundary (gh_engine.cc) adds the handle, the lock,
// the error state and the exception conversion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include <rapidjson/document.h>

#include "index/index_engine.h"
#include "store/kv_store.h"

namespace vectordb {

// The caller's ids and the engine's labels, both ways.
struct IdMaps {
  std::unordered_map<std::string, uint64_t>& id_to_label;
  std::unordered_map<uint64_t, std::string>& label_to_id;
  // The wrapping sum of XXH64 of id_to_label's ids, kept as they change.
  uint64_t& id_sum;
};

// Where a call's parts live.
struct RecordTable {
  KVStore& store;
  IndexEngine& engine;
  IdMaps maps;
};

// XXH64 of the id's bytes, seed 0.
uint64_t label_for_id(std::string_view id);

// The manager configuration document for an open configuration object.
// Throws std::runtime_error when "dimension" or "max_element_count" is present
// but not a non-negative integer.
std::string manager_document(const rapidjson::Value& config);

// Each answers the call's code; on -1 `error` holds the text, and for a
// write `row_errno` (when given) the errno behind a row write that failed
// (KVStore::write_errno; 0 for any other failure). Exceptions (index,
// codec, row store, allocation) propagate to the boundary.
// Index, rows and maps change together or not at all.
int32_t upsert_records(RecordTable& t, const char* records_json, std::string* answer, std::string& error,
                       int* row_errno = nullptr);
int32_t search_records(RecordTable& t, const char* query_json, std::string& answer, std::string& error);
int32_t delete_records(RecordTable& t, const char* ids_json, std::string& error, int* row_errno = nullptr);
// {"ids":[...]}: the id of every record the maps hold, in no set order.
int32_t list_ids(RecordTable& t, std::string& answer);
// {"count","digest"}: as gh_engine_id_digest tells.
int32_t id_digest(RecordTable& t, std::string& answer);
// The number of rows replayed, read from the table in pages.
int32_t recover_records(RecordTable& t, std::string& error);

}  // namespace vectordb
