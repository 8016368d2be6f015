#include "storage/lexical/lexical_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_io.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "base/text.h"
#include "support/failing_writes.h"
#include "support/lexical_index_owner.h"
#include "support/other_programs_lock.h"
#include "support/operation_boundary.h"
#include "support/partition_scratch.h"
#include "support/scratch_dir.h"
#include "tokens/lexical.h"

namespace halvex {
namespace {

using halvex::testing::OtherProgramsLock;
using halvex::testing::PartitionScratch;
using halvex::testing::ScratchDir;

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

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything search reads of the index: the documents, the postings of every
// token and the substring answers for a few needles.
std::string dump(const Store& store) {
  const LexicalIndex& index = store.lexical();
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
      auto found = index.containing(needle, common, store.document_reader());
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

// The lexical index's lines of a log.
std::vector<std::string> index_lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[halvex] lexical index")) lines.push_back(line);
  }
  return lines;
}

// Reopens the partition and answers the index's lines the open logged.
std::vector<std::string> reopen_logged(PartitionScratch& p) {
  ::testing::internal::CaptureStderr();
  p.reopen(/*quiet=*/false);
  return index_lines(::testing::internal::GetCapturedStderr());
}

class LexicalIndexTest : public ::testing::Test {
 protected:
  void fill() { fill(p_); }
  static void fill(PartitionScratch& p) {
    put(p, kA, "Alpha beta calls `Store::open` twice: Store::open.");
    put(p, kB, "beta GAMMA gamma 数据库");
    put(p, kC, "gamma \xFF bytes");
    // Rewritten and removed documents leave nothing behind.
    put(p, kB, "beta gamma gamma 数据库");
    put(p, "pellor://resources/r/gone.md", "alpha");
    ASSERT_TRUE(p.store().delete_document("pellor://resources/r/gone.md").ok());
  }
  // Reopens the partition and answers what the open logged.
  std::string reopen() {
    std::string lines;
    for (const std::string& line : reopen_logged(p_)) lines += line + "\n";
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
  EXPECT_EQ(dump(p_.store()),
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
  const std::string expected = dump(p_.store());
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
  EXPECT_EQ(dump(store), expected);
  batched.reopen();
  EXPECT_EQ(dump(batched.store()), expected);
}

// Tokens first met after a reopen are numbered after every stored one:
// their postings stay their own.
TEST_F(LexicalIndexTest, TokensAddedAfterReopensKeepTheirOwnPostings) {
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"pellor://resources/r/d.md", "delta epsilon beta"},
      {"pellor://resources/r/e.md", "zeta delta"},
      {"pellor://resources/r/f.md", "eta theta alpha"},
  };
  fill();
  for (const auto& [uri, text] : writes) {
    p_.reopen();
    put(p_, uri, text);
  }
  p_.reopen();
  PartitionScratch straight;
  fill(straight);
  for (const auto& [uri, text] : writes) put(straight, uri, text);
  EXPECT_EQ(dump(p_.store()), dump(straight.store()));
}

// Sketches read into memory follow every rewrite, also once the memory of
// those written over is taken back (here after the fifth round).
TEST_F(LexicalIndexTest, SketchesFollowManyRewrites) {
  const auto text = [](size_t d, size_t round) {
    std::string t;
    for (size_t k = 0; k < 2000; ++k) {
      t += "w" + std::to_string((d * 31 + k * 7 + round * 13) % 997) + (k % 5 ? ", " : ". ");
    }
    return t + (round % 2 ? "odd round" : "even round") + " d" + std::to_string(d) + ".";
  };
  const auto doc_uri = [](size_t d) { return "pellor://resources/r/s" + std::to_string(d) + ".md"; };
  constexpr size_t kDocs = 40;
  std::vector<std::string> lowered(kDocs);
  const auto write = [&](size_t round) {
    for (size_t d = 0; d < kDocs; ++d) {
      const std::string t = text(d, round);
      put(p_, doc_uri(d), t);
      lowered[d] = base::to_lowercase(t);
    }
  };
  const auto check = [&](size_t round) {
    for (const std::string needle : {"odd round", "even round", "w5, w", ". w1", "d3."}) {
      std::vector<std::string> want, got;
      for (size_t d = 0; d < kDocs; ++d) {
        if (base::contains(lowered[d], needle)) want.push_back(doc_uri(d));
      }
      auto found = p_.store().lexical().containing(needle, false, p_.store().document_reader());
      ASSERT_TRUE(found.ok()) << found.error();
      for (const IndexedDocument* d : *found) got.push_back(d->uri);
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << needle << " in round " << round;
    }
  };
  write(0);
  check(0);
  for (size_t round = 1; round <= 8; ++round) {
    write(round);
    check(round);
  }
}

// A needle may hold characters (NUL) that SQL texts cannot carry.
// A text too large to keep is read from its file and then remembered: the
// memory must follow the document when it is written again or removed.
TEST_F(LexicalIndexTest, LargeTextsFollowTheirDocument) {
  std::string filler;
  while (filler.size() < 40 * 1024) filler += "river stone note ";
  const auto holding = [&](const std::string& needle) {
    auto found = p_.store().lexical().containing(needle, false, p_.store().document_reader());
    EXPECT_TRUE(found.ok()) << found.error();
    std::vector<std::string> uris;
    for (const IndexedDocument* d : *found) uris.push_back(d->uri);
    std::sort(uris.begin(), uris.end());
    return uris;
  };
  using Uris = std::vector<std::string>;
  put(p_, kA, filler + "Alpha Beta");
  put(p_, kB, "alpha beta, small");
  EXPECT_EQ(holding("alpha beta"), (Uris{kA, kB}));
  EXPECT_EQ(holding("alpha beta"), (Uris{kA, kB}));  // from memory now
  put(p_, kA, filler + "gamma delta");
  EXPECT_EQ(holding("alpha beta"), (Uris{kB}));
  EXPECT_EQ(holding("gamma delta"), (Uris{kA}));
  ASSERT_TRUE(p_.store().delete_document(kA).ok());
  EXPECT_EQ(holding("gamma delta"), Uris{});
  p_.reopen();
  put(p_, kC, filler + "Gamma Delta");
  EXPECT_EQ(holding("gamma delta"), (Uris{kC}));
  // One written over many times: the memory of its texts gone is taken
  // back (after a megabyte of them), and the texts kept stay right.
  put(p_, kB, filler + "steady words");
  EXPECT_EQ(holding("steady words"), (Uris{kB}));
  for (int round = 0; round < 40; ++round) {
    put(p_, kC, filler + "round " + std::to_string(round) + ".");
    EXPECT_EQ(holding("round " + std::to_string(round) + "."), (Uris{kC})) << round;
    EXPECT_EQ(holding("gamma delta"), Uris{}) << round;
    EXPECT_EQ(holding("steady words"), (Uris{kB})) << round;
  }
}

// A large text that grows when lowered (İ) no longer fits the place made
// for it as indexed: it is kept apart, after the texts lowered beside it,
// which keeping it may move.
TEST_F(LexicalIndexTest, LargeTextsThatGrowWhenLoweredAreKeptApart) {
  std::string filler;
  while (filler.size() < (size_t{3} << 19)) filler += "river stone note ";
  put(p_, kA, filler + "\u0130 steady words");
  put(p_, kB, filler.substr(0, 40 * 1024) + "steady words");
  for (int pass = 0; pass < 2; ++pass) {
    auto found = p_.store().lexical().containing("steady words", false, p_.store().document_reader());
    ASSERT_TRUE(found.ok()) << found.error();
    std::vector<std::string> uris;
    for (const IndexedDocument* d : *found) uris.push_back(d->uri);
    std::sort(uris.begin(), uris.end());
    EXPECT_EQ(uris, (std::vector<std::string>{kA, kB})) << pass;
  }
}

TEST_F(LexicalIndexTest, NeedlesWithNulAreFound) {
  put(p_, kA, std::string("key\0value pair", 14));
  put(p_, kB, "key value pair");
  const LexicalIndex& index = p_.store().lexical();
  for (const std::string& needle : {std::string("y\0v", 3), std::string("key\0value", 9), std::string("\0", 1)}) {
    auto found = index.containing(needle, false, p_.store().document_reader());
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->size(), 1u) << base::debug_quote(needle);
    EXPECT_EQ(found->front()->uri, kA);
  }
  // Its rows go when it is rewritten.
  put(p_, kA, "plain words");
  for (const auto& [needle, uri] : {std::pair<std::string, std::string>{"value", kB}, {"plain", kA}}) {
    auto found = index.containing(needle, false, p_.store().document_reader());
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->size(), 1u) << needle;
    EXPECT_EQ(found->front()->uri, uri);
  }
}

