#include "storage/lexical_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "support/partition_scratch.h"
#include "tokens/lexical.h"

namespace halvex {
namespace {

using halvex::testing::PartitionScratch;

constexpr const char* kA = "pellor://resources/r/a.md";
constexpr const char* kB = "pellor://resources/r/b.md";
constexpr const char* kC = "pellor://resources/r/sub/c.md";

std::string index_path(PartitionScratch& p) { return p.store().root() + "/indexes/lexical.sqlite"; }

void sql(const std::string& path, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Everything search reads of the index: the documents, the postings of every
// token and the substring answers for a few needles.
std::string dump(const LexicalIndex& index) {
  std::string out;
  std::set<std::string> terms;
  for (const IndexedDocument* d : index.documents()) {
    out += d->uri + " " + d->id + " " + d->digest + " " + std::to_string(d->bytes) + " " +
           std::to_string(d->length) + "\n";
  }
  for (const char* t : {"alpha", "beta", "gamma", "store::open", "store", "open", "数据", "据库"}) {
    out += std::string(t) + ":";
    std::vector<std::string> hits;
    EXPECT_TRUE(index.postings(t, [&](const IndexedDocument& d, uint32_t n) {
                       hits.push_back(d.uri + "=" + std::to_string(n));
                     }).ok());
    std::sort(hits.begin(), hits.end());
    for (const auto& h : hits) out += " " + h;
    out += "\n";
  }
  for (const char* needle : {"lpha be", "store::open", "a", "据库"}) {
    std::vector<std::string> uris;
    // Asked either way, the answer is the same.
    for (const bool common : {false, true}) {
      auto found = index.containing(needle, common);
      EXPECT_TRUE(found.ok());
      std::vector<std::string> got;
      for (const IndexedDocument* d : *found) got.push_back(d->uri);
      std::sort(got.begin(), got.end());
      if (common) {
        EXPECT_EQ(got, uris) << needle;
      }
      uris = std::move(got);
    }
    out += std::string("~") + needle + ":";
    for (const auto& u : uris) out += " " + u;
    out += "\n";
  }
  return out;
}

void put(PartitionScratch& p, const std::string& uri, const std::string& text) {
  auto id = p.store().put_document(uri, text, "resource", 2);
  ASSERT_TRUE(id.ok()) << id.error();
}

class LexicalIndexTest : public ::testing::Test {
 protected:
  void fill() {
    put(p_, kA, "Alpha beta calls `Store::open` twice: Store::open.");
    put(p_, kB, "beta GAMMA gamma 数据库");
    put(p_, kC, "gamma \xFF bytes");
    // Rewritten and removed documents leave nothing behind.
    put(p_, kB, "beta gamma gamma 数据库");
    put(p_, "pellor://resources/r/gone.md", "alpha");
    ASSERT_TRUE(p_.store().delete_document("pellor://resources/r/gone.md").ok());
  }
  // Reopens the partition and answers what the open logged.
  std::string reopen() {
    ::testing::internal::CaptureStderr();
    p_.reopen(/*quiet=*/false);
    std::string lines;
    std::istringstream log(::testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with("[halvex] lexical index")) lines += line + "\n";
    }
    return lines;
  }
  PartitionScratch p_;
};

TEST_F(LexicalIndexTest, HoldsWhatSearchReads) {
  fill();
  const LexicalIndex& index = p_.store().lexical();
  ASSERT_EQ(index.size(), 3u);
  const IndexedDocument* a = index.find(kA);
  ASSERT_NE(a, nullptr);
  const std::string text = "Alpha beta calls `Store::open` twice: Store::open.";
  EXPECT_EQ(a->digest, base::sha256_hex(text));
  EXPECT_EQ(a->length, lexical::tokens(text).size());
  EXPECT_EQ(a->lowered_uri, kA);
  EXPECT_EQ(index.find("pellor://resources/r/gone.md"), nullptr);
  EXPECT_EQ(dump(index),
            "pellor://resources/r/a.md " + a->id + " " + a->digest + " 50 9\n" +
                "pellor://resources/r/b.md " + index.find(kB)->id + " " + index.find(kB)->digest + " 26 5\n" +
                "pellor://resources/r/sub/c.md " + index.find(kC)->id + " " + index.find(kC)->digest + " 15 2\n"
                "alpha: pellor://resources/r/a.md=1\n"
                "beta: pellor://resources/r/a.md=1 pellor://resources/r/b.md=1\n"
                "gamma: pellor://resources/r/b.md=2 pellor://resources/r/sub/c.md=1\n"
                "store::open:\n"
                "store: pellor://resources/r/a.md=2\n"
                "open: pellor://resources/r/a.md=2\n"
                "数据: pellor://resources/r/b.md=1\n"
                "据库: pellor://resources/r/b.md=1\n"
                "~lpha be: pellor://resources/r/a.md\n"
                "~store::open: pellor://resources/r/a.md\n"
                "~a: pellor://resources/r/a.md pellor://resources/r/b.md pellor://resources/r/sub/c.md\n"
                "~据库: pellor://resources/r/b.md\n");
}

// A batch keeps its postings back and writes them in token order: rewrites
// and removals within it, and a read halfway, must leave what the same
// writes leave one by one.
TEST_F(LexicalIndexTest, BatchLeavesWhatSingleWritesLeave) {
  constexpr const char* kLate = "pellor://resources/r/late.md";
  fill();
  put(p_, kLate, "delta gamma");
  const std::string expected = dump(p_.store().lexical());
  PartitionScratch batched;
  Store& store = batched.store();
  store.begin_batch();
  put(batched, kA, "Alpha beta calls `Store::open` twice: Store::open.");
  put(batched, kB, "beta GAMMA gamma 数据库");
  put(batched, "pellor://resources/r/gone.md", "alpha");
  // A read in the middle writes what waits, within the batch.
  std::vector<std::string> beta;
  ASSERT_TRUE(store.lexical()
                  .postings("beta", [&](const IndexedDocument& d, uint32_t) { beta.push_back(d.uri); })
                  .ok());
  EXPECT_EQ(beta.size(), 2u);
  put(batched, kC, "alpha beta");
  put(batched, kC, "gamma \xFF bytes");
  put(batched, kB, "beta gamma gamma 数据库");
  ASSERT_TRUE(store.delete_document("pellor://resources/r/gone.md").ok());
  // Written and removed before anything was read; the next document takes
  // its row.
  put(batched, "pellor://resources/r/brief.md", "alpha beta omega");
  ASSERT_TRUE(store.delete_document("pellor://resources/r/brief.md").ok());
  put(batched, kLate, "delta gamma");
  ASSERT_TRUE(store.end_batch().ok());
  EXPECT_EQ(dump(store.lexical()), expected);
  batched.reopen();
  EXPECT_EQ(dump(batched.store().lexical()), expected);
}

// A needle may hold characters the trigram table's queries cannot carry.
TEST_F(LexicalIndexTest, NeedlesWithNulAreFound) {
  put(p_, kA, std::string("key\0value pair", 14));
  put(p_, kB, "key value pair");
  const LexicalIndex& index = p_.store().lexical();
  for (const std::string& needle : {std::string("y\0v", 3), std::string("key\0value", 9), std::string("\0", 1)}) {
    auto found = index.containing(needle);
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->size(), 1u) << base::debug_quote(needle);
    EXPECT_EQ(found->front()->uri, kA);
  }
  // Its trigram rows go when it is rewritten.
  put(p_, kA, "plain words");
  for (const auto& [needle, uri] : {std::pair<std::string, std::string>{"value", kB}, {"plain", kA}}) {
    auto found = index.containing(needle);
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->size(), 1u) << needle;
    EXPECT_EQ(found->front()->uri, uri);
  }
}

