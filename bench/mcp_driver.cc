// Round trips to `halvex mcp` over a pipe, one request at a time as an agent
// host sends them, beside a line-echo process (the floor: two pipe transfers
// and two wake-ups); then the sizes of the answers an agent host receives on
// a folder with long documents and thousands of files it does not index.
// Run through bench/mcp.sh.
//
//   bench_mcp_driver --halvex PATH [--docs N] [--rounds N] [--long-docs N] [--skipped N]
//   bench_mcp_driver --echo          (the line-echo process itself)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "contract/json.h"
#include "mcp_peer.h"
#include "search/scoring.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_mcp::die;
using bench_mcp::is_tool_error;
using bench_mcp::Peer;
using bench_mcp::tool_answer;
using bench_mcp::tool_call;
using bench_mcp::write_all;
using halvex::contract::Value;

// Reads lines the way the server does (64 KiB reads, split at line feeds)
// and writes each back at once.
int echo_loop() {
  std::string buffer;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      if (!write_all(1, buffer.substr(0, nl + 1))) return 1;
      buffer.erase(0, nl + 1);
    }
  }
}

// Nearest-rank percentile of sorted samples.
double percentile(const std::vector<double>& sorted, double q) {
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::max<size_t>(rank, 1) - 1];
}

struct Series {
  std::string name;
  std::string request;
  Peer* peer;
  std::vector<double> us;
  size_t reply_bytes = 0;
};

double time_call(Peer& peer, const std::string& request, std::string* reply) {
  auto t0 = Clock::now();
  *reply = peer.call(request);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void print_row(const std::string& name, std::vector<double> us, size_t bytes) {
  std::sort(us.begin(), us.end());
  std::string b = bytes == 0 ? "-" : std::to_string(bytes);
  std::printf("  %-22s %9.1f %9.1f %11s\n", name.c_str(), percentile(us, 0.50), percentile(us, 0.99), b.c_str());
}

void write_file(const fsys::path& path, const std::string& content) {
  fsys::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size() || std::fclose(f) != 0) {
    die("write " + path.string() + " failed");
  }
}

std::string read_file(const fsys::path& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return out;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  std::fclose(f);
  return out;
}

std::string quoted(const std::string& s) { return halvex::contract::to_json_compact(Value(s)); }

// The words of the generated documents: a small vocabulary, so a three-word
// query matches many of them.
const char* const kWords[] = {
    "index",  "buffer", "parser", "token",  "cache",  "thread", "socket", "record", "stream", "schema",
    "commit", "branch", "merge",  "deploy", "config", "query",  "vector", "filter", "router", "handler",
    "lock",   "queue",  "batch",  "retry",  "timeout", "budget", "memory", "skill", "policy", "review"};

// `n` words drawn from kWords, twelve to a line.
void append_words(std::string& out, std::mt19937& rng, int n) {
  for (int w = 0; w < n; ++w) {
    out += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    out += (w % 12 == 11) ? "\n" : " ";
  }
}