// Substring answers against the plain test over every lowercased text, for
// needles cut anywhere from texts that mix words, separators, stop words,
// NULs and characters whose lowercase is special (final sigma, dotted I,
// Kelvin sign) or outside words (CJK).
TEST_F(LexicalIndexTest, SubstringsMatchAPlainSearchOfEveryText) {
  const std::vector<std::string> pieces = {
      "alpha",  "Beta",   "the",   "this",     "Store::open", "store_open", "a.b/c-d", "x",       "ab",
      "--",     "..",     "_",     " ",        "  ",          "\n",        ", ",      "`",       "(",
      "ΣΟΦΟΣ",  "İstanbul", "\xE2\x84\xAA" "elvin", "数据库", "é", "Ñandú", std::string("\0", 1), "42",
      "v1.2.3", "please", "current", "and", "-the-", "THE", "hé", "config", "configuration", "reconfig",
  };
  uint64_t x = 0x2545F4914F6CDD1DULL;
  const auto next = [&]() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  const auto doc_uri = [](size_t d) { return "pellor://resources/r/t" + std::to_string(d) + ".md"; };
  // A few of 1 to 4 KB; the last few are too large for the index to keep:
  // read from their files.
  const auto make_text = [&](size_t d) {
    std::string text;
    const size_t n = d < 30 ? 5 + next() % 40 : d < 36 ? 200 + next() % 400 : 4000 + next() % 1000;
    for (size_t k = 0; k < n; ++k) text += pieces[next() % pieces.size()];
    return text;
  };
  std::vector<std::optional<std::string>> lowered;
  for (size_t d = 0; d < 40; ++d) {
    const std::string text = make_text(d);
    put(p_, doc_uri(d), text);
    lowered.push_back(base::to_lowercase(text));
  }
  const LexicalIndex& index = p_.store().lexical();
  std::vector<std::string> needles;
  for (const std::string& piece : pieces) needles.push_back(base::to_lowercase(piece));
  for (const char* n : {"store::", "::open", "_open", "ore_op", "lpha be", "ha", "he", "fig", "onfig", "config ",
                        " config", "a.b", ".b/", "b/c", "/c-", "elvin", "kelvin", "i̇stan", "σοφος", "σοφοσ",
                        "据库", "1.2", "v1", "e-t", "-the", "the-", "hé", "zzz", "alphax"}) {
    needles.emplace_back(n);
  }
  // Cut on character boundaries, as a query's text is.
  const auto boundary = [](const std::string& t, size_t at) {
    while (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) ++at;
    return at;
  };
  for (size_t k = 0; k < 400; ++k) {
    const std::string& t = *lowered[next() % lowered.size()];
    const size_t at = boundary(t, next() % t.size());
    const size_t end = boundary(t, at + 1 + next() % 12);
    if (at < end) needles.push_back(t.substr(at, end - at));
  }
  const auto check = [&](std::initializer_list<bool> modes) {
    for (const std::string& needle : needles) {
      std::vector<std::string> want;
      for (size_t d = 0; d < lowered.size(); ++d) {
        if (lowered[d] && base::contains(*lowered[d], needle)) want.push_back(doc_uri(d));
      }
      std::sort(want.begin(), want.end());
      for (const bool common : modes) {
        auto found = index.containing(needle, common, p_.store().document_reader());
        ASSERT_TRUE(found.ok()) << found.error();
        std::vector<std::string> got;
        for (const IndexedDocument* d : *found) got.push_back(d->uri);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << base::debug_quote(needle) << (common ? " common" : "");
      }
    }
  };
  check({false, true});
  // The scans left the texts' sketches in memory; a few texts change, one
  // goes and one comes: the tests that follow read the new ones, and trust
  // no sketch of a text that is gone.
  for (size_t d : {3u, 17u, 29u}) {
    const std::string text = make_text(d);
    put(p_, doc_uri(d), text);
    lowered[d] = base::to_lowercase(text);
  }
  ASSERT_TRUE(p_.store().delete_document(doc_uri(8)).ok());
  lowered[8].reset();
  {
    const std::string text = make_text(40);
    put(p_, doc_uri(40), text);
    lowered.push_back(base::to_lowercase(text));
  }
  check({false});
  check({true, false});
}

// A token's list longer than a page holds is stored in pieces; reads,
// reopens and later writes see one list.
TEST_F(LexicalIndexTest, LongListsAreStoredInPieces) {
  constexpr size_t kDocs = 2500;
  const auto doc = [](size_t i) { return "pellor://resources/r/n" + std::to_string(i) + ".md"; };
  Store& store = p_.store();
  store.begin_batch();
  for (size_t i = 0; i < kDocs; ++i) {
    // Counts past one byte now and then, rows that skip a few.
    put(p_, doc(i), i % 97 == 0 ? std::string(300 * 5, ' ').replace(0, 6, "shared") + std::string(" shared", 7)
                                : "shared word" + std::to_string(i));
  }
  ASSERT_TRUE(store.end_batch().ok());
  const auto pieces = [](const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT count(*), max(length(list)) FROM lists"
                                 " WHERE number = (SELECT number FROM terms WHERE term = CAST('shared' AS BLOB))",
                                 -1, &st, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const auto out = std::pair{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  };
  const auto shared = [&]() {
    std::vector<std::string> hits;
    EXPECT_TRUE(p_.store().lexical()
                    .postings("shared",
                              [&](const IndexedDocument& d, uint32_t n) {
                                hits.push_back(d.uri + "=" + std::to_string(n));
                              })
                    .ok());
    std::sort(hits.begin(), hits.end());
    return hits;
  };
  std::vector<std::string> want;
  for (size_t i = 0; i < kDocs; ++i) want.push_back(doc(i) + "=" + (i % 97 == 0 ? "2" : "1"));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(shared(), want);
  const std::string path = index_path(p_);
  p_.close();
  const auto [count, longest] = pieces(path);
  EXPECT_GT(count, 1);
  EXPECT_LT(longest, 2000);
  p_.reopen();
  EXPECT_EQ(shared(), want);
  // Written again and removed: the old rows are skipped.
  put(p_, doc(1), "no longer");
  ASSERT_TRUE(p_.store().delete_document(doc(2)).ok());
  want.erase(std::find(want.begin(), want.end(), doc(1) + "=1"));
  want.erase(std::find(want.begin(), want.end(), doc(2) + "=1"));
  EXPECT_EQ(shared(), want);
}

TEST_F(LexicalIndexTest, RebuiltWhenMissingDamagedOlderOrInterrupted) {
  fill();
  const std::string expected = dump(p_.store());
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
      {"older format", [](const std::string& path) { sql(path, "PRAGMA user_version = 1"); },
       "format 1, expected " + std::to_string(LexicalIndex::kFormat)},
      // A rebuild stopped halfway leaves its file without a format, or empty.
      {"interrupted rebuild", [](const std::string& path) { sql(path, "PRAGMA user_version = 0"); },
       "interrupted rebuild"},
      {"interrupted at once",
       [](const std::string& path) {
         for (const char* s : {"-wal", "-shm"}) std::filesystem::remove(path + s);
         std::ofstream(path, std::ios::binary | std::ios::trunc);
       },
       "interrupted rebuild"},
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
    EXPECT_EQ(dump(p_.store()), expected);
    // Rebuilt once: the next open finds it whole.
    EXPECT_EQ(reopen(), "");
  }
}

