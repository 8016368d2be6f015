// Relevance on a real repository: the judged queries of
// bench/relevance/queries.tsv through MCP `find` (limit 10), beside SQLite
// FTS5's bm25() over the same stored files (the query's words ORed), as
// MRR@10; then a second, independent registration of the tree into a fresh
// data directory, to count the top-10 lists that come back the same.
// Run through bench/relevance.sh.
//
//   bench_relevance_driver --halvex PATH --repo DIR --queries FILE --tmp DIR
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "contract/json.h"
#include "mcp_peer.h"

namespace {

namespace fsys = std::filesystem;
using bench_mcp::die;
using bench_mcp::is_tool_error;
using bench_mcp::Peer;
using bench_mcp::tool_answer;
using bench_mcp::tool_call;
using halvex::contract::Value;

// The prefix of the source ids returned by find; repo_path strips it together with the directory
// segment that follows.
constexpr std::string_view kResources = "pellor://resources/";

struct Query {
  // The first column of a query line, sent to find as it is and to FTS5 once split into words.
  std::string text;
  std::set<std::string> answers;  // paths under the repository root
};

// Reads the whole file in 64 KB chunks; a file that cannot be opened ends the run.
std::string read_file(const fsys::path& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) die("cannot read " + path.string());
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  std::fclose(f);
  return out;
}

// Keeps empty fields: "a,,b" gives {"a", "", "b"}, a trailing separator adds a final empty string,
// and empty input gives one empty string.
std::vector<std::string> split(const std::string& s, char by) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find(by, from)) != std::string::npos; from = at + 1) out.push_back(s.substr(from, at - from));
  out.push_back(s.substr(from));
  return out;
}

// Lines look like "retry backoff\tsrc/a.cc,src/b.cc". Blank lines and lines starting with '#' are
// skipped, which also covers the empty piece after a final newline; any other line must have
// exactly two tab-separated columns.
std::vector<Query> read_queries(const fsys::path& path) {
  std::vector<Query> out;
  for (const std::string& line : split(read_file(path), '\n')) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> cols = split(line, '\t');
    if (cols.size() != 2) die("queries: a line needs a query and its files: " + line);
    Query q{cols[0], {}};
    for (const std::string& a : split(cols[1], ',')) q.answers.insert(a);
    out.push_back(std::move(q));
  }
  return out;
}

// 1/rank of the first answering path in the top 10, else 0.
double reciprocal_rank(const std::vector<std::string>& top, const Query& q) {
  // Only the first ten entries count: an answer at index 2 gives 1/3, and one at index 10 or later
  // gives 0.
  for (size_t r = 0; r < top.size() && r < 10; ++r) {
    if (q.answers.count(top[r]) > 0) return 1.0 / static_cast<double>(r + 1);
  }
  return 0.0;
}

// The repository path of a mirror URI: pellor://resources/{dir}/{path}.
std::string repo_path(const std::string& uri) {
  if (!uri.starts_with(kResources)) return uri;
  const size_t slash = uri.find('/', kResources.size());
  return slash == std::string::npos ? uri : uri.substr(slash + 1);
}

// A registration of the repository in `data`: the top 10 of `find` per query.
std::vector<std::vector<std::string>> halvex_tops(const std::string& halvex, const fsys::path& data,
                                                  const fsys::path& repo, const std::vector<Query>& queries) {
  // One server per registration, so each data directory is registered and queried by its own
  // process.
  Peer server({halvex, "mcp", "--data-dir", data.string(), "--app-id", "bench", "--principal-id", "bench"});
  const std::string added =
      server.call(tool_call(1, "add_resource", "{\"path\":" + halvex::contract::to_json_compact(Value(repo.string())) + "}"));
  if (is_tool_error(added)) die("add_resource answers " + added.substr(0, 400));
  std::vector<std::vector<std::string>> tops;
  // add_resource takes request id 1, so the find calls use 2, 3 and so on.
  int id = 1;
  for (const Query& q : queries) {
    const std::string args = "{\"query\":" + halvex::contract::to_json_compact(Value(q.text)) + ",\"limit\":10}";
    const std::string reply = server.call(tool_call(++id, "find", args));
    const Value answer = tool_answer(reply);
    // A reply that is not an object with "hits" ends the run and shows the first 400 characters.
    if (!answer.is_object() || answer.find("hits") == nullptr) die("find answers " + reply.substr(0, 400));
    std::vector<std::string>& top = tops.emplace_back();
    for (const Value& hit : answer.find("hits")->as_array()) {
      // Keeps find's order, so an entry's index is its rank for reciprocal_rank.
      top.push_back(repo_path(hit.find("source")->find("source_id")->as_string()));
    }
  }
  return tops;
}