// Round trips of ping, tools/list, health and find on a partition of `docs`
// short documents, beside the line-echo floor.
void measure_latency(const std::string& halvex, const std::string& self, const fsys::path& tmp, int docs, int rounds) {
  Peer echo({self, "--echo"});
  Peer server({halvex, "mcp", "--data-dir", (tmp / "data").string(), "--app-id", "bench", "--principal-id", "bench",
               "--test-provider", "deterministic"});
  int id = 0;
  std::string reply;

  // The partition: one directory of documents of 60 to 200 words, added as
  // one resource.
  std::mt19937 rng(20260101);
  const fsys::path corpus = tmp / "corpus";
  for (int d = 0; d < docs; ++d) {
    std::string content = "# Note " + std::to_string(d) + "\n";
    append_words(content, rng, 60 + static_cast<int>(rng() % 141));
    char rel[64];
    std::snprintf(rel, sizeof rel, "d%02d/doc-%04d.md", d % 20, d);
    write_file(corpus / rel, content);
  }
  const double add_ms =
      time_call(server, tool_call(++id, "add_resource", "{\"path\":\"" + corpus.string() + "\"}"), &reply) / 1000;
  if (is_tool_error(reply) || reply.find("\\\"processed\\\":" + std::to_string(docs) + ",") == std::string::npos) {
    die("add_resource did not index every document: " + reply.substr(0, 400));
  }

  std::vector<Series> series = {
      {"line echo (floor)", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", &echo, {}, 0},
      {"ping", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", &server, {}, 0},
      {"tools/list", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n", &server, {}, 0},
      {"health", tool_call(3, "health", "{}"), &server, {}, 0},
      {"find", tool_call(4, "find", "{\"query\":\"retry timeout handler\",\"limit\":10}"), &server, {}, 0},
  };
  // Each series answers as it should before it is timed.
  std::string skipped;
  for (auto it = series.begin(); it != series.end();) {
    it->peer->call(it->request);
    reply = it->peer->call(it->request);
    it->reply_bytes = reply.size() + 1;
    if (is_tool_error(reply) || reply.find("\"error\":") != std::string::npos) {
      skipped = "  " + it->name + ": not measured, it answers " + reply.substr(0, 200) + "\n";
      it = series.erase(it);
      continue;
    }
    ++it;
  }
  // Warm-up, then the rounds, interleaved so that every series sees the
  // same machine.
  for (int r = 0; r < 20; ++r) {
    for (auto& s : series) s.peer->call(s.request);
  }
  for (int r = 0; r < rounds; ++r) {
    for (auto& s : series) s.us.push_back(time_call(*s.peer, s.request, &reply));
  }

  std::printf("mcp: sequential round trips over a pipe, %d rounds each (interleaved, after 20 warm-up rounds);\n",
              rounds);
  std::printf("  partition of %d documents added as one directory resource by add_resource (%.0f ms)\n", docs, add_ms);
  std::printf("  %-22s %9s %9s %11s\n", "request", "p50 us", "p99 us", "reply bytes");
  for (const auto& s : series) print_row(s.name, s.us, s.reply_bytes);
  std::fputs(skipped.c_str(), stdout);
}

// What the excerpt of a document should hold: the query's first anchor the
// lowered document contains, else its first term that it contains; empty
// when it holds none.
std::string expected_match(const std::string& lowered_doc, const halvex::scoring::QueryAnalysis& analysis) {
  for (const auto& anchor : analysis.anchors) {
    if (lowered_doc.find(anchor) != std::string::npos) return anchor;
  }
  for (const auto& term : analysis.terms) {
    if (lowered_doc.find(term) != std::string::npos) return term;
  }
  return {};
}

// One find on the sizes corpus: the reply's size, its hits, the longest hit
// content, and how many hits from a document holding a match show it.
void print_find(Peer& server, int id, const fsys::path& corpus, const std::string& query, const std::string& extra) {
  const std::string reply = server.call(tool_call(id, "find", "{\"query\":" + quoted(query) + ",\"limit\":10" + extra + "}"));
  const Value answer = tool_answer(reply);
  if (!answer.is_object() || answer.find("hits") == nullptr) die("find answers " + reply.substr(0, 400));
  const auto analysis = halvex::scoring::analyze_query(query);
  size_t longest = 0, holding = 0, showing = 0;
  for (const Value& hit : answer.find("hits")->as_array()) {
    const std::string& content = hit.find("content")->as_string();
    longest = std::max(longest, halvex::base::char_count(content));
    // pellor://resources/{resource directory}/{path in the folder}
    const std::string& uri = hit.find("source")->find("source_id")->as_string();
    const size_t dir_end = uri.find('/', std::string_view("pellor://resources/").size());
    const std::string doc = halvex::base::to_lowercase(read_file(corpus / uri.substr(dir_end + 1)));
    const std::string match = expected_match(doc, analysis);
    if (match.empty()) continue;
    ++holding;
    if (halvex::base::to_lowercase(content).find(match) != std::string::npos) ++showing;
  }
  const std::string label = "find " + query + (extra.empty() ? "" : " (read_content)");
  std::printf("  %-44s %11zu %5zu %9zu %5zu of %zu\n", label.c_str(), reply.size() + 1,
              answer.find("hits")->as_array().size(), longest, showing, holding);
}

// The answers an agent host receives on a folder of `short_docs` notes,
// `long_docs` documents of about 600 KB, `skipped` files of an extension the
// walk does not index and three files that fail.
void measure_sizes(const std::string& halvex, const fsys::path& tmp, int short_docs, int long_docs, int skipped) {
  const fsys::path corpus = tmp / "sizes";
  std::mt19937 rng(20260202);
  for (int d = 0; d < short_docs; ++d) {
    std::string content = "# Note " + std::to_string(d) + "\n";
    append_words(content, rng, 60 + static_cast<int>(rng() % 141));
    write_file(corpus / ("notes/note-" + std::to_string(d) + ".md"), content);
  }
  for (int d = 0; d < long_docs; ++d) {
    std::string content = "# Changelog " + std::to_string(d) + "\n";
    // The anchor sits deeper in each document, up to half a megabyte in.
    const size_t anchor_at = 20000 + static_cast<size_t>(d) * 480000 / static_cast<size_t>(std::max(long_docs, 1));
    while (content.size() < anchor_at) append_words(content, rng, 12);
    content += "The quota_guard setting caps each batch.\n";
    while (content.size() < 600000) append_words(content, rng, 12);
    write_file(corpus / ("changelog/release-" + std::to_string(d) + ".md"), content);
  }
  for (int f = 0; f < skipped; ++f) {
    write_file(corpus / ("assets/" + std::to_string(f % 50) + "/blob-" + std::to_string(f) + ".bin"), "x");
  }
  write_file(corpus / "broken.docx", "not a zip archive");
  write_file(corpus / "broken.xlsx", "not a zip archive either");
  write_file(corpus / "latin1.txt", "caf\xe9");

  Peer server({halvex, "mcp", "--data-dir", (tmp / "sizes-data").string(), "--app-id", "bench", "--principal-id",
               "bench", "--test-provider", "deterministic"});
  const std::string added = server.call(tool_call(1, "add_resource", "{\"path\":" + quoted(corpus.string()) + "}"));
  if (is_tool_error(added)) die("add_resource answers " + added.substr(0, 400));
  int named = 0;
  for (const char* failing : {"broken.docx", "broken.xlsx", "latin1.txt"}) named += added.find(failing) != std::string::npos;

  std::printf("mcp: answer sizes on a folder of %d notes, %d documents of about 600 KB, %d files of an unindexed\n"
              "  extension and 3 files that fail; reply bytes = the whole JSON-RPC line an agent host receives\n",
              short_docs, long_docs, skipped);
  std::printf("  %-44s %11s %5s %9s %10s\n", "request", "reply bytes", "hits", "max chars", "show match");
  std::printf("  %-44s %11zu   (names %d of the 3 failing files)\n", "add_resource", added.size() + 1, named);
  print_find(server, 2, corpus, "retry timeout handler", "");
  print_find(server, 3, corpus, "where is `quota_guard` set", "");
  print_find(server, 4, corpus, "where is `quota_guard` set", ",\"read_content\":true");
}

}  // namespace

int main(int argc, char** argv) {
  std::string halvex;
  int docs = 1000, rounds = 1000, long_docs = 10, skipped = 5000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--echo") return echo_loop();
    if (i + 1 >= argc) die("missing value after " + a);
    if (a == "--halvex") halvex = argv[++i];
    else if (a == "--docs") docs = std::atoi(argv[++i]);
    else if (a == "--rounds") rounds = std::atoi(argv[++i]);
    else if (a == "--long-docs") long_docs = std::atoi(argv[++i]);
    else if (a == "--skipped") skipped = std::atoi(argv[++i]);
    else die("unknown option " + a);
  }
  if (halvex.empty()) {
    std::printf("mcp_driver: runs through bench/mcp.sh BUILD_DIR\n");
    return 0;
  }
  if (docs < 1 || rounds < 1 || long_docs < 0 || skipped < 0) {
    die("--docs and --rounds must be positive, --long-docs and --skipped not negative");
  }

  char tmpl[] = "/tmp/halvex-mcp-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const fsys::path tmp = tmpl;
  const std::string self = fsys::read_symlink("/proc/self/exe").string();
  measure_latency(halvex, self, tmp, docs, rounds);
  measure_sizes(halvex, tmp, 200, long_docs, skipped);
  std::error_code ec;
  fsys::remove_all(tmp, ec);
  return 0;
}