// A byte changed inside a row of the docs table (bit rot, a torn write)
// leaves the b-tree whole, so SQLite reads the row as it stands: its
// checksum tells, and the open indexes the document again.
TEST_F(LexicalIndexTest, RowsThatFailTheirCheckAreIndexedAgainAtOpen) {
  fill();
  const std::string expected = dump(p_.store());
  const std::string row = std::string(" WHERE uri = '") + kA + "'";
  const std::pair<const char*, std::string> spoils[] = {
      {"a hex digit of the id",
       "UPDATE docs SET id = substr(id, 1, 9) || (CASE substr(id, 10, 1) WHEN 'a' THEN 'b' ELSE 'a' END) ||"
       " substr(id, 11)" + row},
      {"a byte of the id that is not UTF-8",
       "UPDATE docs SET id = CAST(substr(CAST(id AS BLOB), 1, 9) || x'ff' || substr(CAST(id AS BLOB), 11) AS TEXT)" +
           row},
      {"a digit of the digest", "UPDATE docs SET digest = '0' || substr(digest, 2)" + row},
      {"the token count", "UPDATE docs SET length = length + 1" + row},
  };
  for (const auto& [name, spoil] : spoils) {
    SCOPED_TRACE(name);
    const std::string path = index_path(p_);
    p_.close();
    sql(path, spoil);
    EXPECT_EQ(reopen(), "[halvex] lexical index " + path +
                            ": 1 rows failed their check; out of step with the id map; 1 documents indexed again,"
                            " 0 forgotten\n");
    EXPECT_EQ(dump(p_.store()), expected);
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

// ---- healing ----------------------------------------------------------------

// A partition of a few hundred documents, so that the index spans many pages.
class HealingTest : public LexicalIndexTest {
 protected:
  static std::string uri(size_t i) { return "pellor://resources/r/d" + std::to_string(i) + ".md"; }
  static std::string text(size_t i) {
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "store", "open", "river", "stone"};
    std::string t = "# Note " + std::to_string(i) + "\n";
    for (size_t k = 0; k < 120; ++k) t += std::string(words[(i * 7 + k * k) % 8]) + (k % 9 == 0 ? "_x " : " ");
    if (i % 10 == 3) t += "calls Store::open here";
    return t;
  }
  void fill_many(PartitionScratch& p, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) put(p, uri(i), text(i));
  }
  // What search reads, for documents [0, n): every document, the postings of
  // a few words and the substring answers for a few needles.
  static std::string answers(const Store& store) {
    const LexicalIndex& index = store.lexical();
    std::string out = std::to_string(index.size()) + " documents\n";
    for (const IndexedDocument* d : index.documents()) {
      out += d->uri + " " + d->id + " " + std::to_string(d->length) + "\n";
    }
    for (const char* t : {"alpha", "stone", "x", "store::open", "note"}) {
      std::vector<std::string> hits;
      Status s = index.postings(t, [&](const IndexedDocument& d, uint32_t n) {
        hits.push_back(d.uri + "=" + std::to_string(n));
      });
      if (!s.ok()) return "error: " + s.error();
      std::sort(hits.begin(), hits.end());
      out += std::string(t) + ": " + base::join(hits, " ") + "\n";
    }
    for (const char* needle : {"store::open", "a_x b", "river stone", "zzz"}) {
      auto found = index.containing(needle, false, store.document_reader());
      if (!found.ok()) return "error: " + found.error();
      std::vector<std::string> got;
      for (const IndexedDocument* d : *found) got.push_back(d->uri);
      std::sort(got.begin(), got.end());
      out += std::string("~") + needle + ": " + base::join(got, " ") + "\n";
    }
    return out;
  }
  // Reads as a search does: the index is healed before the operation, and a
  // failure is followed by a heal and one more try.
  std::string search_twice(PartitionScratch& p) {
    (void)p.store().heal_lexical(testing::OperationBoundaryForTests::between());
    std::string got = answers(p.store());
    if (got.starts_with("error: ")) {
      EXPECT_TRUE(p.store().lexical_in_doubt()) << got;
      (void)p.store().heal_lexical(testing::OperationBoundaryForTests::between());
      got = answers(p.store());
    }
    return got;
  }
};

constexpr size_t kMany = 300;

TEST_F(HealingTest, DamageInsideTheFileIsRebuiltWhenMet) {
  PartitionScratch fresh;
  fill_many(fresh, 0, kMany);
  const std::string expected = answers(fresh.store());
  ASSERT_FALSE(expected.starts_with("error"));
  size_t healed = 0;
  for (const double at : {0.25, 0.4, 0.5, 0.75}) {
    for (const bool write_first : {false, true}) {
      SCOPED_TRACE(std::to_string(at) + (write_first ? " write first" : " search first"));
      PartitionScratch p;
      fill_many(p, 0, kMany);
      const std::string path = index_path(p);
      p.close();
      // 4 KiB of random bytes over the page at `at` of the file.
      const auto size = std::filesystem::file_size(path);
      ASSERT_GT(size, 16u * 4096);
      std::string noise(4096, '\0');
      uint64_t x = 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(at * 1000);
      for (char& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(static_cast<double>(size) * at) / 4096 * 4096);
        f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
      }
      ::testing::internal::CaptureStderr();
      p.reopen(/*quiet=*/false);
      if (write_first) {
        // The write that meets the damage is kept; the rebuild reads it.
        put(p, uri(0), text(0));
      }
      std::string got = search_twice(p);
      // Whatever met it, the index is sound from then on.
      got = search_twice(p);
      const std::vector<std::string> lines = index_lines(::testing::internal::GetCapturedStderr());
      EXPECT_EQ(got, expected);
      // Damage on a page these reads never visit is met by a later one.
      ASSERT_LE(lines.size(), 1u);
      if (!lines.empty()) {
        ++healed;
        EXPECT_TRUE(lines[0].starts_with("[halvex] lexical index " + path + ": damaged (")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("); rebuilt from " + std::to_string(kMany) + " documents")) << lines[0];
      }
      EXPECT_FALSE(p.store().lexical_in_doubt());
      EXPECT_EQ(reopen(), "");
    }
  }
  EXPECT_GT(healed, 0u);
}

// The index's documents are checked against the id map when it opens: a
// lost write-ahead log (or an id map restored from an older copy) is found.
// A stored text that does not unpack (its deflate stream cut short, a
// length past any kept text, a sketch longer than the row) is damage, healed
// by the read that meets it.
TEST_F(HealingTest, MalformedTextsAreRebuiltWhenMet) {
  PartitionScratch fresh;
  fill_many(fresh, 0, kMany);
  const std::string expected = answers(fresh.store());
  ASSERT_FALSE(expected.starts_with("error"));
  for (const char* spoil : {"UPDATE texts SET lowered = substr(lowered, 1, length(lowered) - 4)",
                            "UPDATE texts SET lowered = x'ffffffff0f00'", "UPDATE texts SET lowered = x'0bff01'",
                            "UPDATE texts SET lowered = x'80'", "UPDATE sketches SET bits = x''"}) {
    SCOPED_TRACE(spoil);
    PartitionScratch p;
    fill_many(p, 0, kMany);
    const std::string path = index_path(p);
    p.close();
    sql(path, spoil);
    ::testing::internal::CaptureStderr();
    p.reopen(/*quiet=*/false);
    const std::string got = search_twice(p);
    EXPECT_EQ(index_lines(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"[halvex] lexical index " + path +
                                       ": damaged (a malformed text); rebuilt from " + std::to_string(kMany) +
                                       " documents"});
    EXPECT_EQ(got, expected);
    EXPECT_EQ(reopen(), "");
  }
  // Sketches only spare reads: without them the texts are read, and the
  // answers stand.
  PartitionScratch p;
  fill_many(p, 0, kMany);
  const std::string path = index_path(p);
  p.close();
  sql(path, "DELETE FROM sketches WHERE row % 3 = 0");
  ::testing::internal::CaptureStderr();
  p.reopen(/*quiet=*/false);
  EXPECT_EQ(answers(p.store()), expected);
  EXPECT_EQ(index_lines(::testing::internal::GetCapturedStderr()), std::vector<std::string>{});
}