TEST_F(LexicalIndexTest, RebuiltWhenMissingDamagedOlderOrInterrupted) {
  fill();
  const std::string expected = dump(p_.store().lexical());
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
    std::string reason;
  };
  const Case cases[] = {
      {"missing", [](const std::string& path) { std::filesystem::remove(path); }, "missing"},
      {"not a database",
       [](const std::string& path) {
         for (const char* s : {"-wal", "-shm"}) std::filesystem::remove(path + s);
         std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
       },
       "damaged (file is not a database)"},
      {"older format", [](const std::string& path) { sql(path, "PRAGMA user_version = 0"); },
       "format 0, expected " + std::to_string(LexicalIndex::kFormat)},
      {"table gone", [](const std::string& path) { sql(path, "DROP TABLE terms"); },
       "damaged (prepare: no such table: terms)"},
      {"interrupted batch", [](const std::string& path) { sql(path, "INSERT INTO pending VALUES ('*')"); },
       "writes were interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = index_path(p_);
    p_.close();
    c.spoil(path);
    EXPECT_EQ(reopen(), "[halvex] lexical index " + path + ": " + c.reason + "; rebuilt from 3 documents\n");
    EXPECT_EQ(dump(p_.store().lexical()), expected);
    // Rebuilt once: the next open finds it whole.
    EXPECT_EQ(reopen(), "");
  }
}

TEST_F(LexicalIndexTest, PendingDocumentsAreReadAgainAtOpen) {
  fill();
  // As a crash leaves them: each document noted pending, then its file
  // changed (or removed) without the rows that should have followed.
  const std::string path = index_path(p_);
  ASSERT_TRUE(p_.store().fs().write_with_receipt(kA, "delta only").ok());
  ASSERT_TRUE(p_.store().fs().remove(kB, false).ok());
  p_.close();
  sql(path, std::string("INSERT INTO pending VALUES ('") + kA + "'), ('" + kB + "'), ('" + kC + "')");
  EXPECT_EQ(reopen(), "");
  const LexicalIndex& index = p_.store().lexical();
  ASSERT_NE(index.find(kA), nullptr);
  EXPECT_EQ(index.find(kA)->digest, base::sha256_hex("delta only"));
  EXPECT_EQ(index.find(kB), nullptr);
  ASSERT_NE(index.find(kC), nullptr);
  std::vector<std::string> delta;
  ASSERT_TRUE(index.postings("delta", [&](const IndexedDocument& d, uint32_t) { delta.push_back(d.uri); }).ok());
  EXPECT_EQ(delta, std::vector<std::string>{kA});
  std::vector<std::string> alpha;
  ASSERT_TRUE(index.postings("alpha", [&](const IndexedDocument& d, uint32_t) { alpha.push_back(d.uri); }).ok());
  EXPECT_TRUE(alpha.empty());
}

}  // namespace
}  // namespace halvex