// The mirror's documents as stored under `data`, by repository path; the
// generated overview and abstract files are ours alone and stay out.
std::vector<std::pair<std::string, fsys::path>> stored_files(const fsys::path& data) {
  std::vector<std::pair<std::string, fsys::path>> out;
  for (const auto& e : fsys::recursive_directory_iterator(data)) {
    if (!e.is_regular_file()) continue;
    const std::string p = e.path().string();
    // Only files under a "/pellor/resources/" segment belong to the mirror; the path is split on
    // '/'.
    const size_t at = p.find("/pellor/resources/");
    if (at == std::string::npos) continue;
    const std::string name = e.path().filename().string();
    if (name == ".overview.md" || name == ".abstract.md") continue;
    // Drops the directory segment after resources, giving the same repository path repo_path gives
    // for find's hits; a file directly in resources has no slash and is skipped.
    const std::string rel = p.substr(at + std::string_view("/pellor/resources/").size());
    const size_t slash = rel.find('/');
    if (slash != std::string::npos) out.emplace_back(rel.substr(slash + 1), e.path());
  }
  return out;
}

// The query's words, each quoted, joined by OR.
std::string fts_query(const std::string& text) {
  // For example "Store::open retry" becomes "store" OR "open" OR "retry", each word in double
  // quotes; quoting keeps a word such as "or" from being read as an FTS5 operator. Empty or
  // punctuation-only text gives an empty string.
  std::string out, word;
  const auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += " OR ";
    out += "\"" + word + "\"";
    word.clear();
  };
  for (const char c : halvex::base::to_lowercase(text)) {
    // Bytes at 0x80 and above count as word characters, so UTF-8 letters stay inside their word.
    if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

void check(int rc, sqlite3* db, const char* what) {
  // SQLITE_DONE and SQLITE_ROW are accepted as well, so step results can pass through the same
  // check.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(db));
}

// FTS5 over the stored files: the top 10 by bm25() per query.
std::vector<std::vector<std::string>> fts_tops(const fsys::path& data, const std::vector<Query>& queries,
                                               size_t* files) {
  sqlite3* db = nullptr;
  // An in-memory database: the table is rebuilt for every run and nothing is written to disk.
  check(sqlite3_open(":memory:", &db), db, "open");
  // path is stored but UNINDEXED, so only the body is matched and ranked.
  check(sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(path UNINDEXED, body)", nullptr, nullptr, nullptr), db,
        "create");
  sqlite3_stmt* put = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO docs(path, body) VALUES (?, ?)", -1, &put, nullptr), db, "prepare");
  const auto stored = stored_files(data);
  *files = stored.size();
  for (const auto& [path, file] : stored) {
    const std::string body = read_file(file);
    // SQLITE_TRANSIENT makes SQLite copy the text before the call returns, which is needed because
    // body is destroyed at the end of each iteration.
    sqlite3_bind_text(put, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(put), db, "insert");
    // Resets the statement so it can run again with the next file's bindings.
    sqlite3_reset(put);
  }
  sqlite3_finalize(put);
  sqlite3_stmt* find = nullptr;
  // FTS5's bm25() gives better matches lower values, so ascending order puts the best first.
  check(sqlite3_prepare_v2(db, "SELECT path FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10", -1, &find,
                           nullptr),
        db, "prepare");
  std::vector<std::vector<std::string>> tops;
  for (const Query& q : queries) {
    const std::string match = fts_query(q.text);
    sqlite3_bind_text(find, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    std::vector<std::string>& top = tops.emplace_back();
    while (sqlite3_step(find) == SQLITE_ROW) top.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(find, 0)));
    // Resets for the next query; the next bind replaces this query's text.
    sqlite3_reset(find);
  }
  sqlite3_finalize(find);
  sqlite3_close(db);
  return tops;
}