// What is stored decides: documents a stop left indexed but not listed are
// kept as their files hold them and listed again, and those listed whose
// file and rows are gone are unlisted.
TEST_F(HealingTest, DocumentsOutOfStepWithTheIdMapAtOpen) {
  struct Case {
    const char* name;
    std::function<void(PartitionScratch& p, const std::string& path)> spoil;
    // The index's line (none when empty), and the documents stored after.
    std::string line;
    size_t stored;
  };
  const Case cases[] = {
      {"lost log",
       [&](PartitionScratch& p, const std::string& path) {
         // The database file as a process killed now leaves it, without its log.
         fill_many(p, 20, 40);
         std::filesystem::copy_file(path, path + ".copy");
         p.close();
         std::filesystem::remove(path + "-wal");
         std::filesystem::rename(path + ".copy", path);
       },
       ": out of step with the id map; 20 documents indexed again, 0 forgotten", 40},
      {"writes stopped before the id map",
       [&](PartitionScratch& p, const std::string&) {
         fill_many(p, 20, 40);
         const std::string map = p.store().root() + "/repositories/id-map.json";
         std::filesystem::copy_file(map, map + ".copy");
         fill_many(p, 40, 43);
         p.close();
         std::filesystem::rename(map + ".copy", map);
       },
       ": out of step with the id map; 0 documents indexed again, 3 kept as their files hold them, 0 forgotten", 43},
      {"removals stopped before the id map",
       [&](PartitionScratch& p, const std::string&) {
         fill_many(p, 20, 43);
         const std::string map = p.store().root() + "/repositories/id-map.json";
         std::filesystem::copy_file(map, map + ".copy");
         for (size_t i = 40; i < 43; ++i) ASSERT_TRUE(p.store().delete_document(uri(i)).ok());
         p.close();
         std::filesystem::rename(map + ".copy", map);
       },
       "", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionScratch fresh;
    fill_many(fresh, 0, c.stored);
    PartitionScratch p;
    fill_many(p, 0, 20);
    const std::string path = index_path(p);
    p.reopen();
    c.spoil(p, path);
    std::vector<std::string> lines;
    if (!c.line.empty()) lines.push_back("[halvex] lexical index " + path + c.line);
    EXPECT_EQ(reopen_logged(p), lines);
    EXPECT_EQ(answers(p.store()), answers(fresh.store()));
    EXPECT_EQ(p.store().id_map(), fresh.store().id_map());
    EXPECT_EQ(reopen_logged(p), std::vector<std::string>{});
  }
}

// Another program writes over the live database file (a backup restored
// into the running data directory, a sync tool): the process goes on and
// rebuilds the index before its next use.
TEST_F(HealingTest, FileChangedUnderTheProcessIsRebuilt) {
  PartitionScratch fresh;
  fill_many(fresh, 0, 60);
  const std::string expected = answers(fresh.store());
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& older)> change;
  };
  const Case cases[] = {
      {"older copy written over it",
       [](const std::string& path, const std::string& older) {
         std::ifstream in(older, std::ios::binary);
         std::ofstream(path, std::ios::binary | std::ios::trunc) << in.rdbuf();
       }},
      {"truncated", [](const std::string& path, const std::string&) { std::filesystem::resize_file(path, 0); }},
      {"truncated halfway",
       [](const std::string& path, const std::string&) {
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
       }},
      {"replaced by rename",
       [](const std::string& path, const std::string& older) {
         std::filesystem::copy_file(older, path + ".new");
         std::filesystem::rename(path + ".new", path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionScratch p;
    fill_many(p, 0, 20);
    const std::string path = index_path(p);
    p.reopen();
    const std::string older = p.dir().path() + "/older.sqlite";
    std::filesystem::remove(older);
    std::filesystem::copy_file(path, older);
    fill_many(p, 20, 60);
    ASSERT_EQ(answers(p.store()), expected);
    c.change(path, older);
    ::testing::internal::CaptureStderr();
    const std::string got = search_twice(p);
    EXPECT_EQ(index_lines(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"[halvex] lexical index " + path +
                                       ": changed by another program; rebuilt from 60 documents"});
    EXPECT_EQ(got, expected);
    EXPECT_EQ(reopen(), "");
  }
}

// Another program puts something else at the index's path while the process
// writes to the file, during a sync or between two writes: the writes go on
// to the file the index has open, and what stands at the path is noticed as
// a change, never taken for that file.
TEST_F(HealingTest, SomethingElsePutAtThePathIsNoticed) {
  PartitionScratch fresh;
  fill_many(fresh, 0, 20);
  const std::string expected = answers(fresh.store());
  namespace fsys = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> put_there;
  };
  const Case cases[] = {
      {"a directory",
       [](const std::string& path) {
         fsys::remove(path);
         fsys::create_directory(path);
       }},
      {"a copy of the file",
       [](const std::string& path) {
         fsys::copy_file(path, path + ".copy");
         fsys::rename(path + ".copy", path);
       }},
      {"another file",
       [](const std::string& path) {
         std::ofstream(path + ".new") << "not an index";
         fsys::rename(path + ".new", path);
       }},
  };
  for (const Case& c : cases) {
    for (const bool in_batch : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (in_batch ? " during a sync" : " between writes"));
      PartitionScratch p;
      fill_many(p, 0, 10);
      const std::string path = index_path(p);
      if (in_batch) p.store().begin_batch();
      fill_many(p, 10, 15);
      c.put_there(path);
      fill_many(p, 15, 20);
      if (in_batch) {
        ASSERT_TRUE(p.store().end_batch().ok());
      }
      EXPECT_EQ(p.store().lexical().doubt(), "changed by another program");
      // A directory would keep the rebuild from its path.
      if (fsys::is_directory(path)) fsys::remove(path);
      ::testing::internal::CaptureStderr();
      const std::string got = search_twice(p);
      EXPECT_EQ(index_lines(::testing::internal::GetCapturedStderr()),
                std::vector<std::string>{"[halvex] lexical index " + path +
                                         ": changed by another program; rebuilt from 20 documents"});
      EXPECT_EQ(got, expected);
    }
  }
}

// A symbolic link put at the index's database or its log while the
// partition is closed: removed, never followed, and the index rebuilt in
// its place. Whatever the link leads to keeps its bytes and mode, and is
// never made.
TEST_F(HealingTest, ALinkAtTheIndexIsRemovedNeverFollowed) {
  namespace fsys = std::filesystem;
  PartitionScratch fresh;
  fill_many(fresh, 0, 5);
  const std::string expected = answers(fresh.store());
  ScratchDir outside;
  const std::string foreign = outside / "app.db";
  sql(foreign, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  // Another partition's index, closed as it is between runs of its server.
  PartitionScratch neighbour;
  fill_many(neighbour, 30, 35);
  const std::string neighbours = index_path(neighbour);
  neighbour.close();
  const std::string directory = outside / "folder";
  fsys::create_directory(directory);
  std::ofstream(directory + "/kept.txt") << "kept";
  const std::string nothing = outside / "nothing";
  // What stands at `target`: its mode and bytes (a directory's listing).
  auto standing = [](const std::string& target) -> std::string {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return "nothing";
    std::string out = std::to_string(st.st_mode) + " ";
    if (!S_ISDIR(st.st_mode)) return out + file_bytes(target);
    for (const auto& e : fsys::directory_iterator(target)) out += e.path().filename().string() + " ";
    return out;
  };
  struct Target {
    const char* name;
    std::string path;
  };
  const Target targets[] = {
      {"a foreign database", foreign},
      {"another partition's index", neighbours},
      {"nothing", nothing},
      {"a directory", directory},
  };
  for (const char* suffix : {"", "-wal", "-journal"}) {
    for (const Target& t : targets) {
      SCOPED_TRACE(std::string(t.name) + " at lexical.sqlite" + suffix);
      PartitionScratch p;
      fill_many(p, 0, 5);
      const std::string path = index_path(p);
      p.close();
      const std::string link = path + suffix;
      fsys::remove(link);
      fsys::create_symlink(t.path, link);
      const std::string before = standing(t.path);
      EXPECT_EQ(reopen_logged(p), std::vector<std::string>{"[halvex] lexical index " + path +
                                                           ": a symbolic link, not followed, at " + link +
                                                           "; rebuilt from 5 documents"});
      EXPECT_EQ(answers(p.store()), expected);
      p.close();
      EXPECT_EQ(standing(t.path), before);
      EXPECT_FALSE(fsys::is_symlink(link));
      EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(path)));
    }
  }
  // The neighbour's index is as it left it: nothing to tell at its open.
  EXPECT_EQ(reopen_logged(neighbour), std::vector<std::string>{});
}

