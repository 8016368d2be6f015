/*
 * Drives the engine end to end through its C interface on scratch directories: open, upsert,
 * search, delete, recover, id listing and the id digest. It also calls the record layer beneath it
 * directly (upsert_records, delete_records and recover_records on a RecordTable). Handle owns one
 * open handle and turns each call's answer into text, with failures shown as "ERR " plus the
 * calling thread's last error. Table joins a FlakyStore, an IndexEngine and the two id maps into a
 * RecordTable, so tests can make row writes or scans fail and look inside the scalar bitmaps. Rows
 * persist under "C" plus the label and are reloaded only by recover. Refused input must leave the
 * rows, the index and the maps unchanged, and filtered counts and sorts must match a model of the
 * live records.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <xxhash.h>

#include "api/records.h"
#include "gh_engine.h"
#include "index/detail/index_manager_impl.h"
#include "log_capture.h"
#include "store/bytes_row.h"
#include "store/candidate_codec.h"
#include "store/persist_store.h"
#include "support/full_disk_env.h"
#include "support/refused_threads.h"
#include "support/scratch_dir.h"

namespace vectordb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vectordb::testing::LogCapture;
using halvex::testing::ScratchDir;

// An open handle, closed at the end of the scope.
class Handle {
 public:
  // The error is read at once, because the next failing call on this thread replaces it; a
  // successful call leaves it as it was.
  Handle(const std::string& path, const char* config) {
    rc_ = gh_engine_open(path.c_str(), config, &h_);
    error_ = gh_engine_last_error();
  }
  // gh_engine_close accepts null and returns 0 (see OpenVariants), so destroying a Handle whose
  // open failed is harmless.
  ~Handle() { gh_engine_close(h_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  int rc() const { return rc_; }
  const std::string& open_error() const { return error_; }
  void* get() const { return h_; }

  // The call's answer text, or "ERR <error text>".
  std::string upsert(const std::string& records) {
    char* out = nullptr;
    // On a nonzero return `out` is not read. On success the text belongs to the engine and goes
    // back through gh_engine_free.
    if (gh_engine_upsert(h_, records.c_str(), &out) != 0) return std::string("ERR ") + gh_engine_last_error();
    std::string s = out;
    gh_engine_free(out);
    return s;
  }
  std::string search(const std::string& query) {
    char* out = nullptr;
    if (gh_engine_search(h_, query.c_str(), &out) != 0) return std::string("ERR ") + gh_engine_last_error();
    std::string s = out;
    gh_engine_free(out);
    return s;
  }
  std::string remove(const std::string& ids) {
    if (gh_engine_delete(h_, ids.c_str()) != 0) return std::string("ERR ") + gh_engine_last_error();
    return "ok";
  }
  std::string recover() {
    // The return value is the number of rows recovered, or a negative number on failure.
    const int32_t n = gh_engine_recover(h_);
    if (n < 0) return std::string("ERR ") + gh_engine_last_error();
    return std::to_string(n);
  }
  // The ids gh_engine_ids lists, sorted.
  std::vector<std::string> ids() {
    char* out = nullptr;
    if (gh_engine_ids(h_, &out) != 0) return {std::string("ERR ") + gh_engine_last_error()};
    rapidjson::Document d;
    d.Parse(out);
    gh_engine_free(out);
    std::vector<std::string> listed;
    for (const auto& id : d["ids"].GetArray()) listed.emplace_back(id.GetString(), id.GetStringLength());
    std::sort(listed.begin(), listed.end());
    return listed;
  }
  // gh_engine_id_digest's answer, then the one that ids() makes.
  std::pair<std::string, std::string> digests() {
    // The expected answer is rebuilt from ids(): the XXH64 (seed 0) of each id is added with
    // uint64 wraparound, then printed as 16 lowercase hex digits. Being a sum, it does not depend
    // on listing order, and no ids give count 0 with all-zero digits.
    char* out = nullptr;
    if (gh_engine_id_digest(h_, &out) != 0) return {std::string("ERR ") + gh_engine_last_error(), ""};
    std::string told = out;
    gh_engine_free(out);
    uint64_t sum = 0;
    const std::vector<std::string> listed = ids();
    for (const auto& id : listed) sum += XXH64(id.data(), id.size(), 0);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, sum);
    return {told, R"({"count":)" + std::to_string(listed.size()) + R"(,"digest":")" + hex + R"("})"};
  }

 private:
  void* h_ = nullptr;
  int rc_ = 0;
  std::string error_;
};

std::vector<std::string> row_keys(const std::string& path) {
  // Opens the row store directly. Tests call this only after every Handle on `path` has closed,
  // because an open handle holds the store's lock (see
  // AnUnloggedOpenAnswersItsFailureWithoutALine).
  PersistStore store(path);
  std::vector<std::string> keys;
  for (const auto& [k, v] : store.seek_range("", "\xff")) keys.push_back(k);
  return keys;
}

// Decodes the "fields" column of one stored row with the candidate schema.
std::string row_fields(const std::string& path, const std::string& key) {
  PersistStore store(path);
  const auto values = store.get_data({key});
  BytesRow codec(candidate_schema());
  return std::get<std::string>(codec.deserialize_field(values[0], "fields"));
}

double first_score(const std::string& answer) {
  rapidjson::Document d;
  d.Parse(answer.c_str());
  return d["results"][0]["score"].GetDouble();
}

// The record carries no "label", so its label is derived from the id, giving the
// 4952883123889572249 seen below.
constexpr const char* kAbc = R"([{"id":"abc","vector":[1,0,0,0],"fields":{"id":"abc","level":1}}])";

// Full lifecycle: the upsert writes one row keyed "C" plus the label, with compact fields text. A
// reopened handle knows the record only after recover. The delete removes both the row and the
// index entry, and deleting an id that is no longer known still answers "ok".
TEST(EngineCApi, Scenario) {
  ScratchDir dir;
  const std::string path = dir.file("vector");
  {
    Handle h(path, R"({"dimension":4})");
    ASSERT_EQ(h.rc(), 0) << h.open_error();
    // A store that was never written recovers 0 rows.
    EXPECT_EQ(h.recover(), "0");
    EXPECT_EQ(h.upsert(kAbc), R"({"count":1,"labels":[4952883123889572249]})");
  }
  EXPECT_THAT(row_keys(path), ElementsAre("C4952883123889572249"));
  EXPECT_EQ(row_fields(path, "C4952883123889572249"), R"({"id":"abc","level":1})");
  {
    Handle h(path, R"({"dimension":4})");
    EXPECT_EQ(h.recover(), "1");
    const std::string answer = h.search(R"({"vector":[1,0,0,0],"topk":5})");
    EXPECT_THAT(answer, HasSubstr(R"({"count":1,"results":[{"label":4952883123889572249,"id":"abc","score":)"));
    EXPECT_THAT(answer, ::testing::EndsWith(R"(}],"extra":""})"));
    // The defaults use inner product with int8 quantization, so the score of an identical unit
    // vector is only near 1.
    EXPECT_NEAR(first_score(answer), 1.0, 1e-5);
    EXPECT_EQ(h.remove(R"({"ids":["abc"]})"), "ok");
    EXPECT_EQ(h.search(R"({"vector":[1,0,0,0],"topk":5})"), R"({"count":0,"results":[],"extra":""})");
  }
  EXPECT_TRUE(row_keys(path).empty());
  Handle h(path, R"({"dimension":4})");
  EXPECT_EQ(h.recover(), "0");
  EXPECT_EQ(h.remove(R"({"ids":["abc"]})"), "ok");  // no longer known
}

// A saved index is opened through "index_path" into an empty row store. Labels and scores must
// equal the manager's own search, and no row recovers.
TEST(EngineCApi, OpenOnASavedIndex) {
  ScratchDir dir;
  // A saved index written by the manager, then opened through "index_path".
  rapidjson::Document config;
  config.Parse(R"({"dimension":4,"quant":"float"})");
  auto m = IndexManagerImpl::create(manager_document(config));
  AddDataRequest a, b;
  a.label = 11;
  a.vector = {1, 0, 0, 0};
  a.fields_str = R"({"id":"a","type":"doc"})";
  b.label = 12;
  // This record has no fields_str, so no id map exists for it even in the manager.
  b.vector = {0.5f, 0.5f, 0, 0};
  ASSERT_EQ(m->add_data({a, b}), 0);
  m->dump(dir.file("saved"));
  SearchRequest q;
  q.vector = {1, 0.2f, 0, 0};
  q.topk = 5;
  SearchResult want;
  ASSERT_EQ(m->search(q, want), 0);

  // The non-numeric "dimension" does not make this open fail, unlike "dimension":-1 in
  // OpenVariants, which has no index_path.
  const std::string cfg = R"({"index_path":")" + dir.file("saved") + R"(","dimension":"ignored"})";
  Handle h(dir.file("rows"), cfg.c_str());
  ASSERT_EQ(h.rc(), 0) << h.open_error();
  EXPECT_EQ(h.recover(), "0");
  rapidjson::Document got;
  got.Parse(h.search(R"({"vector":[1,0.2,0,0],"topk":5})").c_str());
  ASSERT_EQ(got["count"].GetUint(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got["results"][i]["label"].GetUint64(), want.labels[i]);
    // The JSON score is a double, so it is narrowed to float before the exact comparison with the
    // manager's scores.
    EXPECT_EQ(static_cast<float>(got["results"][i]["score"].GetDouble()), want.scores[i]);
    EXPECT_STREQ(got["results"][i]["id"].GetString(), "");  // the maps come from rows only
  }
}

// manager_document maps the short configuration to the manager's JSON. A value of the wrong type
// falls back to its default, and a scalar_fields entry is kept only when it is an array of exactly
// two strings: ["b"], 5, ["c",1] and the three-element ["d",...] are dropped.
TEST(EngineCApi, ConfigurationDocument) {
  struct Case {
    std::string config;
    std::string want;
  };
  const std::string defaults =
      R"({"CollectionName":"context","IndexName":"default","VectorIndex":{"IndexType":"flat","ElementCount":0,)"
      R"("Dimension":1024,"MaxElementCount":4096,"Distance":"ip","Quant":"int8","EnableSparse":false,)"
      R"("SearchWithSparseLogitAlpha":0.0},"ScalarIndex":[{"FieldName":"uri","FieldType":"string"},)"
      R"({"FieldName":"type","FieldType":"string"},{"FieldName":"context_type","FieldType":"string"},)"
      R"({"FieldName":"level","FieldType":"int64"},{"FieldName":"name","FieldType":"string"},)"
      R"({"FieldName":"tags","FieldType":"string"}]})";
  // Replaces the first occurrence of `from`. `from` must occur in the defaults, since a failed
  // find gives npos and replace would throw.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = defaults;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string fields_tail =
      R"("ScalarIndex":[{"FieldName":"uri","FieldType":"string"},{"FieldName":"type","FieldType":"string"},)"
      R"({"FieldName":"context_type","FieldType":"string"},{"FieldName":"level","FieldType":"int64"},)"
      R"({"FieldName":"name","FieldType":"string"},{"FieldName":"tags","FieldType":"string"}])";
  const Case cases[] = {
      {"{}", defaults},
      {R"({"scalar_fields":[]})", with(fields_tail, R"("ScalarIndex":[])")},
      {R"({"scalar_fields":[["a","string"],["b"],5,["c",1],["d","int64","x"]]})",
       with(fields_tail, R"("ScalarIndex":[{"FieldName":"a","FieldType":"string"}])")},
      {R"({"scalar_fields":"uri"})", defaults},
      {R"({"enable_sparse":"true"})", defaults},
      {R"({"enable_sparse":true})", with(R"("EnableSparse":false)", R"("EnableSparse":true)")},
      {R"({"distance":2})", defaults},
      {R"({"distance":"l2","quant":"float","dimension":8,"max_element_count":3})",
       with(R"("Dimension":1024,"MaxElementCount":4096,"Distance":"ip","Quant":"int8")",
            R"("Dimension":8,"MaxElementCount":3,"Distance":"l2","Quant":"float")")},
  };
  for (const auto& c : cases) {
    rapidjson::Document d;
    d.Parse(c.config.c_str());
    EXPECT_EQ(manager_document(d), c.want) << c.config;
  }
}

TEST(EngineCApi, OpenVariants) {
  ScratchDir dir;
  // A null, empty or "{}" configuration, and an empty index_path, all open with the defaults.
  for (const char* config : {static_cast<const char*>(nullptr), "", "{}", R"({"index_path":""})"}) {
    Handle h(dir.file("rows"), config);
    EXPECT_EQ(h.rc(), 0) << (config ? config : "null") << h.open_error();
    EXPECT_EQ(h.recover(), "0");
  }
  // A plain file named "plain", so the directory "plain/sub" cannot be created under it.
  halvex::testing::write_file(dir.file("plain"), "x");
  struct Case {
    std::string path;
    std::string config;
    std::string error;
  };
  // Every failure text starts with "open: " except the index_path case, whose text has no prefix.
  const Case cases[] = {
      {dir.file("plain/sub"), "{}", "open: PersistStore::PersistStore create_directories failed, path=" + dir.file("plain/sub")},
      {dir.file("r1"), R"({"index_path":")" + dir.file("nothing") + R"("})", "IndexEngine init failed (bad spec or index_path)"},
      {dir.file("r2"), R"({"quant":"int4"})", "open: Unknown quantization type: int4"},
      {dir.file("r3"), R"({"dimension":0})", "open: IndexManagerImpl::init_from_json manager_meta_ init_from_json failed"},
      {dir.file("r4"), R"({"dimension":-1})", "open: dimension must be a non-negative integer"},
      {dir.file("r5"), R"({"max_element_count":2.5})", "open: max_element_count must be a non-negative integer"},
      {dir.file("r6"), "[1]", "open: configuration must be a JSON object"},
      {dir.file("r7"), "{bad", "open: configuration must be a JSON object"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Handle h(c.path, c.config.c_str());
    EXPECT_EQ(h.rc(), -1) << c.config;
    EXPECT_EQ(h.open_error(), c.error) << c.config;
  }
  void* out = nullptr;
  // A null path or a null handle pointer is refused with -1; close and free accept null.
  EXPECT_EQ(gh_engine_open(nullptr, "{}", &out), -1);
  EXPECT_STREQ(gh_engine_last_error(), "null argument");
  EXPECT_EQ(gh_engine_open(dir.file("x").c_str(), "{}", nullptr), -1);
  EXPECT_EQ(gh_engine_close(nullptr), 0);
  gh_engine_free(nullptr);
}

// An open refused (here by the lock of a handle still open) answers the
// same error either way; only gh_engine_open logs it.
TEST(EngineCApi, AnUnloggedOpenAnswersItsFailureWithoutALine) {
  ScratchDir dir;
  Handle held(dir.file("rows"), "{}");
  ASSERT_EQ(held.rc(), 0) << held.open_error();
  // The refusal text names the lock file with the strerror text of EAGAIN.
  const std::string refused = "IO error: lock " + dir.file("rows/LOCK") + ": " + std::strerror(EAGAIN);
  for (const bool logged : {true, false}) {
    SCOPED_TRACE(logged);
    LogCapture log;
    void* out = nullptr;
    // Both open functions share one signature, so either can be called through `open`.
    const auto open = logged ? gh_engine_open : gh_engine_open_unlogged;
    EXPECT_EQ(open(dir.file("rows").c_str(), "{}", &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(std::string(gh_engine_last_error()), "open: " + refused);
    // Only the logged variant writes a line, at error level, with the same refusal text after
    // "Failed to open data db: ".
    EXPECT_EQ(log.lines(),
              logged ? std::vector<std::string>{"error Failed to open data db: " + refused} : std::vector<std::string>{});
  }
}

// The initializers run in order, so after the array is built the last error is the one from the
// final call, gh_engine_recover(nullptr), which is "null handle".
TEST(EngineCApi, ArgumentErrors) {
  ScratchDir dir;
  Handle h(dir.file("rows"), R"({"dimension":2})");
  ASSERT_EQ(h.rc(), 0);
  char* out = nullptr;
  struct Case {
    int rc;
    std::string error;
  };
  const Case cases[] = {
      {gh_engine_upsert(nullptr, "[]", &out), "null argument"},
      {gh_engine_upsert(h.get(), nullptr, &out), "null argument"},
      {gh_engine_search(h.get(), "{}", nullptr), "null argument"},
      {gh_engine_search(nullptr, "{}", &out), "null argument"},
      {gh_engine_delete(h.get(), nullptr), "null argument"},
      {gh_engine_recover(nullptr), "null handle"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, -1);
  EXPECT_STREQ(gh_engine_last_error(), "null handle");
  // No call succeeded, so `out` was never written.
  EXPECT_EQ(out, nullptr);

  struct Text {
    std::string call, text, error;
  };
  // One string field of 70000 bytes, beyond the 65535-byte limit reported below.
  const std::string too_long = std::string(R"([{"id":"x","vector":[1,0],"fields":{"a":")") + std::string(70000, 'y') + "\"}}]";
  const Text texts[] = {
      {"upsert", "{}", "records_json must be an array"},
      {"upsert", "not json", "records_json must be an array"},
      {"upsert", R"([{"id":"a","vector":[1,0]},{"id":5,"vector":[1,0]}])", "record requires string id and vector array"},
      {"upsert", R"([{"id":"a"}])", "record requires string id and vector array"},
      {"upsert", R"([5])", "record requires string id and vector array"},
      {"upsert", R"([{"id":"a","vector":[1]}])", "vector has 1 values but the index dimension is 2"},
      {"upsert", R"([{"id":"a","vector":[1,"x"]}])", "vector must hold only numbers"},
      {"upsert", R"([{"id":"a","vector":[1,1e39]}])", "vector holds a number beyond the f32 range"},
      {"upsert", R"([{"id":"a","vector":[1,0],"sparse_terms":["t"]}])", "sparse_terms and sparse_values differ in length"},
      {"upsert", R"([{"id":"a","vector":[1,0],"sparse_terms":[1],"sparse_values":[1]}])", "sparse_terms must hold only strings"},
      {"upsert", too_long, "upsert: string field 'fields' exceeds 65535 bytes"},
      {"search", R"({"vector":[1,0,0],"topk":2})", "search: Vector dimension mismatch: expected 2, got 3"},
      {"search", R"({"vector":[-3.5e38],"topk":2})", "vector holds a number beyond the f32 range"},
      {"delete", R"({"ids":"x"})", R"(ids_json must be {"ids":[...]})"},
      {"delete", R"({"id":["x"]})", R"(ids_json must be {"ids":[...]})"},
      {"delete", "[]", R"(ids_json must be {"ids":[...]})"},
      {"delete", R"({"ids":["a",5]})", "ids must be strings"},
  };
  for (const auto& t : texts) {
    const std::string got = t.call == "upsert" ? h.upsert(t.text) : t.call == "search" ? h.search(t.text) : h.remove(t.text);
    // Only the first 80 characters of the text are printed, which keeps the long case readable.
    EXPECT_EQ(got, "ERR " + t.error) << t.text.substr(0, 80);
  }
  // Nothing of the refused calls reached the index or the rows.
  EXPECT_EQ(h.search(R"({"vector":[1,0],"topk":9})"), R"({"count":0,"results":[],"extra":""})");
}

TEST(EngineCApi, Records) {
  ScratchDir dir;
  Handle h(dir.file("rows"), R"({"dimension":2,"quant":"float"})");
  // An empty array is accepted and answers no labels; a null answer pointer is allowed, and the
  // answer is then not returned.
  EXPECT_EQ(h.upsert("[]"), R"({"count":0,"labels":[]})");
  EXPECT_EQ(gh_engine_upsert(h.get(), R"([{"id":"n","vector":[0,1]}])", nullptr), 0);
  struct Case {
    std::string record;
    std::string labels;
  };
  const Case cases[] = {
      {R"({"id":"abc","vector":[1,0],"label":7})", "[7]"},
      {R"({"id":"abc","vector":[1,0],"label":-7})", "[4952883123889572249]"},
      {R"({"id":"abc","vector":[1,0],"label":7.5})", "[4952883123889572249]"},
      {R"({"id":"abc","vector":[1,0],"label":"7"})", "[4952883123889572249]"},
      {R"({"id":"abc","vector":[1,0],"label":7.0})", "[4952883123889572249]"},
      {R"({"id":"","vector":[1,0]})", "[17241709254077376921]"},
      {R"({"id":"abc\u0000zzz","vector":[1,0]})", "[4952883123889572249]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.upsert("[" + c.record + "]"), R"({"count":1,"labels":)" + c.labels + "}") << c.record;
  // The same id twice in one call: two labels; the later record wins.
  EXPECT_EQ(h.upsert(R"([{"id":"d","vector":[1,0],"fields":[1]},{"id":"d","vector":[0,1],"fields":{"a":1,"b":{"c":"x"}}}])"),
            R"({"count":2,"labels":[)" + std::to_string(label_for_id("d")) + "," + std::to_string(label_for_id("d")) + "]}");
  // An empty "dsl" gives a plain vector search.
  const std::string answer = h.search(R"({"vector":[0,1],"topk":5,"dsl":""})");
  EXPECT_THAT(answer, HasSubstr(R"("label":)" + std::to_string(label_for_id("d")) + R"(,"id":"d")"));

  // topk that is not an unsigned 32-bit integer counts as 0.
  for (const char* topk : {"-1", "2.5", "\"10\"", "4294967296"})
    EXPECT_EQ(h.search(std::string(R"({"vector":[1,0],"topk":)") + topk + "}"), R"({"count":0,"results":[],"extra":""})");
  // A text that is not an object, or has no vector, answers an empty result rather than an error.
  for (const char* q : {"[]", "nonsense", "{}"})
    EXPECT_EQ(h.search(q), R"({"count":0,"results":[],"extra":""})");
  // Unknown and empty deletions do not reach the index.
  EXPECT_EQ(h.remove(R"({"ids":[]})"), "ok");
  // Members besides "ids" are ignored.
  EXPECT_EQ(h.remove(R"({"ids":["nobody"],"other":1})"), "ok");
}

// A record without fields, or with non-object fields, stores "{}"; an object is stored compactly,
// so the spaces of the input are gone.
TEST(EngineCApi, FieldsTexts) {
  ScratchDir dir;
  const std::string path = dir.file("rows");
  {
    Handle h(path, R"({"dimension":2})");
    h.upsert(R"([{"id":"a","vector":[1,0],"label":1},{"id":"b","vector":[1,0],"label":2,"fields":[1,2]},)"
             R"({"id":"c","vector":[1,0],"label":3,"fields":{"a": 1, "b": {"c": "x"}}}])");
  }
  EXPECT_EQ(row_fields(path, "C1"), "{}");
  EXPECT_EQ(row_fields(path, "C2"), "{}");
  EXPECT_EQ(row_fields(path, "C3"), R"({"a":1,"b":{"c":"x"}})");
  Handle h(path, R"({"dimension":2})");
  EXPECT_EQ(h.recover(), "3");
  // Rows whose fields carry no "id" come back without one.
  EXPECT_THAT(h.search(R"({"vector":[1,0],"topk":1})"), HasSubstr(R"("id":"")"));
}

// Row i has vector [i, 1], so with float quantization its inner product with [1, 0] is exactly i
// and the highest surviving i ranks first. After r999 and r5 are deleted, 998 rows recover and
// r998 leads; once it is deleted, r997 leads.
TEST(EngineCApi, RecoverInBatchesAndKeepsDeletions) {
  ScratchDir dir;
  const std::string path = dir.file("rows");
  {
    Handle h(path, R"({"dimension":2,"quant":"float"})");
    std::string records = "[";
    for (int i = 0; i < 1000; ++i) {
      if (i) records += ",";
      records += R"({"id":"r)" + std::to_string(i) + R"(","vector":[)" + std::to_string(i) +
                 R"(,1],"fields":{"id":"r)" + std::to_string(i) + R"(","type":"t"}})";
    }
    records += "]";
    ASSERT_THAT(h.upsert(records), HasSubstr(R"({"count":1000,)"));
    EXPECT_EQ(h.remove(R"({"ids":["r999","r5"]})"), "ok");
  }
  Handle h(path, R"({"dimension":2,"quant":"float"})");
  EXPECT_EQ(h.recover(), "998");
  EXPECT_THAT(h.search(R"({"vector":[1,0],"topk":2})"),
              HasSubstr(R"("results":[{"label":)" ));
  EXPECT_THAT(h.search(R"({"vector":[1,0],"topk":1})"), HasSubstr(R"("id":"r998")"));
  EXPECT_EQ(h.remove(R"({"ids":["r998"]})"), "ok");
  EXPECT_THAT(h.search(R"({"vector":[1,0],"topk":1})"), HasSubstr(R"("id":"r997")"));
}

// A recovery whose row reader cannot start (a thread limit, no memory)
// fails with why, and holds nothing: the handle answers its next call, no
// row half recovered, and recovers every row once a thread can be had.
TEST(EngineCApi, ARecoveryWhoseReaderCannotStartFailsAndHoldsNothing) {
  ScratchDir dir;
  const std::string path = dir.file("rows");
  std::vector<std::string> ids;
  {
    Handle h(path, R"({"dimension":2})");
    std::string records = "[";
    for (int i = 0; i < 1000; ++i) {
      ids.push_back("r" + std::to_string(i));
      records += (i ? "," : "") + std::string(R"({"id":")") + ids.back() + R"(","vector":[1,2],"fields":{"id":")" +
                 ids.back() + R"("}})";
    }
    ASSERT_THAT(h.upsert(records + "]"), HasSubstr(R"({"count":1000,)"));
  }
  // Sorted to match ids(), which sorts.
  std::sort(ids.begin(), ids.end());
  for (const bool no_memory : {false, true}) {
    SCOPED_TRACE(no_memory ? "no memory" : "a thread limit");
    Handle h(path, R"({"dimension":2})");
    ASSERT_EQ(h.rc(), 0) << h.open_error();
    {
      // While in scope, starting the row reader's thread fails with ENOMEM or EAGAIN, and the
      // error text carries that strerror text.
      halvex::testing::RefusedThreads refused(no_memory, halvex::testing::RefusedThreads::Of::RowReader);
      EXPECT_EQ(h.recover(), std::string("ERR row reader not started: ") + std::strerror(no_memory ? ENOMEM : EAGAIN));
    }
    // After the failed recover no id is known, so no row was half loaded.
    EXPECT_EQ(h.ids(), std::vector<std::string>{});
    EXPECT_EQ(h.recover(), "1000");
    EXPECT_EQ(h.ids(), ids);
  }
}

// Each thread sees only its own last error. A new thread starts with "", a failure on another
// thread does not change this thread's error, and a later success does not clear it.
TEST(EngineCApi, LastErrorIsPerThreadAndSticky) {
  ScratchDir dir;
  Handle h(dir.file("rows"), R"({"dimension":2})");
  std::string other;
  std::thread([&] { other = gh_engine_last_error(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_EQ(gh_engine_upsert(h.get(), "{}", nullptr), -1);
  std::thread([&] {
    other = gh_engine_last_error();
    // "[]" is refused as ids_json, but only in the other thread.
    gh_engine_delete(h.get(), "[]");
  }).join();
  EXPECT_EQ(other, "");
  EXPECT_STREQ(gh_engine_last_error(), "records_json must be an array");
  EXPECT_EQ(gh_engine_upsert(h.get(), "[]", nullptr), 0);
  EXPECT_STREQ(gh_engine_last_error(), "records_json must be an array");
}

// A row table whose writes can be made to fail.
class FlakyStore : public KVStore {
 public:
  // Passes every call on to a PersistStore at `path`. fail_writes makes put_data and delete_data
  // return -1 without writing, while exec_op and clear_data never fail.
  explicit FlakyStore(const std::string& path) : inner_(path) {}
  bool fail_writes = false;
  int exec_op(const std::vector<StorageOp>& ops) override { return inner_.exec_op(ops); }
  std::vector<std::string> get_data(const std::vector<std::string>& keys) override { return inner_.get_data(keys); }
  int put_data(const std::vector<std::string>& k, const std::vector<std::string>& v) override {
    return fail_writes ? -1 : inner_.put_data(k, v);
  }
  int delete_data(const std::vector<std::string>& keys) override { return fail_writes ? -1 : inner_.delete_data(keys); }
  int clear_data() override { return inner_.clear_data(); }
  std::vector<std::pair<std::string, std::string>> seek_range(const std::string& b, const std::string& e) override {
    return inner_.seek_range(b, e);
  }
  std::vector<std::pair<std::string, std::string>> seek_range_page(const std::string& b, const std::string& e,
                                                                   uint64_t n, uint64_t bytes, bool skip) override {
    // Counts every page request; RecoverReadsPagesOf512 expects this to count the pages recover
    // reads through scan_range.
    ++pages;
    return inner_.seek_range_page(b, e, n, bytes, skip);
  }
  // Reads through pages; fails once `fail_scan_after` entries were handed out.
  void scan_range(const std::string& b, const std::string& e, uint64_t page,
                  const std::function<bool(std::string_view, std::string_view)>& visit) override {
    int seen = 0;
    KVStore::scan_range(b, e, page, [&](std::string_view k, std::string_view v) {
      // With fail_scan_after = 0 the first entry throws; with 700 the 701st does, which is in the
      // second page of 512. The default -1 never throws, and the exception is not caught here.
      if (fail_scan_after >= 0 && seen++ == fail_scan_after) throw std::runtime_error("scan failed");
      return visit(k, v);
    });
  }
  int pages = 0;
  int fail_scan_after = -1;

 private:
  PersistStore inner_;
};

struct Table {
  // `table` is declared last, so the store, the engine and the maps it is built from are
  // constructed before it.
  explicit Table(const std::string& path,
                 const char* config = R"({"dimension":2,"quant":"float","scalar_fields":[["type","string"]]})")
      : store(path), engine([config] {
          // An immediately invoked lambda lets the engine be built from the parsed configuration
          // inside the initializer list.
          rapidjson::Document d;
          d.Parse(config);
          return IndexEngine(manager_document(d));
        }()),
        table{store, engine, {id_to_label, label_to_id, id_sum}} {}
  FlakyStore store;
  IndexEngine engine;
  std::unordered_map<std::string, uint64_t> id_to_label;
  std::unordered_map<uint64_t, std::string> label_to_id;
  uint64_t id_sum = 0;
  RecordTable table;

  std::string upsert(const std::string& records) {
    std::string answer, error;
    // Same "ERR " form as Handle::upsert, so answers can be compared across both.
    return upsert_records(table, records.c_str(), &answer, error) == 0 ? answer : "ERR " + error;
  }
  std::vector<uint64_t> labels_near(std::vector<float> v) {
    // Returns the labels of up to 10 nearest vectors.
    SearchRequest r;
    r.vector = std::move(v);
    r.topk = 10;
    return engine.search(r).labels;
  }
  bool has_type(const std::string& value, uint64_t label) {
    // Finds the vector offset of `label`, then tests that bit in the "type" bitmap for `value`. It
    // is false when the label is unknown (negative offset) or when no bitmap exists for the value.
    auto& m = *engine.manager();
    const int64_t offset = m.vector_index()->get_offset_by_label(label);
    const Bitmap* b = m.scalar_index()->field_group_set()->get_bitmap("type", value);
    return offset >= 0 && b != nullptr && b->Isset(static_cast<uint32_t>(offset));
  }
};

// An overwrite must remove the record from the old value's bitmap. Inside one batch the second
// record sees the first's value as the previous one, so only "y" remains set.
TEST(EngineRecords, OverwriteAndDeletePassThePreviousFields) {
  ScratchDir dir;
  Table t(dir.file("rows"));
  ASSERT_EQ(t.upsert(R"([{"id":"a","vector":[1,0],"label":1,"fields":{"type":"old"}}])"), R"({"count":1,"labels":[1]})");
  ASSERT_EQ(t.upsert(R"([{"id":"a","vector":[1,0],"label":1,"fields":{"type":"new"}}])"), R"({"count":1,"labels":[1]})");
  EXPECT_FALSE(t.has_type("old", 1));
  EXPECT_TRUE(t.has_type("new", 1));
  // Inside one call the earlier record's values are the previous ones.
  ASSERT_THAT(t.upsert(R"([{"id":"a","vector":[1,0],"label":1,"fields":{"type":"x"}},)"
                       R"({"id":"a","vector":[1,0],"label":1,"fields":{"type":"y"}}])"),
              HasSubstr("count"));
  EXPECT_FALSE(t.has_type("new", 1));
  EXPECT_FALSE(t.has_type("x", 1));
  EXPECT_TRUE(t.has_type("y", 1));
  std::string error;
  // The offset is read before the delete, because the label no longer resolves afterwards.
  const int64_t offset = t.engine.manager()->vector_index()->get_offset_by_label(1);
  ASSERT_EQ(delete_records(t.table, R"({"ids":["a"]})", error), 0);
  const Bitmap* y = t.engine.manager()->scalar_index()->field_group_set()->get_bitmap("type", "y");
  EXPECT_TRUE(y == nullptr || !y->Isset(static_cast<uint32_t>(offset)));
}

// With row writes refused, the batch fails with the store's return code, and the index is rolled
// back: one vector, the old [1,0] again (score exactly 1 with float quantization), type "keep",
// and no id map for "b". A refused delete likewise leaves everything, and once writes succeed the
// same delete clears the index and the maps.
TEST(EngineRecords, FailedRowWritesLeaveIndexAndMapsAsTheyWere) {
  ScratchDir dir;
  Table t(dir.file("rows"));
  ASSERT_THAT(t.upsert(R"([{"id":"a","vector":[1,0],"label":1,"fields":{"type":"keep"}}])"), HasSubstr("count"));

  t.store.fail_writes = true;
  LogCapture log;
  EXPECT_EQ(t.upsert(R"([{"id":"a","vector":[0,1],"label":1,"fields":{"type":"gone"}},)"
                     R"({"id":"b","vector":[0,1],"label":2,"fields":{"type":"gone"}}])"),
            "ERR C-table put rc=-1");
  EXPECT_THAT(t.labels_near({1, 0}), ElementsAre(1u));
  auto& index = *t.engine.manager()->vector_index();
  EXPECT_EQ(index.get_data_num(), 1u);
  SearchRequest r;
  r.vector = {1, 0};
  r.topk = 1;
  EXPECT_THAT(t.engine.search(r).scores, ElementsAre(1.0f));  // the old vector is back
  EXPECT_TRUE(t.has_type("keep", 1));
  EXPECT_FALSE(t.has_type("gone", 1));
  EXPECT_EQ(t.id_to_label.count("b"), 0u);

  std::string error;
  EXPECT_EQ(delete_records(t.table, R"({"ids":["a"]})", error), -1);
  EXPECT_EQ(error, "C-table delete rc=-1");
  EXPECT_THAT(t.labels_near({1, 0}), ElementsAre(1u));
  EXPECT_TRUE(t.has_type("keep", 1));
  EXPECT_EQ(t.id_to_label.at("a"), 1u);

  t.store.fail_writes = false;
  ASSERT_EQ(delete_records(t.table, R"({"ids":["a"]})", error), 0);
  EXPECT_TRUE(t.labels_near({1, 0}).empty());
  EXPECT_TRUE(t.id_to_label.empty());
}

// 1000 rows read in pages of 512 take exactly 2 pages (512 plus 488).
TEST(EngineRecords, RecoverReadsPagesOf512) {
  ScratchDir dir;
  {
    Table t(dir.file("rows"));
    std::string records = "[";
    for (int i = 0; i < 1000; ++i)
      records += (i ? "," : "") + std::string(R"({"id":"x)") + std::to_string(i) + R"(","vector":[1,2]})";
    ASSERT_THAT(t.upsert(records + "]"), HasSubstr("count"));
  }
  Table t(dir.file("rows"));
  std::string error;
  EXPECT_EQ(recover_records(t.table, error), 1000);
  EXPECT_EQ(t.store.pages, 2);
  EXPECT_EQ(t.engine.manager()->vector_index()->get_data_num(), 1000u);
}

TEST(EngineRecords, RecoverRefusesRowsOfAnotherDimension) {
  ScratchDir dir;
  {
    // More rows than the reader may read ahead: it is waiting when the index
    // refuses the first batch.
    Handle h(dir.file("rows"), R"({"dimension":3})");
    std::string records = "[";
    for (int i = 0; i < 3000; ++i) records += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) + R"(","vector":[1,2,3]})";
    ASSERT_THAT(h.upsert(records + "]"), HasSubstr("count"));
  }
  Handle h(dir.file("rows"), R"({"dimension":2})");
  // The index's dimension error reaches the caller behind "recover: ".
  EXPECT_EQ(h.recover(), "ERR recover: Vector dimension mismatch: expected 2, got 3");
}

// The scan's exception leaves recover_records uncaught, both on the first entry and in the second
// page. A normal return would be a failure.
TEST(EngineRecords, RecoverFailsOnAReadError) {
  ScratchDir dir;
  {
    Table t(dir.file("rows"));
    std::string records = "[";
    for (int i = 0; i < 1000; ++i)
      records += (i ? "," : "") + std::string(R"({"id":"x)") + std::to_string(i) + R"(","vector":[1,2]})";
    ASSERT_THAT(t.upsert(records + "]"), HasSubstr("count"));
  }
  for (const int after : {0, 700}) {
    Table t(dir.file("rows"));
    t.store.fail_scan_after = after;
    std::string error;
    try {
      recover_records(t.table, error);
      ADD_FAILURE() << "recover succeeded after " << after;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "scan failed");
    }
  }
}

// Recover reuses its row buffers from batch to batch: nothing of one row may
// reach the next (fields, ids, sparse parts of rows that have none).
TEST(EngineRecords, RecoverCarriesNothingFromRowToRow) {
  ScratchDir dir;
  // 2500 rows span several pages. In fields_of, rows with i % 3 == 0 have no fields, rows with 1
  // name their id and type "t" plus i % 7, and rows with 2 have fields without an id. Even rows
  // also carry a sparse part.
  const int n = 2500;
  auto fields_of = [](int i) -> std::string {
    if (i % 3 == 0) return "";
    if (i % 3 == 1) return R"(,"fields":{"id":"x)" + std::to_string(i) + R"(","type":"t)" + std::to_string(i % 7) + R"("})";
    return R"(,"fields":{"other":1})";
  };
  {
    Table t(dir.file("rows"));
    std::string records = "[";
    for (int i = 0; i < n; ++i) {
      records += (i ? "," : "") + std::string(R"({"id":"x)") + std::to_string(i) + R"(","label":)" + std::to_string(i) +
                 R"(,"vector":[1,)" + std::to_string(i) + "]";
      if (i % 2 == 0) records += R"(,"sparse_terms":["a"],"sparse_values":[1])";
      records += fields_of(i) + "}";
    }
    ASSERT_THAT(t.upsert(records + "]"), HasSubstr("count"));
  }
  Table t(dir.file("rows"));
  std::string error;
  ASSERT_EQ(recover_records(t.table, error), n);
  // Only rows with i % 3 == 1 name an id: for i from 1 to 2497 by 3, that is 833, which is (2500 +
  // 1) / 3.
  EXPECT_EQ(t.label_to_id.size(), static_cast<size_t>((n + 1) / 3));
  for (int i = 0; i < n; ++i) {
    const auto id = t.label_to_id.find(static_cast<uint64_t>(i));
    if (i % 3 == 1) {
      ASSERT_NE(id, t.label_to_id.end()) << i;
      EXPECT_EQ(id->second, "x" + std::to_string(i));
    } else {
      EXPECT_EQ(id, t.label_to_id.end()) << i;
    }
    for (int k = 0; k < 7; ++k)
      EXPECT_EQ(t.has_type("t" + std::to_string(k), static_cast<uint64_t>(i)), i % 3 == 1 && i % 7 == k) << i;
  }
  EXPECT_EQ(t.engine.manager()->vector_index()->get_data_num(), static_cast<uint64_t>(n));
}

}  // namespace
}  // namespace vectordb

namespace vectordb {
namespace {

// Recover takes a record's id from the first "id" member of its fields, when
// that member is a string (cut at a NUL).
TEST(EngineCApi, RecoverFindsIdsInFieldsTexts) {
  ScratchDir dir;
  const std::string path = dir.file("rows");
  struct Case {
    uint64_t label;
    std::string fields;
    std::string id;
  };
  // Case 2 hides its id in a nested object, case 3's first "id" is a number, so the later string
  // is not taken, case 5's "id" is only an array element, and case 6 keeps the first of two ids.
  const Case cases[] = {
      {1, R"({"type":"t","id":"a"})", "a"},
      {2, R"({"x":{"id":"n"}})", ""},
      {3, R"({"id":5,"id":"b"})", ""},
      {4, R"({"id":"c\u0000d"})", "c"},
      {5, R"({"list":["id","z"],"id":"e"})", "e"},
      {6, R"({"id":"f","id":"g"})", "f"},
  };
  {
    Handle h(path, R"({"dimension":2,"quant":"float"})");
    for (const auto& c : cases) {
      const std::string rec = R"([{"id":"x)" + std::to_string(c.label) + R"(","vector":[1,)" +
                              std::to_string(c.label) + R"(],"label":)" + std::to_string(c.label) +
                              R"(,"fields":)" + c.fields + "}]";
      ASSERT_THAT(h.upsert(rec), HasSubstr("count")) << c.fields;
    }
    // One more, deleted: neither listed nor recovered.
    ASSERT_THAT(h.upsert(R"([{"id":"x7","vector":[1,7],"label":7,"fields":{"id":"x7"}}])"), HasSubstr("count"));
    EXPECT_EQ(h.remove(R"({"ids":["x7"]})"), "ok");
    // Before the reopen the maps come from the upserts, so the listed ids are the record ids.
    EXPECT_THAT(h.ids(), ElementsAre("x1", "x2", "x3", "x4", "x5", "x6"));  // as upserted
    const auto [told, made] = h.digests();
    EXPECT_EQ(told, made);
  }
  Handle h(path, R"({"dimension":2,"quant":"float"})");
  // Before recover the reopened handle knows no id, so the digest is empty.
  EXPECT_EQ(h.digests().first, R"({"count":0,"digest":"0000000000000000"})");
  EXPECT_EQ(h.recover(), "6");
  // Records 2 and 3 name no usable id in their fields and are left out of the listing, though all
  // 6 rows recover.
  EXPECT_THAT(h.ids(), ElementsAre("a", "c", "e", "f"));  // as the fields name them
  const auto [told, made] = h.digests();
  EXPECT_EQ(told, made);
  rapidjson::Document d;
  d.Parse(h.search(R"({"vector":[0,1],"topk":10})").c_str());
  ASSERT_EQ(d["count"].GetUint(), 6u);
  for (const auto& r : d["results"].GetArray()) {
    const uint64_t label = r["label"].GetUint64();
    // Labels are 1 to 6, so each hit's label picks its row of `cases`.
    EXPECT_EQ(std::string(r["id"].GetString(), r["id"].GetStringLength()), cases[label - 1].id) << label;
  }
}

}  // namespace
}  // namespace vectordb

namespace vectordb {
namespace {

// A row write the disk refuses says why in leveldb's words, so that a full
// disk is told from a refused record.
TEST(EngineCApi, RefusedRowWritesCarryTheRowStoresCause) {
  ScratchDir dir;
  halvex::testing::FullDiskEnv disk;
  const std::string path = dir.file("rows");
  Handle h(path, R"({"dimension":4})");
  ASSERT_EQ(h.rc(), 0) << h.open_error();
  ASSERT_THAT(h.upsert(kAbc), HasSubstr("count"));
  // From here on, appends to the row store fail with ENOSPC.
  disk.fill(halvex::testing::FullDiskEnv::Mode::Appends);
  LogCapture log;
  const std::string where = "IO error: " + path + "/";
  const std::string why = ".log: " + std::string(std::strerror(ENOSPC));
  const std::string put = h.upsert(R"([{"id":"b","vector":[0,1,0,0]}])");
  // The store's own text follows the C-table return code, so the disk's cause reaches the caller.
  EXPECT_THAT(put, ::testing::StartsWith("ERR C-table put rc=-1: " + where)) << put;
  EXPECT_THAT(put, ::testing::EndsWith(why));
  const std::string removed = h.remove(R"({"ids":["abc"]})");
  EXPECT_THAT(removed, ::testing::StartsWith("ERR C-table delete rc=-1: " + where)) << removed;
  EXPECT_THAT(removed, ::testing::EndsWith(why));
  // Each refused write is logged once, as a warning carrying the store's text.
  EXPECT_THAT(log.lines(), ElementsAre("warning Failed to put data db: " + put.substr(put.find(where)),
                                       "warning Failed to delete data db: " + removed.substr(removed.find(where))));
  // The refused delete kept "abc" in the maps, so the index and the maps stay as they were.
  EXPECT_THAT(h.ids(), ElementsAre("abc"));  // the index as it was
}

// A refused batch leaves rows, index and id maps exactly as they were.
TEST(EngineRecords, RefusedBatchChangesNothing) {
  ScratchDir dir;
  Table t(dir.file("rows"));
  ASSERT_THAT(t.upsert(R"([{"id":"keep","vector":[1,0],"fields":{"type":"k"}}])"), HasSubstr("count"));
  const auto maps_before = t.id_to_label;
  const auto rows_before = t.store.seek_range("", "\xff");
  // Each batch starts with a new valid record "new", then fails on a later record: a numeric id, a
  // 3-value vector, or a 70000-byte field the row codec refuses.
  const std::string batches[] = {
      R"([{"id":"new","vector":[0,1]},{"id":"keep","vector":[0,1],"fields":{"type":"x"}},{"id":7,"vector":[0,1]}])",
      R"([{"id":"new","vector":[0,1]},{"id":"keep","vector":[0,1,2]}])",
      R"([{"id":"new","vector":[0,1]},{"id":"keep","vector":[0,1],"fields":{"a":")" + std::string(70000, 'z') +
          R"("}}])",
  };
  for (const auto& batch : batches) {
    std::string answer, error;
    try {
      // A refusal can come either as -1 or, from the codec, as an invalid_argument exception.
      EXPECT_EQ(upsert_records(t.table, batch.c_str(), &answer, error), -1);
    } catch (const std::invalid_argument&) {
      // the codec's refusal reaches the boundary as an exception
    }
    EXPECT_EQ(t.id_to_label, maps_before);
    EXPECT_EQ(t.label_to_id.size(), 1u);
    EXPECT_EQ(t.store.seek_range("", "\xff"), rows_before);
    EXPECT_EQ(t.engine.manager()->vector_index()->get_data_num(), 1u);
    EXPECT_THAT(t.labels_near({0, 1}), ElementsAre(label_for_id("keep")));
    EXPECT_TRUE(t.has_type("k", label_for_id("keep")));
    EXPECT_FALSE(t.has_type("x", label_for_id("keep")));
  }
}

}  // namespace
}  // namespace vectordb

namespace vectordb {
namespace {

// ---- Filters that start from every row ("must_not", a path "must" on "/")

constexpr const char* kLiveConfig =
    R"({"dimension":2,"quant":"float","scalar_fields":[["type","string"],["level","int64"],["dir","path"]]})";

// A search text: `dsl` as the "dsl" string, with a query vector when given.
std::string dsl_query(const std::string& dsl, const std::string& vector = "") {
  std::string quoted;
  for (char c : dsl) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  std::string q = R"({"dsl":")" + quoted + "\"";
  if (!vector.empty()) q += R"(,"topk":1000,"vector":)" + vector;
  return q + "}";
}

// A DSL that only counts the records matching `filter`.
std::string count_dsl(const std::string& filter) {
  return R"({"filter":)" + filter + R"(,"sorter":{"op":"count"}})";
}

const std::string kNotA = R"({"op":"must_not","field":"type","conds":["a"]})";

// r1 (type a), r2 (type b) and r3 (type c) were written and r2 deleted.
struct DslCase {
  std::string query;
  std::string want;
};
// r3_id is "" when the handle has no id maps. With r2 deleted: must_not a leaves r3 alone; must
// "/" counts r1 and r3; must_not "/x" excludes r1, so 1; the "or" with an unmatched "zzz" still
// gives 1; no filter gives 2. The sort scores r3 with its level 30, and the vector search scores
// [0,1] against itself at 1.
std::vector<DslCase> one_of_three_deleted_cases(const std::string& r3_id) {
  const std::string r3 = R"({"label":3,"id":")" + r3_id + R"(","score":)";
  return {
      {dsl_query(count_dsl(kNotA)), R"({"count":0,"results":[],"extra":"{\"__total_count__\":1}"})"},
      {dsl_query(R"({"filter":)" + kNotA + R"(,"sorter":{"op":"sort","field":"level","topk":10}})"),
       R"({"count":1,"results":[)" + r3 + R"(30.0}],"extra":""})"},
      {dsl_query(count_dsl(R"({"op":"must","field":"dir","conds":["/"]})")),
       R"({"count":0,"results":[],"extra":"{\"__total_count__\":2}"})"},
      {dsl_query(count_dsl(R"({"op":"must_not","field":"dir","conds":["/x"]})")),
       R"({"count":0,"results":[],"extra":"{\"__total_count__\":1}"})"},
      {dsl_query(count_dsl(R"({"op":"or","conds":[{"op":"must","field":"type","conds":["zzz"]},)" + kNotA + "]}")),
       R"({"count":0,"results":[],"extra":"{\"__total_count__\":1}"})"},
      {dsl_query(R"({"sorter":{"op":"count"}})"), R"({"count":0,"results":[],"extra":"{\"__total_count__\":2}"})"},
      {dsl_query(kNotA, "[0,1]"), R"({"count":1,"results":[)" + r3 + R"(1.0}],"extra":""})"},
  };
}

constexpr const char* kThree =
    R"([{"id":"r1","label":1,"vector":[0,1],"fields":{"id":"r1","type":"a","level":10,"dir":"/x"}},)"
    R"({"id":"r2","label":2,"vector":[0,1],"fields":{"id":"r2","type":"b","level":20,"dir":"/x/y"}},)"
    R"({"id":"r3","label":3,"vector":[0,1],"fields":{"id":"r3","type":"c","level":30,"dir":"/z"}}])";

// The same answers are expected before the close and after reopen plus recover.
TEST(EngineCApi, FiltersOverEveryRowLeaveDeletedRowsOut) {
  ScratchDir dir;
  const std::string path = dir.file("rows");
  {
    Handle h(path, kLiveConfig);
    ASSERT_EQ(h.rc(), 0) << h.open_error();
    ASSERT_THAT(h.upsert(kThree), HasSubstr(R"("count":3)"));
    ASSERT_EQ(h.remove(R"({"ids":["r2"]})"), "ok");
    for (const auto& c : one_of_three_deleted_cases("r3")) EXPECT_EQ(h.search(c.query), c.want) << c.query;
  }
  Handle h(path, kLiveConfig);
  EXPECT_EQ(h.recover(), "2");
  for (const auto& c : one_of_three_deleted_cases("r3")) EXPECT_EQ(h.search(c.query), c.want) << "recovered " << c.query;
}

TEST(EngineCApi, FiltersOverEveryRowOfASavedIndexWithDeletions) {
  ScratchDir dir;
  {
    Table t(dir.file("rows"), kLiveConfig);
    ASSERT_THAT(t.upsert(kThree), HasSubstr(R"("count":3)"));
    std::string error;
    ASSERT_EQ(delete_records(t.table, R"({"ids":["r2"]})", error), 0) << error;
    t.engine.manager()->dump(dir.file("saved"));
  }
  const std::string config = R"({"index_path":")" + dir.file("saved") + R"("})";
  Handle h(dir.file("other"), config.c_str());
  ASSERT_EQ(h.rc(), 0) << h.open_error();
  // The id maps come from rows only: a saved index alone answers empty ids.
  for (const auto& c : one_of_three_deleted_cases("")) EXPECT_EQ(h.search(c.query), c.want) << c.query;
}

// Counts, sorts and filtered vector searches against a plain model of the
// live records, across upserts, overwrites and deletes without a reopen.
TEST(EngineCApi, FilteredCountsAndSortsFollowTheLiveRecords) {
  struct Record {
    // Model of one live record; a record without fields has no type, dir or level.
    bool has_fields = false;
    std::string type;  // "" for none
    std::string dir;   // "" for none
    int level = 0;     // with the fields
  };
  std::map<std::string, Record> live;
  // A fixed seed makes every run replay the same operations.
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string types[] = {"a", "b", "c", ""};
  const std::string dirs[] = {"/p", "/p/q", "/r", ""};
  int next_level = 0;
  bool reopened = false;
  // After the reopen, a record without fields is shown with an empty id, since recover takes ids
  // from the fields.
  auto shown = [&](const std::string& id, const Record& r) { return reopened && !r.has_fields ? "" : id; };

  auto parse = [](const std::string& answer) {
    auto d = std::make_shared<rapidjson::Document>();
    d->Parse(answer.c_str());
    return d;
  };
  // Returns -1 when the answer or its "extra" text lacks the count, so a malformed answer fails
  // the comparison.
  auto total = [&](Handle& h, const std::string& filter) -> int64_t {
    const auto d = parse(h.search(dsl_query(count_dsl(filter))));
    if (!d->IsObject() || !(*d)["extra"].IsString()) return -1;
    rapidjson::Document extra;
    extra.Parse((*d)["extra"].GetString());
    return extra.IsObject() && extra.HasMember("__total_count__") ? extra["__total_count__"].GetInt64() : -1;
  };
  auto count_where = [&](auto keep) {
    int64_t n = 0;
    for (const auto& [id, r] : live) n += keep(r) ? 1 : 0;
    return n;
  };
  // A dir is under /p when it is "/p" itself or starts with "/p/"; "/pq" would not count.
  auto under_p = [](const std::string& d) { return d == "/p" || d.rfind("/p/", 0) == 0; };

  auto check = [&](Handle& h, const std::string& when) {
    // A record without a type, or without fields, also counts as not being of type x.
    for (const std::string x : {"a", "b"}) {
      EXPECT_EQ(total(h, R"({"op":"must_not","field":"type","conds":[")" + x + R"("]})"),
                count_where([&](const Record& r) { return r.type != x; }))
          << when << " must_not " << x;
    }
    // must "/" is expected to count every live record, including those without a dir or without
    // fields.
    EXPECT_EQ(total(h, R"({"op":"must","field":"dir","conds":["/"]})"), static_cast<int64_t>(live.size())) << when;
    EXPECT_EQ(total(h, R"({"op":"must_not","field":"dir","conds":["/p"]})"),
              count_where([&](const Record& r) { return !under_p(r.dir); }))
        << when;

    // Sorted by level, highest first; a record without one ranks last with
    // the stand-in value. Equal scores may come in any order.
    std::vector<std::pair<float, std::string>> want, got;
    for (const auto& [id, r] : live)
      if (r.type != "a") want.emplace_back(r.has_fields ? static_cast<float>(r.level) : -99999999.0f, shown(id, r));
    const auto sorted = parse(h.search(
        dsl_query(R"({"filter":)" + kNotA + R"(,"sorter":{"op":"sort","field":"level","order":"desc","topk":1000}})")));
    ASSERT_TRUE(sorted->IsObject()) << when;
    float last = std::numeric_limits<float>::infinity();
    for (const auto& hit : (*sorted)["results"].GetArray()) {
      const auto score = static_cast<float>(hit["score"].GetDouble());
      // The scores must come back non-increasing; both lists are sorted only afterwards, because
      // ties may arrive in any order.
      EXPECT_LE(score, last) << when;
      last = score;
      got.emplace_back(score, hit["id"].GetString());
    }
    // Descending by score, then by id, so that equal scores compare equal whatever order they came
    // in.
    auto order = [](auto& v) { std::sort(v.begin(), v.end(), std::greater<>()); };
    order(want);
    order(got);
    EXPECT_EQ(got, want) << when << " sort";

    std::vector<std::string> near, expected;
    const auto nearest = parse(h.search(dsl_query(kNotA, "[0,1]")));
    ASSERT_TRUE(nearest->IsObject()) << when;
    for (const auto& hit : (*nearest)["results"].GetArray())
      near.emplace_back(hit["id"].GetString());
    for (const auto& [id, r] : live)
      if (r.type != "a") expected.push_back(shown(id, r));
    std::sort(near.begin(), near.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(near, expected) << when << " vector search";
  };

  ScratchDir dir;
  const std::string path = dir.file("rows");
  {
    Handle h(path, kLiveConfig);
    ASSERT_EQ(h.rc(), 0) << h.open_error();
    // Stops early once any failure is recorded. About a third of the steps delete; ids come from
    // x0 to x29, so deletes often miss and upserts often overwrite.
    for (int step = 0; step < 150 && !::testing::Test::HasFailure(); ++step) {
      if (pick(3) == 0) {
        std::string ids;
        for (size_t n = 1 + pick(3); n > 0; --n) {
          const std::string id = "x" + std::to_string(pick(30));
          ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
          live.erase(id);
        }
        ASSERT_EQ(h.remove(R"({"ids":[)" + ids + "]}"), "ok");
      } else {
        std::string records;
        for (size_t n = 1 + pick(4); n > 0; --n) {
          const std::string id = "x" + std::to_string(pick(30));
          Record r;
          // Five in six records get fields; levels only increase, so no two records share a level.
          r.has_fields = pick(6) != 0;
          std::string fields;
          if (r.has_fields) {
            r.type = types[pick(4)];
            r.dir = dirs[pick(4)];
            r.level = ++next_level;
            fields = R"(,"fields":{"id":")" + id + R"(","level":)" + std::to_string(r.level);
            if (!r.type.empty()) fields += R"(,"type":")" + r.type + "\"";
            if (!r.dir.empty()) fields += R"(,"dir":")" + r.dir + "\"";
            fields += "}";
          }
          records += (records.empty() ? "" : ",") + std::string(R"({"id":")") + id + R"(","vector":[0,1])" + fields + "}";
          live[id] = r;  // a later record of the same id wins
        }
        ASSERT_THAT(h.upsert("[" + records + "]"), HasSubstr("count"));
      }
      check(h, "step " + std::to_string(step));
    }
  }
  // Reopened, a record without fields has no id to come back with.
  reopened = true;
  Handle h(path, kLiveConfig);
  // Every live record must recover, including those without fields.
  EXPECT_EQ(h.recover(), std::to_string(live.size()));
  check(h, "reopened");
}

}  // namespace
}  // namespace vectordb
