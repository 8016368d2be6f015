#include "api/records.h"

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <xxhash.h>

#include "common/bounded_queue.h"
#include "gh_engine.h"
#include "common/double_text.h"
#include "common/log.h"
#include "index/detail/fields_dict.h"
#include "store/bytes_row.h"
#include "store/candidate_codec.h"
#include "store/row_store_env.h"

namespace vectordb {
namespace {

constexpr const char* kRecordsNotArray = "records_json must be an array";
constexpr const char* kBadRecord = "record requires string id and vector array";
constexpr const char* kIdsShape = "ids_json must be {\"ids\":[...]}";
constexpr const char* kIdsStrings = "ids must be strings";
constexpr const char* kSparseLengths = "sparse_terms and sparse_values differ in length";
constexpr const char* kScoreNotFinite = "search result score is not a finite number";

// Recover feeds the index this many rows at a time, with this many batches
// between its reader and the index.
constexpr uint64_t kRecoverBatch = 512;
constexpr size_t kRecoverBatches = 3;
// Bytes of a stored row besides its vector's, at the least.
constexpr uint64_t kRowBytesFloor = 40;
// Why recover failed when its reader could not start, before the errno's text.
constexpr const char* kNoReaderText = "row reader not started: ";

std::mutex g_reader_start_mutex;
ThreadStart g_reader_start;

ThreadStart reader_start() {
  std::lock_guard lock(g_reader_start_mutex);
  return g_reader_start;
}

// A caller's input refused with a text of its own (no call prefix).
struct Refusal {
  std::string text;
};

// A JSON string up to its first NUL byte.
std::string c_text(const rapidjson::Value& v) { return std::string(v.GetString(), std::strlen(v.GetString())); }

const rapidjson::Value* member(const rapidjson::Value& obj, const char* key) {
  if (!obj.IsObject()) return nullptr;
  auto it = obj.FindMember(key);
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

std::string compact(const rapidjson::Value& v) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  v.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Numbers as 32-bit floats. A value beyond the f32 range would become an
// infinity and make the answers invalid JSON.
std::vector<float> read_floats(const rapidjson::Value& array, const char* name) {
  std::vector<float> out;
  out.reserve(array.Size());
  for (const auto& item : array.GetArray()) {
    if (!item.IsNumber()) throw Refusal{std::string(name) + " must hold only numbers"};
    const double d = item.GetDouble();
    if (!(std::fabs(d) <= FLT_MAX)) throw Refusal{std::string(name) + " holds a number beyond the f32 range"};
    out.push_back(static_cast<float>(d));
  }
  return out;
}

std::vector<std::string> read_strings(const rapidjson::Value& array, const char* name) {
  std::vector<std::string> out;
  out.reserve(array.Size());
  for (const auto& item : array.GetArray()) {
    if (!item.IsString()) throw Refusal{std::string(name) + " must hold only strings"};
    out.emplace_back(item.GetString(), item.GetStringLength());
  }
  return out;
}

// The optional sparse members of a record or a query.
void read_sparse(const rapidjson::Value& obj, std::vector<std::string>& terms, std::vector<float>& values) {
  const rapidjson::Value* t = member(obj, "sparse_terms");
  if (t != nullptr && t->IsArray()) terms = read_strings(*t, "sparse_terms");
  const rapidjson::Value* v = member(obj, "sparse_values");
  if (v != nullptr && v->IsArray()) values = read_floats(*v, "sparse_values");
}

std::string get_str(const rapidjson::Value& doc, const char* key, std::string fallback) {
  const rapidjson::Value* v = member(doc, key);
  if (v != nullptr && v->IsString()) return c_text(*v);
  return fallback;
}

uint64_t get_count(const rapidjson::Value& doc, const char* key, uint64_t fallback) {
  const rapidjson::Value* v = member(doc, key);
  if (v == nullptr) return fallback;
  if (!v->IsUint64()) throw std::runtime_error(std::string(key) + " must be a non-negative integer");
  return v->GetUint64();
}

const BytesRow& row_codec() {
  static const BytesRow codec(candidate_schema());
  return codec;
}

std::string encode_row(const AddDataRequest& r) {
  return row_codec().serialize({r.label, r.vector, r.sparse_raw_terms, r.sparse_values, r.fields_str, uint64_t{0}});
}

// A stored row as a request, written over `r` so that its buffers are
// reused: label 0 and empty parts where the row holds nothing of the
// expected kind.
void decode_row_into(std::string_view row, AddDataRequest& r) {
  static const BytesRow& codec = row_codec();
  static const std::vector<FieldMeta>& metas = candidate_schema()->field_metas();
  FieldView v = codec.view_field(row, metas[kCandidateLabel]);
  r.label = 0;
  if (v.state == FieldView::kValue) std::memcpy(&r.label, v.data.data(), 8);
  auto read_floats_into = [](const FieldView& view, std::vector<float>& out) {
    out.resize(view.count);
    if (view.count) std::memcpy(out.data(), view.data.data(), view.count * 4);
  };
  read_floats_into(codec.view_field(row, metas[kCandidateVector]), r.vector);
  v = codec.view_field(row, metas[kCandidateSparseTerms]);
  r.sparse_raw_terms.clear();
  for_each_list_string(v, [&](std::string_view item) { r.sparse_raw_terms.emplace_back(item); });
  read_floats_into(codec.view_field(row, metas[kCandidateSparseValues]), r.sparse_values);
  v = codec.view_field(row, metas[kCandidateFields]);
  r.fields_str.assign(v.data.data(), v.data.size());
  r.old_fields_str.clear();
}

uint64_t id_hash(std::string_view id) { return gh_engine_id_hash(id.data(), id.size()); }

// Names `label` by `id` both ways, keeping the ids' digest.
void name_label(IdMaps& m, std::string id, uint64_t label) {
  auto [at, added] = m.id_to_label.insert_or_assign(id, label);
  if (added) m.id_sum += id_hash(at->first);
  m.label_to_id[label] = std::move(id);
}

// A refused row write's text: the call and code, then the row store's
// cause when it tells one (leveldb's status).
std::string row_write_failure(const KVStore& store, const char* call, int rc) {
  std::string text = std::string("C-table ") + call + " rc=" + std::to_string(rc);
  if (std::string cause = store.write_failure(); !cause.empty()) text += ": " + cause;
  return text;
}

// A stored row as a request.
AddDataRequest decode_row(std::string_view row) {
  AddDataRequest r;
  decode_row_into(row, r);
  return r;
}

using StoredRows = std::unordered_map<uint64_t, std::optional<AddDataRequest>>;

// The rows a call is about to replace or remove, by label (none: no row).
StoredRows stored_rows(KVStore& store, const std::vector<uint64_t>& labels) {
  std::vector<std::string> keys;
  keys.reserve(labels.size());
  for (uint64_t l : labels) keys.push_back(candidate_key(l));
  const std::vector<std::string> values = store.get_data(keys);
  StoredRows out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (values[i].empty())
      out.emplace(labels[i], std::nullopt);
    else
      out.emplace(labels[i], decode_row(values[i]));
  }
  return out;
}

// Puts the index back as the rows say it was: records that had a row get it
// again, records that had none leave. `current_fields` holds the field texts
// the index now carries for each label, so the scalar index drops them.
void restore_index(IndexEngine& engine, const std::vector<uint64_t>& labels, const StoredRows& before,
                   const std::unordered_map<uint64_t, std::string>& current_fields) {
  std::vector<AddDataRequest> restore;
  std::vector<DeleteDataRequest> remove;
  for (uint64_t label : labels) {
    auto cur = current_fields.find(label);
    const std::string now = cur == current_fields.end() ? std::string() : cur->second;
    const auto& old = before.at(label);
    if (old) {
      AddDataRequest r = *old;
      r.label = label;
      r.old_fields_str = now;
      restore.push_back(std::move(r));
    } else {
      remove.push_back({label, now});
    }
  }
  try {
    if (!remove.empty()) engine.delete_data(remove);
    if (!restore.empty()) engine.add_data(restore);
  } catch (const std::exception& e) {
    engine_log().error("engine index rollback failed: {}", e.what());
  }
}

// The records of an upsert (`doc`, an array) as requests for an index of
// `dimension`, with each one's id and label in `pairs`; false with `error`
// set at the first record refused.
bool read_upserts(const rapidjson::Document& doc, uint64_t dimension, std::vector<AddDataRequest>& requests,
                  std::vector<std::pair<std::string, uint64_t>>& pairs, std::string& error) {
  requests.reserve(doc.Size());
  for (const auto& rec : doc.GetArray()) {
    const rapidjson::Value* id = member(rec, "id");
    const rapidjson::Value* vec = member(rec, "vector");
    if (id == nullptr || !id->IsString() || vec == nullptr || !vec->IsArray()) {
      error = kBadRecord;
      return false;
    }
    AddDataRequest r;
    const std::string id_text = c_text(*id);
    const rapidjson::Value* label = member(rec, "label");
    r.label = label != nullptr && label->IsUint64() ? label->GetUint64() : label_for_id(id_text);
    try {
      r.vector = read_floats(*vec, "vector");
      if (r.vector.size() != dimension)
        throw Refusal{"vector has " + std::to_string(r.vector.size()) + " values but the index dimension is " +
                      std::to_string(dimension)};
      read_sparse(rec, r.sparse_raw_terms, r.sparse_values);
      if (r.sparse_raw_terms.size() != r.sparse_values.size()) throw Refusal{kSparseLengths};
    } catch (const Refusal& refusal) {
      error = refusal.text;
      return false;
    }
    const rapidjson::Value* fields = member(rec, "fields");
    r.fields_str = fields != nullptr && fields->IsObject() ? compact(*fields) : "{}";
    pairs.emplace_back(id_text, r.label);
    requests.push_back(std::move(r));
  }
  return true;
}

// {"count","labels"}: what an upsert of `requests` answers.
std::string upsert_answer(const std::vector<AddDataRequest>& requests) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("count");
  w.Uint64(requests.size());
  w.Key("labels");
  w.StartArray();
  for (const auto& r : requests) w.Uint64(r.label);
  w.EndArray();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

uint64_t label_for_id(std::string_view id) { return XXH64(id.data(), id.size(), 0); }

std::string manager_document(const rapidjson::Value& config) {
  const uint64_t dimension = get_count(config, "dimension", 1024);
  const uint64_t capacity = get_count(config, "max_element_count", 4096);
  const std::string distance = get_str(config, "distance", "ip");
  const std::string quant = get_str(config, "quant", "int8");
  const rapidjson::Value* sparse = member(config, "enable_sparse");
  const bool enable_sparse = sparse != nullptr && sparse->IsBool() && sparse->GetBool();

  std::vector<std::pair<std::string, std::string>> fields = {
      {"uri", "string"}, {"type", "string"}, {"context_type", "string"},
      {"level", "int64"}, {"name", "string"}, {"tags", "string"}};
  const rapidjson::Value* scalar = member(config, "scalar_fields");
  if (scalar != nullptr && scalar->IsArray()) {
    fields.clear();
    for (const auto& f : scalar->GetArray())
      if (f.IsArray() && f.Size() == 2 && f[0].IsString() && f[1].IsString())
        fields.emplace_back(c_text(f[0]), c_text(f[1]));
  }

  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  auto str = [&](const std::string& s) { w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size())); };
  w.StartObject();
  w.Key("CollectionName");
  w.String("context");
  w.Key("IndexName");
  w.String("default");
  w.Key("VectorIndex");
  w.StartObject();
  w.Key("IndexType");
  w.String("flat");
  w.Key("ElementCount");
  w.Uint64(0);
  w.Key("Dimension");
  w.Uint64(dimension);
  w.Key("MaxElementCount");
  w.Uint64(capacity);
  w.Key("Distance");
  str(distance);
  w.Key("Quant");
  str(quant);
  w.Key("EnableSparse");
  w.Bool(enable_sparse);
  w.Key("SearchWithSparseLogitAlpha");
  const std::string zero = double_text(0.0);
  w.RawValue(zero.c_str(), zero.size(), rapidjson::kNumberType);
  w.EndObject();
  w.Key("ScalarIndex");
  w.StartArray();
  for (const auto& [name, type] : fields) {
    w.StartObject();
    w.Key("FieldName");
    str(name);
    w.Key("FieldType");
    str(type);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

int32_t upsert_records(RecordTable& t, const char* records_json, std::string* answer, std::string& error,
                       int* row_errno) {
  rapidjson::Document doc;
  doc.Parse(records_json);
  if (doc.HasParseError() || !doc.IsArray()) {
    error = kRecordsNotArray;
    return -1;
  }
  std::vector<AddDataRequest> requests;
  std::vector<std::pair<std::string, uint64_t>> pairs;
  if (!read_upserts(doc, t.engine.dimension(), requests, pairs, error)) return -1;

  // Every row is encoded before anything changes: the codec refuses
  // oversized values.
  std::vector<std::string> keys, rows;
  keys.reserve(requests.size());
  rows.reserve(requests.size());
  for (const auto& r : requests) {
    rows.push_back(encode_row(r));
    keys.push_back(candidate_key(r.label));
  }

  // The previous field values go with each request so the scalar index drops
  // them; inside one call a repeated label's previous values are those of its
  // earlier record.
  std::vector<uint64_t> labels;
  std::unordered_map<uint64_t, std::string> current_fields;
  for (const auto& r : requests)
    if (current_fields.emplace(r.label, std::string()).second) labels.push_back(r.label);
  const StoredRows before = stored_rows(t.store, labels);
  for (uint64_t l : labels)
    if (const auto& old = before.at(l)) current_fields[l] = old->fields_str;
  for (auto& r : requests) {
    r.old_fields_str = current_fields[r.label];
    current_fields[r.label] = r.fields_str;
  }

  int rc = 0;
  try {
    rc = t.engine.add_data(requests);
  } catch (...) {
    restore_index(t.engine, labels, before, current_fields);
    throw;
  }
  if (rc != 0) {
    restore_index(t.engine, labels, before, current_fields);
    error = "add_data rc=" + std::to_string(rc);
    return -1;
  }
  rc = t.store.put_data(keys, rows);
  if (rc != 0) {
    restore_index(t.engine, labels, before, current_fields);
    error = row_write_failure(t.store, "put", rc);
    if (row_errno != nullptr) *row_errno = t.store.write_errno();
    return -1;
  }
  for (auto& [id, label] : pairs) name_label(t.maps, std::move(id), label);
  if (answer != nullptr) *answer = upsert_answer(requests);
  return 0;
}

int32_t search_records(RecordTable& t, const char* query_json, std::string& answer, std::string& error) {
  rapidjson::Document doc;
  doc.Parse(query_json);
  SearchRequest request;
  if (!doc.HasParseError() && doc.IsObject()) {
    try {
      const rapidjson::Value* vec = member(doc, "vector");
      if (vec != nullptr && vec->IsArray()) request.vector = read_floats(*vec, "vector");
      read_sparse(doc, request.sparse_raw_terms, request.sparse_values);
    } catch (const Refusal& refusal) {
      error = refusal.text;
      return -1;
    }
    const rapidjson::Value* topk = member(doc, "topk");
    if (topk != nullptr && topk->IsUint()) request.topk = topk->GetUint();
    const rapidjson::Value* dsl = member(doc, "dsl");
    if (dsl != nullptr && dsl->IsString()) request.dsl = c_text(*dsl);
  }
  const SearchResult result = t.engine.search(request);

  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("count");
  w.Uint(result.result_num);
  w.Key("results");
  w.StartArray();
  for (size_t i = 0; i < result.result_num; ++i) {
    const float score = result.scores[i];
    if (!std::isfinite(score)) {
      error = kScoreNotFinite;
      return -1;
    }
    w.StartObject();
    w.Key("label");
    w.Uint64(result.labels[i]);
    w.Key("id");
    auto it = t.maps.label_to_id.find(result.labels[i]);
    const std::string id = it == t.maps.label_to_id.end() ? std::string() : it->second;
    w.String(id.c_str(), static_cast<rapidjson::SizeType>(id.size()));
    w.Key("score");
    w.Double(static_cast<double>(score));
    w.EndObject();
  }
  w.EndArray();
  w.Key("extra");
  w.String(result.extra_json.c_str(), static_cast<rapidjson::SizeType>(result.extra_json.size()));
  w.EndObject();
  answer.assign(buffer.GetString(), buffer.GetSize());
  return 0;
}

int32_t delete_records(RecordTable& t, const char* ids_json, std::string& error, int* row_errno) {
  rapidjson::Document doc;
  doc.Parse(ids_json);
  const rapidjson::Value* ids = doc.HasParseError() ? nullptr : member(doc, "ids");
  if (ids == nullptr || !ids->IsArray()) {
    error = kIdsShape;
    return -1;
  }
  for (const auto& id : ids->GetArray()) {
    if (!id.IsString()) {
      error = kIdsStrings;
      return -1;
    }
  }
  std::vector<uint64_t> labels;
  for (const auto& id : ids->GetArray()) {
    auto it = t.maps.id_to_label.find(c_text(id));
    if (it != t.maps.id_to_label.end()) labels.push_back(it->second);
  }
  if (labels.empty()) return 0;

  // The stored rows name the field values the scalar index must drop, and
  // bring the records back should the row table refuse the deletion.
  const StoredRows before = stored_rows(t.store, labels);
  std::vector<DeleteDataRequest> requests;
  std::vector<std::string> keys;
  for (uint64_t label : labels) {
    const auto& old = before.at(label);
    requests.push_back({label, old ? old->fields_str : std::string()});
    keys.push_back(candidate_key(label));
  }
  const int rc = t.engine.delete_data(requests);
  if (rc != 0) {
    error = "delete_data rc=" + std::to_string(rc);
    return -1;
  }
  const int removed = t.store.delete_data(keys);
  if (removed != 0) {
    std::vector<uint64_t> distinct;
    std::unordered_map<uint64_t, std::string> none;
    for (uint64_t label : labels)
      if (none.emplace(label, std::string()).second && before.at(label)) distinct.push_back(label);
    restore_index(t.engine, distinct, before, none);
    error = row_write_failure(t.store, "delete", removed);
    if (row_errno != nullptr) *row_errno = t.store.write_errno();
    return -1;
  }
  for (uint64_t label : labels) {
    auto it = t.maps.label_to_id.find(label);
    if (it == t.maps.label_to_id.end()) continue;
    if (t.maps.id_to_label.erase(it->second) != 0) t.maps.id_sum -= id_hash(it->second);
    t.maps.label_to_id.erase(it);
  }
  return 0;
}

int32_t list_ids(RecordTable& t, std::string& answer) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("ids");
  w.StartArray();
  for (const auto& [id, label] : t.maps.id_to_label) w.String(id.data(), static_cast<rapidjson::SizeType>(id.size()));
  w.EndArray();
  w.EndObject();
  answer.assign(buffer.GetString(), buffer.GetSize());
  return 0;
}

int32_t id_digest(RecordTable& t, std::string& answer) {
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016" PRIx64, t.maps.id_sum);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("count");
  w.Uint64(t.maps.id_to_label.size());
  w.Key("digest");
  w.String(digest, 16);
  w.EndObject();
  answer.assign(buffer.GetString(), buffer.GetSize());
  return 0;
}

void set_row_reader_thread_start(ThreadStart start) {
  std::lock_guard lock(g_reader_start_mutex);
  g_reader_start = std::move(start);
}

namespace {

// Rows in flight between recover's reader and the index, with what the
// index is handed for them.
struct RecoverBatch {
  std::vector<AddDataRequest> rows = std::vector<AddDataRequest>(kRecoverBatch);
  std::vector<FieldsDict> fields = std::vector<FieldsDict>(kRecoverBatch);
  std::vector<std::optional<std::string>> ids = std::vector<std::optional<std::string>>(kRecoverBatch);
  size_t size = 0;
};

// Sized from the table's bytes (a row holds at least its vector and a few
// dozen bytes more), so that the index and the maps rarely move or rehash.
void reserve_for_rows(RecordTable& t) {
  const uint64_t dimension = std::min<uint64_t>(t.engine.dimension(), uint64_t{1} << 40);
  const uint64_t rows_hint = t.store.approximate_size("C", "D") / (4 * dimension + kRowBytesFloor);
  if (rows_hint == 0) return;
  t.engine.reserve(rows_hint);
  t.maps.id_to_label.reserve(t.maps.id_to_label.size() + rows_hint);
  t.maps.label_to_id.reserve(t.maps.label_to_id.size() + rows_hint);
}

// The reader's part: walks the table and decodes its rows into batches
// taken from `spare` and handed over in `filled`, which it finishes with
// whatever stopped it. `rows_read`: the rows the index held before.
void read_rows(RecordTable& t, BoundedQueue<RecoverBatch>& filled, BoundedQueue<RecoverBatch>& spare,
               uint64_t rows_read) {
  try {
    std::optional<RecoverBatch> batch = spare.pop();
    t.store.scan_range("C", "D", kRecoverBatch, [&](std::string_view, std::string_view value) {
      if (!batch) return false;  // abandoned
      AddDataRequest& r = batch->rows[batch->size];
      decode_row_into(value, r);
      if (++batch->size < kRecoverBatch) return true;
      if (!filled.push(std::move(*batch))) return false;
      // The index's rows for what was read so far, faulted in here rather
      // than while the other thread fills them.
      rows_read += kRecoverBatch;
      t.engine.prefault(rows_read);
      batch = spare.pop();
      if (batch) batch->size = 0;
      return batch.has_value();
    });
    if (batch && batch->size > 0) filled.push(std::move(*batch));
    filled.finish();
  } catch (...) {
    filled.finish(std::current_exception());
  }
}

}  // namespace

int32_t recover_records(RecordTable& t, std::string& error) {
  // A reader thread walks the table and decodes its rows while this one
  // reads their fields, keeps the id maps and feeds the index: the index sees
  // the rows in table order, as a single thread would hand them over. A few
  // batches circulate between the two (filled, indexed, filled again, reusing
  // their buffers), so the table is never held in memory whole.
  using Batch = RecoverBatch;
  reserve_for_rows(t);
  BoundedQueue<Batch> filled(kRecoverBatches), spare(kRecoverBatches);
  for (size_t i = 0; i < kRecoverBatches; ++i) spare.push(Batch());
  const uint64_t rows_held = t.engine.count();
  std::thread reader;
  const auto read = [&] { read_rows(t, filled, spare, rows_held); };
  // A reader that cannot start (a thread limit, no memory) fails the call
  // before it has changed the table: the next one may find a thread.
  if (const int refused = start_thread(reader_start(), read, reader); refused != 0) {
    error = std::string(kNoReaderText) + std::strerror(refused);
    return -1;
  }
  // However this thread leaves, the reader is released and joined first.
  struct Join {
    BoundedQueue<Batch>& filled;
    BoundedQueue<Batch>& spare;
    std::thread& reader;
    ~Join() {
      filled.cancel();
      spare.cancel();
      reader.join();
    }
  } join{filled, spare, reader};

  int64_t count = 0;
  while (std::optional<Batch> batch = filled.pop()) {
    for (size_t i = 0; i < batch->size; ++i) {
      // The record's id is the first "id" of its fields, read in the same pass
      // as the scalar values (an empty text gives an empty dictionary).
      batch->fields[i].parse_from_json(batch->rows[i].fields_str, &batch->ids[i]);
      if (std::optional<std::string>& id = batch->ids[i]) name_label(t.maps, std::move(*id), batch->rows[i].label);
    }
    if (batch->size < batch->rows.size()) batch->rows.resize(batch->size);  // the last one
    const int rc = t.engine.add_data(batch->rows, batch->fields);
    if (rc != 0) throw std::runtime_error("recover add_data rc=" + std::to_string(rc));
    count += static_cast<int64_t>(batch->size);
    spare.push(std::move(*batch));
  }
  return static_cast<int32_t>(count);
}

}  // namespace vectordb