// A backup that linked every file of the partition (cp -al) shares the
// index's database, and its log when a stop left one: each is copied to a
// file of its own before the index is opened, told once, and the backup's
// names keep their bytes however the index is written then; nothing is
// rebuilt.
TEST_F(HealingTest, FilesAnotherLinkSharesAreCopiedBeforeAnyWrite) {
  namespace fsys = std::filesystem;
  PartitionScratch fresh;
  fill_many(fresh, 0, 10);
  const std::string expected = answers(fresh.store());
  for (const bool with_log : {false, true}) {
    SCOPED_TRACE(with_log ? "database and log" : "database");
    PartitionScratch p;
    fill_many(p, 0, 5);
    const std::string path = index_path(p);
    // As a stop before the log's checkpoint leaves them.
    const std::string stopped_db = file_bytes(path), stopped_log = file_bytes(path + "-wal");
    ASSERT_FALSE(stopped_log.empty());
    p.close();
    if (with_log) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << stopped_db;
      std::ofstream(path + "-wal", std::ios::binary) << stopped_log;
    }
    ScratchDir backup;
    std::vector<std::string> names = {"lexical.sqlite"};
    if (with_log) names.push_back("lexical.sqlite-wal");
    std::map<std::string, std::string> kept;
    for (const std::string& name : names) {
      ASSERT_EQ(::link((fsys::path(path).parent_path() / name).c_str(), (backup / name).c_str()), 0);
      kept[name] = file_bytes(backup / name);
    }
    EXPECT_EQ(reopen_logged(p), std::vector<std::string>{"[halvex] lexical index " + path +
                                                         ": shared with another hard link: " + base::join(names, ", ") +
                                                         "; copied to files of its own, the other link keeps its "
                                                         "bytes"});
    fill_many(p, 5, 10);
    EXPECT_EQ(answers(p.store()), expected);
    EXPECT_EQ(reopen_logged(p), std::vector<std::string>{});
    EXPECT_EQ(answers(p.store()), expected);
    p.close();
    for (const std::string& name : names) {
      EXPECT_EQ(file_bytes(backup / name), kept[name]) << name;
      EXPECT_EQ(fsys::hard_link_count(backup / name), 1u) << name;
    }
  }
}

// The kernel's copy cut short, as a file system that answers 0 before the
// end would.
ssize_t nothing_copied(int, int, size_t) { return 0; }

// A backup's link whose file cannot be copied (a full disk, a copy cut
// short): the index is read as it stands, told once. Searches answer as
// before; a write is refused, retryably, naming the file, before anything
// changes; nothing reaches the other name. The copy is tried again after a
// refused write, where the next operation begins, and made once it can be.
TEST_F(HealingTest, FilesThatCannotBeCopiedAreReadAsTheyStand) {
  namespace fsys = std::filesystem;
  struct Case {
    const char* what;
    std::function<std::function<void()>()> fail;  // answers what ends the failure
    std::function<std::string(const std::string& path)> why;
    base::FailureKind kind;  // what each refused write counts
  };
  const Case cases[] = {
      {"a full disk",
       [] {
         auto full = std::make_shared<testing::FailingWrites>(".lexical.sqlite.", ENOSPC);
         return [full]() mutable { full.reset(); };
       },
       [](const std::string& path) { return path + ": " + base::os_error_text(ENOSPC); },
       base::FailureKind::StorageFull},
      {"a copy cut short",
       [] {
         base::set_copy_call(&nothing_copied);
         return [] { base::set_copy_call(nullptr); };
       },
       [](const std::string& path) {
         return path + ": short copy, 0 of " + std::to_string(fsys::file_size(path)) + " bytes";
       },
       base::FailureKind::StorageFault},
  };
  for (const auto& [c, with_log] : {std::pair{cases[0], false}, std::pair{cases[1], false},
                                    std::pair{cases[0], true}, std::pair{cases[1], true}}) {
    SCOPED_TRACE(std::string(c.what) + (with_log ? ", database and log" : ", database"));
    PartitionScratch p;
    fill_many(p, 0, 5);
    const std::string expected = answers(p.store());
    const std::string path = index_path(p);
    // As a stop before the log's checkpoint leaves them.
    const std::string stopped_db = file_bytes(path), stopped_log = file_bytes(path + "-wal");
    p.close();
    std::vector<std::string> names = {"lexical.sqlite"};
    if (with_log) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << stopped_db;
      std::ofstream(path + "-wal", std::ios::binary) << stopped_log;
      names.push_back("lexical.sqlite-wal");
    }
    ScratchDir backup;
    std::map<std::string, std::string> kept;
    for (const std::string& name : names) {
      ASSERT_EQ(::link((fsys::path(path).parent_path() / name).c_str(), (backup / name).c_str()), 0);
      kept[name] = file_bytes(backup / name);
    }
    const std::string reason = "shared with another hard link, not copied (" + c.why(path) + ")";
    const std::string refused = "lexical index " + path + ": " + reason +
                                "; the operation can be retried: the next one opens it again";
    std::function<void()> mend = c.fail();
    EXPECT_EQ(reopen_logged(p), std::vector<std::string>{"[halvex] lexical index " + path + ": " + reason +
                                                         "; searched as it stands, not written until a copy "
                                                         "can be made"});
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(answers(p.store()), expected);
      const base::StorageFailures before = p.store().storage_failures();
      auto written = p.store().put_document(uri(7), text(7), "resource", 2);
      EXPECT_EQ(written.ok() ? "written" : written.error(), refused);
      // Refused for now, which decides the answer, and the copy's failure
      // counted by its kind.
      base::StorageFailures met = p.store().storage_failures();
      EXPECT_EQ(met.since(before), base::FailureKind::IndexUnavailable);
      met.index_unavailable = before.index_unavailable;
      EXPECT_EQ(met.since(before), c.kind);
      EXPECT_FALSE(fsys::exists(p.store().root() + "/pellor/resources/r/d7.md"));
      // Tried again, and told no more.
      ::testing::internal::CaptureStderr();
      EXPECT_TRUE(p.store().heal_lexical(testing::OperationBoundaryForTests::between()).ok());
      EXPECT_EQ(index_lines(::testing::internal::GetCapturedStderr()), std::vector<std::string>{});
    }
    for (const std::string& name : names) EXPECT_EQ(file_bytes(backup / name), kept[name]) << name;
    mend();
    EXPECT_FALSE(p.store().put_document(uri(7), text(7), "resource", 2).ok());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(p.store().heal_lexical(testing::OperationBoundaryForTests::between()).ok());
    EXPECT_EQ(index_lines(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"[halvex] lexical index " + path + ": shared with another hard link: " +
                                       base::join(names, ", ") +
                                       "; copied to files of its own, the other link keeps its bytes"});
    fill_many(p, 5, 10);
    PartitionScratch whole;
    fill_many(whole, 0, 10);
    EXPECT_EQ(answers(p.store()), answers(whole.store()));
    p.close();
    for (const std::string& name : names) {
      EXPECT_EQ(file_bytes(backup / name), kept[name]) << name;
      EXPECT_EQ(fsys::hard_link_count(backup / name), 1u) << name;
    }
  }
}

}  // namespace
}  // namespace halvex