double mean_rr(const std::vector<std::vector<std::string>>& tops, const std::vector<Query>& queries) {
  double sum = 0.0;
  // tops must hold one list per query, in the same order.
  for (size_t i = 0; i < queries.size(); ++i) sum += reciprocal_rank(tops[i], queries[i]);
  // Every query counts, including those with no answer in the top 10; an empty query set gives 0.
  return queries.empty() ? 0.0 : sum / static_cast<double>(queries.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string halvex;
  fsys::path repo, queries_file, tmp;
  // Arguments come in flag-value pairs; a final unpaired argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--halvex") halvex = argv[i + 1];
    else if (a == "--repo") repo = argv[i + 1];
    else if (a == "--queries") queries_file = argv[i + 1];
    else if (a == "--tmp") tmp = argv[i + 1];
    else die("unknown argument " + a);
  }
  if (halvex.empty() || repo.empty() || queries_file.empty() || tmp.empty()) {
    die("usage: bench_relevance_driver --halvex PATH --repo DIR --queries FILE --tmp DIR");
  }
  const std::vector<Query> queries = read_queries(queries_file);
  // Must come before fts_tops, since the files the FTS5 table reads exist only once this
  // registration has stored them, so both rankers see the same documents.
  const auto ours = halvex_tops(halvex, tmp / "first", repo, queries);
  size_t files = 0;
  const auto peer = fts_tops(tmp / "first", queries, &files);
  // A separate, fresh directory, so nothing from the first registration is reused.
  const auto again = halvex_tops(halvex, tmp / "second", repo, queries);
  size_t same = 0;
  // Compares whole lists, order included; each exact match adds one.
  for (size_t i = 0; i < queries.size(); ++i) same += ours[i] == again[i];

  std::printf("relevance: %zu judged queries over %s (%zu stored files in the peer's table)\n", queries.size(),
              repo.c_str(), files);
  std::printf("  %-70s %6s %6s\n", "query", "find", "fts5");
  for (size_t i = 0; i < queries.size(); ++i) {
    // %-70.70s pads or cuts each query to 70 characters so the columns line up.
    std::printf("  %-70.70s %6.2f %6.2f\n", queries[i].text.c_str(), reciprocal_rank(ours[i], queries[i]),
                reciprocal_rank(peer[i], queries[i]));
  }
  const double mrr_ours = mean_rr(ours, queries), mrr_peer = mean_rr(peer, queries);
  std::printf("  MRR@10: find %.3f, fts5 bm25 %.3f; same top 10 after a second registration: %zu of %zu\n", mrr_ours,
              mrr_peer, same, queries.size());
  // Higher is better here: the ratio is ours/peer MRR.
  std::printf("SUMMARY|relevance MRR@10, find vs fts5 bm25 (higher is better)|%.3f|%.3f|%.3f\n", mrr_ours, mrr_peer,
              mrr_peer > 0 ? mrr_ours / mrr_peer : 0.0);
  // Same layout: matching lists, total queries and their share, which is 0 when there are no
  // queries.
  std::printf("SUMMARY|relevance same top 10 after a second registration|%zu|%zu|%.3f\n", same, queries.size(),
              queries.empty() ? 0.0 : static_cast<double>(same) / static_cast<double>(queries.size()));
  return 0;
}