namespace halvex {
namespace {

// An index opened on its own, its documents' files in a map, and what it
// logged.
class StandaloneIndexTest : public ::testing::Test {
 protected:
  LexicalIndex::Reader reader() {
    return [this](const std::string& uri) -> Result<std::optional<std::string>> {
      if (unreadable_.contains(uri)) return err("read " + uri + ": Input/output error (os error 5)");
      auto at = files_.find(uri);
      if (at == files_.end()) return std::optional<std::string>();
      return std::optional<std::string>(at->second);
    };
  }
  std::unique_ptr<LexicalIndex> open(const LexicalIndex::Digests& digests) {
    std::FILE* log = std::tmpfile();
    auto opened =
        LexicalIndex::open(testing::LexicalIndexOwnerForTests::owner(), path_, uris_, digests, reader(), log);
    logged_ = read_log(log);
    EXPECT_TRUE(opened.ok()) << opened.error();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  static std::vector<std::string> read_log(std::FILE* log) {
    std::string text;
    std::rewind(log);
    for (int c; (c = std::fgetc(log)) != EOF;) text += static_cast<char>(c);
    std::fclose(log);
    return index_lines(text);
  }
  // From here on no file of this process may grow past `bytes`: a write
  // there fails (EFBIG), which SQLite answers as an I/O error, not damage.
  static void limit_file_size(uint64_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  static std::vector<std::string> holding(const LexicalIndex& index, std::string_view term) {
    std::vector<std::string> out;
    EXPECT_TRUE(index.postings(term, [&](const IndexedDocument& d, uint32_t) { out.push_back(d.uri); }).ok());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir dir_;
  std::string path_ = dir_ / "lexical.sqlite";
  std::vector<std::string> uris_ = {"a", "b", "c", "d"};
  std::map<std::string, std::string> files_ = {
      {"a", "alpha words"}, {"b", "beta words"}, {"c", "gamma words"}, {"d", "delta words"}};
  std::set<std::string> unreadable_;
  std::vector<std::string> logged_;
};

// The partition records another digest than the index holds (a write-ahead
// log lost after a re-sync, or a converted file whose record is of its
// source): the file tells. A file that cannot be read keeps its rows and
// the partition opens.
TEST_F(StandaloneIndexTest, DocumentsUnderAnotherDigestAreCheckedAgainstTheirFiles) {
  ASSERT_TRUE(open({}));
  files_["a"] = "alpha changed";
  files_.erase("c");
  unreadable_.insert("d");
  const LexicalIndex::Digests digests = {{"a", base::sha256_hex("alpha changed")},
                                         {"b", "the digest of its source"},
                                         {"c", "of a file gone"},
                                         {"d", "of a file that cannot be read"}};
  auto index = open(digests);
  ASSERT_TRUE(index);
  EXPECT_EQ(logged_, std::vector<std::string>{"[halvex] lexical index " + path_ +
                                              ": out of step with the id map; 1 documents indexed again, 0 forgotten"});
  EXPECT_EQ(holding(*index, "changed"), std::vector<std::string>{"a"});
  EXPECT_EQ(holding(*index, "words"), (std::vector<std::string>{"b", "c", "d"}));
  index.reset();
  // Checked again at every open, and found as it is.
  ASSERT_TRUE(open(digests));
  EXPECT_EQ(logged_, std::vector<std::string>{});
}

#ifndef NDEBUG
// A heal while a search still reads the index would free what it reads: in
// builds with assertions it ends the process with a message instead.
TEST_F(StandaloneIndexTest, AHealWithAReadViewAliveFailsLoudly) {
  path_ = dir_ / "absent/lexical.sqlite";
  std::unique_ptr<LexicalIndex> index = open({});
  ASSERT_TRUE(index);
  ASSERT_FALSE(index->doubt().empty());
  std::filesystem::create_directory(dir_ / "absent");
  EXPECT_DEATH(
      {
        const LexicalIndex::ReadView view(*index);
        (void)index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), nullptr);
      },
      "lexical index healed while 1 read views are alive");
  // Once the view is gone, the heal goes through.
  EXPECT_TRUE(index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), nullptr).ok());
  EXPECT_EQ(holding(*index, "words"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// A write that fails (here its commit, as the write-ahead log may not grow)
// is rolled back and the documents are reloaded, which frees them as a heal
// does: with a view alive, it too ends the process with a message. (The
// death test captures the message in a small file, which may still grow.)
TEST_F(StandaloneIndexTest, AReloadWithAReadViewAliveFailsLoudly) {
  std::unique_ptr<LexicalIndex> index = open({});
  ASSERT_TRUE(index);
  const uint64_t log_bytes = std::filesystem::file_size(path_ + "-wal");
  ASSERT_GT(log_bytes, 4096u);
  EXPECT_DEATH(
      {
        const LexicalIndex::ReadView view(*index);
        limit_file_size(log_bytes);
        (void)index->put("e", "epsilon words");
      },
      "lexical index reloaded while 1 read views are alive");
}
#endif

// A rebuild that fails (a file that cannot be read, a directory missing) is
// told once with its first cause, answered by every read and heal, and tried
// again at each heal until it succeeds. At the open it leaves the index open
// and in doubt.
TEST_F(StandaloneIndexTest, AFailedRebuildIsToldOnceAndTriedAgain) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<LexicalIndex>()> fail;  // opens the index, its rebuild failing
    std::function<void()> mend;
    std::string failed;
    bool told_at_open;
  };
  const std::string absent = dir_ / "absent/lexical.sqlite";
  const Case cases[] = {
      {"a directory missing",
       [&] {
         path_ = absent;
         return open({});
       },
       [&] { std::filesystem::create_directory(dir_ / "absent"); },
       "missing; rebuild failed: create " + absent + ": unable to open database file (No such file or directory)",
       true},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A directory where SQLite keeps its log or journal: named, never removed.
  for (const char* suffix : {"-wal", "-journal"}) {
    const std::string at = path_ + suffix;
    const std::string named = "a directory, not removed, at " + at;
    all.push_back({suffix,
                   [&, at] {
                     { auto first = open({}); }
                     std::filesystem::create_directory(at);
                     std::ofstream(at + "/kept") << "theirs";
                     return open({});
                   },
                   [at] {
                     std::filesystem::remove(at + "/kept");
                     std::filesystem::remove(at);
                   },
                   named + "; rebuild failed: " + named, true});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    path_ = dir_ / "lexical.sqlite";
    std::unique_ptr<LexicalIndex> index = c.fail();
    ASSERT_TRUE(index);
    const std::string line = "[halvex] lexical index " + path_ + ": " + c.failed;
    const std::string error = "lexical index " + path_ + ": " + c.failed +
                              "; the operation can be retried: the next one tries the rebuild again";
    if (c.told_at_open) {
      EXPECT_EQ(logged_, std::vector<std::string>{line});
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::FILE* log = std::tmpfile();
      const Status healed = index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), log);
      const bool first = attempt == 0 && !c.told_at_open;
      EXPECT_EQ(read_log(log), first ? std::vector<std::string>{line} : std::vector<std::string>{});
      EXPECT_EQ(healed.ok() ? "" : healed.error(), error);
      EXPECT_EQ(index->doubt(), c.failed);
      const Status read = index->postings("words", [](const IndexedDocument&, uint32_t) {});
      EXPECT_EQ(read.ok() ? "" : read.error(), error);
    }
    c.mend();
    std::FILE* log = std::tmpfile();
    ASSERT_TRUE(index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), log).ok());
    const std::string cause = c.failed.substr(0, c.failed.find(';'));
    EXPECT_EQ(read_log(log), std::vector<std::string>{"[halvex] lexical index " + path_ + ": " + cause +
                                                      "; rebuilt from 4 documents"});
    EXPECT_EQ(holding(*index, "words"), (std::vector<std::string>{"a", "b", "c", "d"}));
  }
}

// A document whose file cannot be read never stops a rebuild, nor the
// notes an open rolls forward: each is left as it was and named, for the
// caller to finish later, and the rest is indexed.
TEST_F(StandaloneIndexTest, ADocumentThatCannotBeReadIsLeftOutAndNamed) {
  const std::pair<std::string, std::string> b_unread{"b", "read b: Input/output error (os error 5)"};
  {
    auto index = open({});
    ASSERT_TRUE(index);
    const timespec times[2] = {{978307200, 0}, {978307200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    unreadable_.insert("b");
    std::FILE* log = std::tmpfile();
    ASSERT_TRUE(index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), log).ok());
    EXPECT_EQ(read_log(log), std::vector<std::string>{"[halvex] lexical index " + path_ +
                                                      ": changed by another program; rebuilt from 3 documents"});
    EXPECT_EQ(index->doubt(), "");
    EXPECT_EQ(index->take_findings().unread, std::vector{b_unread});
    EXPECT_EQ(holding(*index, "words"), (std::vector<std::string>{"a", "c", "d"}));
  }
  // Noted pending (a write that stopped), then unreadable at the next open.
  unreadable_.clear();
  {
    auto index = open({});
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->mark_pending("b").ok());
    files_["b"] = "beta changed words";
  }
  unreadable_.insert("b");
  auto index = open({});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->doubt(), "");
  EXPECT_EQ(index->take_findings().unread, std::vector{b_unread});
  EXPECT_EQ(holding(*index, "changed"), std::vector<std::string>{});
  EXPECT_EQ(holding(*index, "words"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// A write the disk refuses is counted by its kind, told by SQLite's result
// code and the system's error behind it: no room (a full disk, a quota, the
// file size limit) or another failure of the disk. Once the disk takes
// writes again, so does the index.
TEST_F(StandaloneIndexTest, AWriteTheDiskRefusesIsCountedByItsKind) {
  std::unique_ptr<LexicalIndex> index = open({});
  ASSERT_TRUE(index);
  struct Case {
    int error;
    base::FailureKind kind;
  };
  const Case cases[] = {{ENOSPC, base::FailureKind::StorageFull},
                        {EDQUOT, base::FailureKind::StorageFull},
                        {EFBIG, base::FailureKind::StorageFull},
                        {EIO, base::FailureKind::StorageFault}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string text = "epsilon words " + std::to_string(c.error);
    const base::StorageFailures before = index->failures();
    Status put;
    {
      testing::FailingWrites failing("lexical.sqlite", c.error);
      put = index->put("e", text);
    }
    EXPECT_FALSE(put.ok());
    EXPECT_EQ(index->failures().since(before), c.kind) << (put.ok() ? "" : put.error());
    std::FILE* log = std::tmpfile();
    EXPECT_TRUE(index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), log).ok());
    (void)read_log(log);
    EXPECT_TRUE(index->put("e", text).ok());
  }
}

// A read the disk refuses (EIO) while the index opens is no damage, as it
// is none for the open index: the file is kept, not rebuilt. The index
// waits to be opened again; each answer meanwhile names the file and counts
// as a fault of the disk, and the first heal once reads work opens the
// same file with its documents.
TEST_F(StandaloneIndexTest, AReadTheDiskRefusesAtTheOpenKeepsTheFile) {
  ASSERT_TRUE(open({}));
  const ino_t inode = inode_of(path_);
  const std::vector<std::string> all = {"a", "b", "c", "d"};
  std::unique_ptr<LexicalIndex> index;
  {
    testing::FailingReads failing("lexical.sqlite", EIO, testing::FailingReads::At::Read);
    index = open({});
    ASSERT_TRUE(index);
    ASSERT_EQ(logged_.size(), 1u);
    const std::string reason = index->doubt();
    EXPECT_EQ(logged_[0], "[halvex] lexical index " + path_ + ": " + reason);
    EXPECT_TRUE(reason.starts_with("open failed: ")) << reason;
    EXPECT_TRUE(reason.ends_with("disk I/O error (" + base::os_error_description(EIO) + ")")) << reason;
    EXPECT_TRUE(index->unreadable());
    const std::string error = "lexical index " + path_ + ": " + reason + "; the next operation opens it again";
    for (int attempt = 0; attempt < 2; ++attempt) {
      base::StorageFailures before = index->failures();
      const Status read = index->postings("words", [](const IndexedDocument&, uint32_t) {});
      EXPECT_EQ(read.ok() ? "" : read.error(), error);
      EXPECT_EQ(index->failures().since(before), base::FailureKind::StorageFault);
      std::FILE* log = std::tmpfile();
      const Status healed = index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), log);
      EXPECT_EQ(healed.ok() ? "" : healed.error(), error);
      EXPECT_EQ(read_log(log), std::vector<std::string>{});  // told once
    }
  }
  EXPECT_EQ(inode_of(path_), inode);
  std::FILE* log = std::tmpfile();
  ASSERT_TRUE(index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), log).ok());
  EXPECT_EQ(read_log(log), std::vector<std::string>{});
  EXPECT_EQ(index->doubt(), "");
  EXPECT_FALSE(index->unreadable());
  EXPECT_EQ(holding(*index, "words"), all);
  EXPECT_EQ(inode_of(path_), inode);
}

// Another program's lock on the file (the sqlite3 shell, a backup tool) is
// no damage. An open waits for it; past the wait the index is left closed
// and its file as it is: reads, writes and heals answer so, retryably, until
// a heal gets the lock and opens the same file again.
TEST_F(StandaloneIndexTest, AnotherProgramsLockIsWaitedForNeverHealed) {
  ASSERT_TRUE(open({}));
  const std::vector<std::string> all = {"a", "b", "c", "d"};
  const ino_t inode = inode_of(path_);
  {
    // Let go within the wait.
    OtherProgramsLock other(path_);
    other.release_after(std::chrono::seconds(2));
    std::unique_ptr<LexicalIndex> index = open({});
    ASSERT_TRUE(index);
    EXPECT_EQ(logged_, std::vector<std::string>{});
    EXPECT_EQ(index->doubt(), "");
    EXPECT_EQ(holding(*index, "words"), all);
    // Once open, the index holds the lock for good: another program cannot
    // take it while the index is read.
    sqlite3* late = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &late), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(late, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_BUSY);
    EXPECT_EQ(holding(*index, "words"), all);
    sqlite3_close(late);
  }
  EXPECT_EQ(inode_of(path_), inode);

  // Held past it.
  OtherProgramsLock other(path_);
  const std::string bytes = file_bytes(path_);
  const LexicalIndexOwner owner = testing::LexicalIndexOwnerForTests::owner();
  auto loaded = LexicalIndex::load(owner, path_, std::chrono::milliseconds(100));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  std::FILE* log = std::tmpfile();
  auto opened = LexicalIndex::open_loaded(owner, std::move(loaded).value(), uris_, {}, reader(), log);
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::unique_ptr<LexicalIndex> index = std::move(opened).value();
  const std::string reason = "another program holds its lock (database is locked)";
  EXPECT_EQ(read_log(log), std::vector<std::string>{"[halvex] lexical index " + path_ + ": " + reason});
  EXPECT_EQ(index->doubt(), reason);
  const std::string error =
      "lexical index " + path_ + ": " + reason + "; the operation can be retried: the next one opens it again";
  // Each answer counts the index unavailable, as the runtime answers it
  // whatever the failing operation's words.
  base::StorageFailures before = index->failures();
  const auto counted = [&] {
    const base::FailureKind met = index->failures().since(before);
    before = index->failures();
    return met;
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Status read = index->postings("words", [](const IndexedDocument&, uint32_t) {});
    EXPECT_EQ(read.ok() ? "" : read.error(), error);
    EXPECT_EQ(counted(), base::FailureKind::IndexUnavailable);
    const auto found = index->containing("words", false, reader());
    EXPECT_EQ(found.ok() ? "" : found.error(), error);
    EXPECT_EQ(counted(), base::FailureKind::IndexUnavailable);
    const Status written = index->put("a", "alpha again");
    EXPECT_EQ(written.ok() ? "" : written.error(), error);
    EXPECT_EQ(counted(), base::FailureKind::IndexUnavailable);
    log = std::tmpfile();
    const Status healed = index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), log);
    EXPECT_EQ(healed.ok() ? "" : healed.error(), error);
    EXPECT_EQ(read_log(log), std::vector<std::string>{});
  }
  EXPECT_EQ(inode_of(path_), inode);
  EXPECT_EQ(file_bytes(path_), bytes);
  other.release();
  // Opened again as the partition's open does: a document it must index and
  // cannot read is left out and named, and the index opens without it.
  uris_.push_back("e");
  files_["e"] = "epsilon words";
  unreadable_.insert("e");
  log = std::tmpfile();
  ASSERT_TRUE(index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), log).ok());
  EXPECT_EQ(read_log(log), std::vector<std::string>{});
  EXPECT_EQ(index->doubt(), "");
  EXPECT_EQ(index->take_findings().unread,
            (std::vector<std::pair<std::string, std::string>>{{"e", "read e: Input/output error (os error 5)"}}));
  EXPECT_EQ(inode_of(path_), inode);
  EXPECT_EQ(holding(*index, "words"), (std::vector<std::string>{"a", "b", "c", "d"}));
  unreadable_.clear();
  ASSERT_TRUE(index->refresh("e", reader()).ok());
  EXPECT_EQ(inode_of(path_), inode);
  EXPECT_EQ(holding(*index, "words"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  ASSERT_TRUE(index->put("a", "alpha again").ok());
  EXPECT_EQ(holding(*index, "again"), std::vector<std::string>{"a"});
}


// A lock that outlasted the open's wait is not waited for again: each heal
// tries it at once and answers why, until the other program lets go.
TEST_F(StandaloneIndexTest, ALockWaitedOutIsNotWaitedForAgain) {
  ASSERT_TRUE(open({}));
  OtherProgramsLock other(path_);
  const auto wait = std::chrono::milliseconds(2000);
  const LexicalIndexOwner owner = testing::LexicalIndexOwnerForTests::owner();
  auto begun = std::chrono::steady_clock::now();
  auto loaded = LexicalIndex::load(owner, path_, wait);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, wait);
  std::FILE* log = std::tmpfile();
  auto opened = LexicalIndex::open_loaded(owner, std::move(loaded).value(), uris_, {}, reader(), log);
  ASSERT_TRUE(opened.ok()) << opened.error();
  (void)read_log(log);
  std::unique_ptr<LexicalIndex> index = std::move(opened).value();
  const std::string error = "lexical index " + path_ +
                            ": another program holds its lock (database is locked); the operation can be retried: "
                            "the next one opens it again";
  for (int attempt = 0; attempt < 3; ++attempt) {
    log = std::tmpfile();
    begun = std::chrono::steady_clock::now();
    const Status healed = index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), log);
    // Well within the wait, however loaded the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, wait / 2);
    EXPECT_EQ(healed.ok() ? "" : healed.error(), error);
    EXPECT_EQ(read_log(log), std::vector<std::string>{});
  }
  other.release();
  log = std::tmpfile();
  ASSERT_TRUE(index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), log).ok());
  EXPECT_EQ(read_log(log), std::vector<std::string>{});
  EXPECT_EQ(holding(*index, "words"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// A link above the index (a data root reached through one) is no link at
// the index: it opens as it would at the real path, and is kept.
TEST_F(StandaloneIndexTest, ADirectoryReachedThroughALinkOpens) {
  std::filesystem::create_directory(dir_ / "real");
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "via");
  path_ = dir_ / "via/lexical.sqlite";
  ASSERT_TRUE(open({}));
  const ino_t inode = inode_of(path_);
  std::unique_ptr<LexicalIndex> index = open({});
  ASSERT_TRUE(index);
  EXPECT_EQ(logged_, std::vector<std::string>{});
  EXPECT_EQ(index->doubt(), "");
  ASSERT_TRUE(index->put("a", "alpha again").ok());
  EXPECT_EQ(holding(*index, "again"), std::vector<std::string>{"a"});
  EXPECT_EQ(inode_of(path_), inode);
}

// The inode and bytes of every file in the folder `dir`, by name.
std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out[e.path().filename().string()] = std::to_string(inode_of(e.path().string())) + " " + file_bytes(e.path());
  }
  return out;
}

// The index's folder swapped, while it is open, for a link to another open
// index's folder (a data directory moved with a link left behind): heals
// are refused, naming the link, whatever the index is in doubt for; damage
// met meanwhile removes the index's own files from the folder it holds; and
// nothing of the other's is opened, written or removed, through the close.
// With the folder back, the index heals in it.
TEST_F(StandaloneIndexTest, AFolderLedIntoAnotherIndexsIsNeverWritten) {
  namespace fsys = std::filesystem;
  const std::string ours = dir_ / "ours", theirs = dir_ / "theirs", aside = dir_ / "aside";
  fsys::create_directory(ours);
  fsys::create_directory(theirs);
  path_ = theirs + "/lexical.sqlite";
  std::unique_ptr<LexicalIndex> other = open({});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->put("a", "alpha theirs").ok());
  const std::map<std::string, std::string> their_files = files_in(theirs);
  ASSERT_TRUE(their_files.contains("lexical.sqlite-wal"));
  path_ = ours + "/lexical.sqlite";
  // Made, then closed: its pages wait in the file, not in memory.
  ASSERT_TRUE(open({}));
  std::unique_ptr<LexicalIndex> index = open({});
  ASSERT_TRUE(index);
  ASSERT_EQ(::rename(ours.c_str(), aside.c_str()), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), ours.c_str()), 0);
  const std::string elsewhere =
      ours + " no longer leads to the folder the index was opened in; nothing is opened, written or removed there";
  const auto heal = [&] {
    std::FILE* log = std::tmpfile();
    Status healed = index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), log);
    EXPECT_EQ(read_log(log), std::vector<std::string>{});
    return healed.ok() ? "" : healed.error();
  };
  EXPECT_EQ(index->doubt(), elsewhere);
  EXPECT_EQ(heal(), "lexical index " + path_ + ": " + elsewhere);
  // Every page past the schema's made noise: the next read meets damage.
  {
    std::fstream f(aside + "/lexical.sqlite", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(8192);
    const std::string noise(fsys::file_size(aside + "/lexical.sqlite") - 8192, '\x5a');
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  EXPECT_FALSE(index->postings("words", [](const IndexedDocument&, uint32_t) {}).ok());
  EXPECT_TRUE(index->doubt().starts_with("damaged (")) << index->doubt();
  EXPECT_FALSE(fsys::exists(aside + "/lexical.sqlite"));
  EXPECT_EQ(heal(), "lexical index " + path_ + ": " + elsewhere);
  EXPECT_EQ(files_in(theirs), their_files);
  ASSERT_EQ(::unlink(ours.c_str()), 0);
  ASSERT_EQ(::rename(aside.c_str(), ours.c_str()), 0);
  std::FILE* log = std::tmpfile();
  EXPECT_TRUE(index->heal(testing::OperationBoundaryForTests::between(), uris_, {}, reader(), log).ok());
  const std::vector<std::string> lines = read_log(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("; rebuilt from 4 documents")) << lines[0];
  EXPECT_EQ(holding(*index, "words"), (std::vector<std::string>{"a", "b", "c", "d"}));
  // Closed while led elsewhere, it leaves the other's log in place.
  ASSERT_EQ(::rename(ours.c_str(), aside.c_str()), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), ours.c_str()), 0);
  index.reset();
  EXPECT_EQ(files_in(theirs), their_files);
  EXPECT_EQ(holding(*other, "theirs"), std::vector<std::string>{"a"});
}

// SQLite's unix file layer registered again under another name as the
// default, as a preloaded library may: the index is still opened through
// "unix"; with only the renamed one left, the file is told by its path.
// Either way the index is kept and answers, and a change of its file by
// another program is still noticed.
TEST_F(StandaloneIndexTest, AFileLayerOfAnotherNameKeepsTheIndex) {
  uris_.push_back("e");
  files_["e"] = "epsilon words";
  ASSERT_TRUE(open({}));
  const ino_t inode = inode_of(path_);
  sqlite3_vfs* unix_layer = sqlite3_vfs_find("unix");
  ASSERT_NE(unix_layer, nullptr);
  sqlite3_vfs renamed = *unix_layer;
  renamed.zName = "renamed";
  renamed.pNext = nullptr;
  ASSERT_EQ(sqlite3_vfs_register(&renamed, 1), SQLITE_OK);
  // Puts the layers back as they were, whatever the test met.
  struct Restore {
    sqlite3_vfs* unix_layer;
    sqlite3_vfs* renamed;
    ~Restore() {
      sqlite3_vfs_register(unix_layer, 1);
      sqlite3_vfs_unregister(renamed);
    }
  } restore{unix_layer, &renamed};
  for (const bool unix_registered : {true, false}) {
    SCOPED_TRACE(unix_registered ? "beside unix" : "without unix");
    if (!unix_registered) sqlite3_vfs_unregister(unix_layer);
    std::unique_ptr<LexicalIndex> index = open({});
    ASSERT_TRUE(index);
    EXPECT_EQ(logged_, std::vector<std::string>{});
    EXPECT_EQ(index->doubt(), "");
    // Fails beside unix once a SQLite lays its file object out otherwise
    // than database.cc reads it: identity then falls back to the path.
    EXPECT_EQ(index->identity_from_descriptor(), unix_registered);
    EXPECT_EQ(holding(*index, "words"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    const char* word = unix_registered ? "again" : "more";
    ASSERT_TRUE(index->put("e", std::string("epsilon words ") + word).ok());
    EXPECT_EQ(holding(*index, word), std::vector<std::string>{"e"});
    EXPECT_EQ(index->doubt(), "");
    EXPECT_EQ(inode_of(path_), inode);
    const timespec times[2] = {{978307200, 0}, {978307200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    EXPECT_EQ(index->doubt(), "changed by another program");
  }
}

}  // namespace
}  // namespace halvex
