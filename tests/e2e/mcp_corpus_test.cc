// `halvex mcp` on folders: how large a search or add_resource answer grows
// with the corpus and its documents, and what adding the same folder again
// does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/hash.h"
#include "base/text.h"
#include "contract/json.h"
#include "e2e/serve_calls.h"
#include "support/loopback_socket.h"
#include "support/scratch_dir.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;
using contract::Value;

// One `halvex mcp` process, called one tool at a time.
class McpSession {
 public:
  explicit McpSession(const std::string& data_dir, const std::string& principal = "p")
      : child_({"mcp", "--app-id", "a", "--principal-id", principal, "--data-dir", data_dir, "--test-provider",
                "deterministic"}) {}

  struct Reply {
    bool error = false;
    std::string text;
  };
  // The tool's text and whether it is an error.
  Reply reply(const std::string& tool, const std::string& arguments) {
    child_.write_stdin("{\"id\":" + std::to_string(++id_) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" +
                       tool + "\",\"arguments\":" + arguments + "}}\n");
    const std::string line = child_.read_line(120000);
    last_reply_bytes_ = line.size() + 1;
    auto parsed = contract::from_json_text<Value>(line);
    if (!parsed.ok() || parsed->find("result") == nullptr) {
      ADD_FAILURE() << tool << ": no reply";
      return {true, {}};
    }
    const Value& result = *parsed->find("result");
    return {result.find("isError") != nullptr, result.find("content")->as_array()[0].find("text")->as_string()};
  }
  // The tool's text, or a failure of the test when the call failed.
  std::string call(const std::string& tool, const std::string& arguments) {
    Reply r = reply(tool, arguments);
    EXPECT_FALSE(r.error) << tool << ": " << r.text;
    return r.text;
  }
  Value call_value(const std::string& tool, const std::string& arguments) {
    auto v = contract::from_json_text<Value>(call(tool, arguments));
    return v.ok() ? std::move(v).value() : Value();
  }
  Output finish() {
    child_.close_stdin();
    return child_.wait();
  }
  // The whole JSON-RPC line of the last reply, its line feed included: what
  // an agent host receives.
  size_t last_reply_bytes() const { return last_reply_bytes_; }

 private:
  Child child_;
  int id_ = 0;
  size_t last_reply_bytes_ = 0;
};

// Three documents about zebras and `fillers` that share no word with them.
void write_corpus(const testing::ScratchDir& dir, const std::string& root, int fillers) {
  for (int i = 0; i < 3; ++i) {
    dir.write(root + "/zebra-" + std::to_string(i) + ".md", "zebra crossing number " + std::to_string(i));
  }
  for (int i = 0; i < fillers; ++i) {
    dir.write(root + "/f" + std::to_string(i % 20) + "/n-" + std::to_string(i) + ".md",
              "filler note " + std::to_string(i) + " about nothing in particular");
  }
}

// The hits' paths below their resource's root, sorted (equal scores may
// come in either order).
std::vector<std::string> hit_names(const Value& response) {
  std::vector<std::string> names;
  for (const Value& hit : response.find("hits")->as_array()) {
    const std::string& uri = hit.find("source")->find("source_id")->as_string();
    const size_t root_end = uri.find('/', std::string_view("pellor://resources/").size());
    names.push_back(root_end == std::string::npos ? uri : uri.substr(root_end + 1));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// POST over loopback with the partition's token; the answer's body.
std::string http_post(uint16_t port, const std::string& token, const std::string& path, const std::string& body) {
  int fd = testing::connect_to(port);
  if (fd < 0) return {};
  testing::send_text(fd, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
  std::string reply = testing::receive(fd);
  ::close(fd);
  size_t head_end = reply.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : reply.substr(head_end + 4);
}

// `halvex serve` on the partition an MCP session made, searched over HTTP.
class ServedPartition {
 public:
  explicit ServedPartition(const std::string& data_dir)
      : server_({"serve", "--app-id", "a", "--principal-id", "p", "--data-dir", data_dir, "--test-provider",
                 "deterministic"}) {
    auto ready = contract::from_json_text<Value>(server_.read_line());
    if (!ready.ok() || ready->find("address") == nullptr) return;
    const std::string address = ready->find("address")->as_string();
    port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    std::ifstream token_file(data_dir + "/local-auth-token");
    token_.assign(std::istreambuf_iterator<char>(token_file), {});
  }
  bool started() const { return port_ != 0; }
  // The body of the answer to a POST of the meta (request id `id`) and
  // `fields`, the members after it.
  std::string post(const std::string& path, const std::string& id, const std::string& fields) {
    return http_post(port_, token_, path,
                     R"({"meta":{"request_id":)" + quoted(id) + R"(,"partition":{"app_id":"a","principal_id":"p"}},)" +
                         fields + "}");
  }
  // The answer to a search of `query` (request id "h1"), parsed; null when
  // it is not JSON.
  Value search(const std::string& query, int limit) {
    const std::string body =
        post("/api/v1/search", "h1", R"("query":)" + quoted(query) + R"(,"limit":)" + std::to_string(limit));
    auto parsed = contract::from_json_text<Value>(body);
    if (!parsed.ok()) ADD_FAILURE() << "search answers " << body.substr(0, 500);
    return parsed.ok() ? std::move(parsed).value() : Value();
  }
  // Stops the server; its exit status.
  int stop() {
    server_.signal(SIGINT);
    return server_.wait().status;
  }

 private:
  Child server_;
  uint16_t port_ = 0;
  std::string token_;
};

TEST(McpCorpusTest, FindAnswerGrowsWithTheHitsNotTheCorpus) {
  testing::ScratchDir dir;
  struct Run {
    std::string answer;
    Value response;
  };
  auto find_in = [&](const std::string& name, int fillers) {
    write_corpus(dir, name, fillers);
    McpSession mcp(dir / (name + "-data"));
    mcp.call("add_resource", "{\"path\":" + quoted(dir / name) + "}");
    Run run;
    run.answer = mcp.call("find", R"({"query":"zebra crossing","limit":3})");
    auto parsed = contract::from_json_text<Value>(run.answer);
    if (parsed.ok()) run.response = std::move(parsed).value();
    EXPECT_EQ(mcp.finish().status, 0);
    return run;
  };
  const Run small = find_in("small", 197);
  const Run large = find_in("large", 1997);
  ASSERT_TRUE(small.response.is_object()) << small.answer;
  ASSERT_TRUE(large.response.is_object()) << large.answer;
  const std::vector<std::string> hits = {"zebra-0.md", "zebra-1.md", "zebra-2.md"};
  ASSERT_EQ(hit_names(small.response), hits) << small.answer;
  EXPECT_EQ(hit_names(large.response), hits);
  const Value& trace = *large.response.find("trace");
  EXPECT_GE(trace.find("candidates")->as_u64(), 2000u);
  EXPECT_EQ(trace.find("selected")->as_array().size(), 3u);
  EXPECT_TRUE(trace.find("rejected")->as_object().empty()) << large.answer.substr(0, 2000);

  // Only the hits' scores may be written with other digits in the larger
  // corpus; nothing else may grow.
  const size_t hits_size = contract::to_json_compact(*small.response.find("hits")).size();
  EXPECT_LE(large.answer.size(), small.answer.size() + hits_size)
      << "200 documents: " << small.answer.size() << " bytes, 2,000: " << large.answer.size();

  // Over HTTP the search still names every rejected candidate: with a limit
  // that cuts none, each candidate is either selected or rejected.
  Child server({"serve", "--app-id", "a", "--principal-id", "p", "--data-dir", dir / "large-data",
                "--test-provider", "deterministic"});
  auto ready = contract::from_json_text<Value>(server.read_line());
  ASSERT_TRUE(ready.ok());
  const std::string address = ready->find("address")->as_string();
  const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  std::ifstream token_file(dir / "large-data/local-auth-token");
  const std::string token((std::istreambuf_iterator<char>(token_file)), {});
  const std::string body =
      http_post(port, token, "/api/v1/search",
                R"({"meta":{"request_id":"h1","partition":{"app_id":"a","principal_id":"p"}},)"
                R"("query":"zebra crossing","limit":100})");
  auto http = contract::from_json_text<Value>(body);
  ASSERT_TRUE(http.ok()) << body.substr(0, 500);
  const Value& http_trace = *http->find("trace");
  const uint64_t candidates = http_trace.find("candidates")->as_u64();
  EXPECT_EQ(candidates, trace.find("candidates")->as_u64());
  EXPECT_LT(http_trace.find("selected")->as_array().size(), 100u);
  EXPECT_EQ(http_trace.find("rejected")->as_object().size() + http_trace.find("selected")->as_array().size(),
            candidates);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait().status, 0);
}

// Documents that all hold the six words of kSixWords, `counts[i]` times
// each in the i-th, at one length, beside fillers holding none: every one
// of them saturates the lexical score (1.0), so only the BM25 sum before
// saturation can tell them apart.
const std::string kSixWords = "alpha bravo charlie delta echo foxtrot";

void write_saturating(const testing::ScratchDir& dir, const std::string& root, const std::vector<int>& counts) {
  for (size_t i = 0; i < counts.size(); ++i) {
    std::string text;
    for (int c = 0; c < counts[i]; ++c) text += kSixWords + "\n";
    for (int pad = counts[i] * 6; pad < 80; ++pad) text += "lorem ";
    dir.write(root + "/s" + std::to_string(i) + ".md", text);
  }
  for (int i = 0; i < 40; ++i) {
    std::string text = "filler note " + std::to_string(i);
    for (int pad = 3; pad < 80; ++pad) text += " nothing";
    dir.write(root + "/filler/n-" + std::to_string(i) + ".md", text);
  }
}

// The hits' paths below their resource's root and their totals, in order.
std::vector<std::string> ranked_names(const Value& response) {
  std::vector<std::string> names;
  for (const Value& hit : response.find("hits")->as_array()) {
    const std::string& uri = hit.find("source")->find("source_id")->as_string();
    const size_t root_end = uri.find('/', std::string_view("pellor://resources/").size());
    names.push_back(uri.substr(root_end + 1) + "=" + contract::to_json_compact(*hit.find("score")->find("total")));
  }
  return names;
}

TEST(McpCorpusTest, SaturatedHitsComeInTheOrderOfTheirBm25Sums) {
  testing::ScratchDir dir;
  // s1 holds the words most often, then s2, then s0.
  write_saturating(dir, "docs", {3, 12, 6});
  const std::vector<std::string> expected = {"s1.md=1.0", "s2.md=1.0", "s0.md=1.0"};
  const std::string find = R"({"query":)" + quoted(kSixWords) + R"(,"limit":3})";
  {
    McpSession mcp(dir / "data");
    mcp.call("add_resource", "{\"path\":" + quoted(dir / "docs") + "}");
    EXPECT_EQ(ranked_names(mcp.call_value("find", find)), expected);
    EXPECT_EQ(mcp.finish().status, 0);
  }
  ServedPartition served(dir / "data");
  ASSERT_TRUE(served.started());
  const Value http = served.search(kSixWords, 3);
  ASSERT_TRUE(http.is_object());
  EXPECT_EQ(ranked_names(http), expected);
  EXPECT_EQ(served.stop(), 0);
}

TEST(McpCorpusTest, TwoRegistrationsOfATreeAnswerTheSameOrder) {
  testing::ScratchDir dir;
  write_saturating(dir, "docs", {3, 9, 5, 12, 4, 7, 10, 6});
  const std::vector<std::string> queries = {kSixWords, "alpha bravo charlie delta lorem", "echo foxtrot lorem"};
  std::vector<std::vector<std::string>> answers[2];
  for (int run = 0; run < 2; ++run) {
    McpSession mcp(dir / ("data-" + std::to_string(run)));
    mcp.call("add_resource", "{\"path\":" + quoted(dir / "docs") + "}");
    for (const std::string& q : queries) {
      answers[run].push_back(ranked_names(mcp.call_value("find", R"({"query":)" + quoted(q) + R"(,"limit":10})")));
    }
    EXPECT_EQ(mcp.finish().status, 0);
  }
  EXPECT_EQ(answers[0][0].size(), 8u);
  EXPECT_EQ(answers[0], answers[1]);
}

// Six copies of one note tie on every score, and their ids digest URIs
// that name the resource as registered this time: each registration of the
// tree must still answer them in one order, that of their paths.
TEST(McpCorpusTest, CopiesOfANoteComeInTheOrderOfTheirPaths) {
  testing::ScratchDir dir;
  const std::string note = "The quokka ledger is rotated every Monday by the night shift.";
  for (const char* path : {"zeta/note.md", "archive/2023/note.md", "a/z.md", "team/b/note.md", "m/copy-10.md",
                           "m/copy-1.md"}) {
    dir.write(std::string("notes/") + path, note);
  }
  const std::string query = "quokka ledger rotated";
  const std::vector<std::string> expected = {"a/z.md",       "archive/2023/note.md", "m/copy-1.md",
                                             "m/copy-10.md", "team/b/note.md",       "zeta/note.md"};
  // The hits' paths, and that they tie on their totals.
  const auto paths = [](const Value& response) {
    std::vector<std::string> out;
    std::set<std::string> totals;
    for (const std::string& ranked : ranked_names(response)) {
      const size_t at = ranked.rfind('=');
      out.push_back(ranked.substr(0, at));
      totals.insert(ranked.substr(at + 1));
    }
    EXPECT_EQ(totals.size(), 1u);
    return out;
  };
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("registration " + std::to_string(run));
    const std::string data = dir / ("data-" + std::to_string(run));
    {
      McpSession mcp(data);
      mcp.call("add_resource", "{\"path\":" + quoted(dir / "notes") + "}");
      EXPECT_EQ(paths(mcp.call_value("find", R"({"query":)" + quoted(query) + R"(,"limit":6})")), expected);
      EXPECT_EQ(mcp.finish().status, 0);
    }
    ServedPartition served(data);
    ASSERT_TRUE(served.started());
    const Value http = served.search(query, 6);
    ASSERT_TRUE(http.is_object());
    EXPECT_EQ(paths(http), expected);
    EXPECT_EQ(served.stop(), 0);
  }
}

TEST(McpCorpusTest, AddingAFolderAgainSyncsItsResource) {
  testing::ScratchDir dir;
  dir.write("notes/zebra.md", "the zebra crossing");
  dir.write("notes/deep/okapi.md", "an okapi in the forest");
  dir.write("notes/deep/quagga.md", "the last quagga");
  McpSession mcp(dir / "data");
  auto add = [&](const std::string& path) { return mcp.call_value("add_resource", "{\"path\":" + quoted(path) + "}"); };
  const Value first = add(dir / "notes");
  ASSERT_TRUE(first.is_object());
  const std::string id = first.find("resource_id")->as_string();
  EXPECT_EQ(first.find("status")->as_string(), "reindexed");

  // The same folder under another spelling of its path: nothing changed.
  const Value second = add(dir / "notes/deep/..");
  EXPECT_EQ(second.find("resource_id")->as_string(), id);
  EXPECT_EQ(second.find("status")->as_string(), "unchanged");

  fsys::remove(dir / "notes/deep/quagga.md");
  const Value third = add(dir / "notes");
  EXPECT_EQ(third.find("resource_id")->as_string(), id);
  EXPECT_EQ(third.find("status")->as_string(), "reindexed");
  EXPECT_EQ(third.find("generation")->as_u64(), 2u);
  EXPECT_GE(third.find("removed")->as_u64(), 1u);

  // One resource, one mirror, one registry record.
  for (const char* listed : {"pellor://resources", "pellor://queue/resources"}) {
    const Value entries = mcp.call_value("list", "{\"uri\":\"" + std::string(listed) + "\"}");
    EXPECT_EQ(entries.find("entries")->as_array().size(), 1u) << listed << ": " << contract::to_json_compact(entries);
  }
  // Each hit's content, for a query.
  auto found = [&](const std::string& query) {
    std::vector<std::string> contents;
    const Value response = mcp.call_value("find", "{\"query\":" + quoted(query) + "}");
    for (const Value& hit : response.find("hits")->as_array()) contents.push_back(hit.find("content")->as_string());
    return contents;
  };
  auto count = [](const std::vector<std::string>& contents, const std::string& text) {
    return std::count(contents.begin(), contents.end(), text);
  };
  EXPECT_EQ(count(found("zebra crossing"), "the zebra crossing"), 1);
  EXPECT_EQ(count(found("okapi forest"), "an okapi in the forest"), 1);
  for (const std::string& content : found("last quagga")) {
    EXPECT_EQ(content.find("the last quagga"), std::string::npos) << content;
  }
  EXPECT_EQ(mcp.finish().status, 0);
}

// Documents of about 40 KB (bench/mcp.sh measures 600 KB ones): filler prose
// with one sentence about the quagga at a different place in each.
std::vector<std::string> long_documents(int count) {
  static const char* kWords[] = {"river", "stone", "window", "ledger", "harbor", "lantern", "meadow", "copper",
                                 "signal", "orchard", "furnace", "quarry", "tundra", "velvet", "anchor", "beacon"};
  uint32_t seed = 7;
  std::vector<std::string> docs;
  for (int d = 0; d < count; ++d) {
    std::string text = "# Field notes " + std::to_string(d) + "\n";
    const size_t sentence_at = 1000 + static_cast<size_t>(d) * 3500;
    bool placed = false;
    while (text.size() < 40000) {
      for (int w = 0; w < 12; ++w) {
        seed = seed * 1103515245u + 12345u;
        text += kWords[(seed >> 16) % (sizeof kWords / sizeof *kWords)];
        text += w == 11 ? ".\n" : " ";
      }
      if (!placed && text.size() >= sentence_at) {
        text += "The quagga_route table feeds the quagga migration.\n";
        placed = true;
      }
    }
    docs.push_back(std::move(text));
  }
  return docs;
}

// The text of a call the tool refuses, the digits of its request id left
// out.
std::string refusal(McpSession& mcp, const std::string& tool, const std::string& args) {
  McpSession::Reply r = mcp.reply(tool, args);
  EXPECT_TRUE(r.error) << tool << " " << args << ": " << r.text;
  const size_t id = r.text.find(R"("request_id":"mcp-)");
  const size_t digits = r.text.find_first_not_of("0123456789", id + 18);
  if (id == std::string::npos || digits == std::string::npos) return r.text;
  return r.text.substr(0, id + 18) + r.text.substr(digits);
}

// A bad argument's envelope as refusal() shows it.
std::string refused(const std::string& message) {
  return R"({"code":"invalid_argument","message":)" + quoted(message) + R"(,"retryable":false,"request_id":"mcp-"})";
}

std::string refused_scope(const std::string& word) { return refused("invalid pellor scope: " + word); }

// The refusal of a change where the runtime keeps its records: the URI sent,
// how it stands to the directory (" is kept by", " lies in ", " holds "),
// the directory and what its records change through.
std::string refused_kept(const std::string& sent, const std::string& stands, const std::string& dir,
                         const std::string& records) {
  const std::string kept = stands == " is kept by" ? sent + stands + " the halvex runtime"
                                                   : sent + stands + dir + ", which the halvex runtime keeps";
  return refused(kept + ": " + records);
}

// An agent host takes a find answer whatever the documents' sizes: each
// document hit is an excerpt around the query's anchor or first term, unless
// the call asks for the whole text; HTTP answers still carry whole documents.
// The partition's own records under pellor://queue (sync records, relation
// sets) can be read and listed through the file tools, never changed: a
// write there once made the next sync index the folder a second time.
TEST(McpCorpusTest, FileToolsLeaveThePartitionsRecordsAlone) {
  testing::ScratchDir dir;
  dir.write("notes/zebra.md", "the zebra crossing, see [okapi](okapi.md)");
  dir.write("notes/okapi.md", "an okapi in the forest");
  McpSession mcp(dir / "data");
  const Value added = mcp.call_value("add_resource", "{\"path\":" + quoted(dir / "notes") + "}");
  ASSERT_TRUE(added.is_object());
  const std::string record =
      "pellor://queue/resources/" + base::sha256_hex(added.find("resource_id")->as_string()) + ".json";
  const std::string read_record = "{\"uris\":" + quoted(record) + "}";
  const std::string before = mcp.call("read", read_record);
  const std::string tree_before = mcp.call("tree", R"({"uri":"pellor://queue"})");

  // The scope that does not exist, for comparison.
  EXPECT_EQ(refusal(mcp, "write", R"({"uri":"pellor://memory/x.md","content":"x"})"), refused_scope("memory"));
  const std::string changes[][3] = {
      {"write", "{\"uri\":" + quoted(record) + R"(,"content":"{}"})", record},
      {"write", R"({"uri":"pellor://queue/resources/new.json","content":"{}","mode":"create"})",
       "pellor://queue/resources/new.json"},
      {"write", R"({"uri":"pellor://queue","content":"x"})", "pellor://queue"},
      {"edit", "{\"uri\":" + quoted(record) + R"(,"old_string":"\"","new_string":"'","replace_all":true})", record},
      {"forget", "{\"uri\":" + quoted(record) + "}", record},
      {"forget", R"({"uri":"pellor://queue/relations","recursive":true})", "pellor://queue/relations"},
      {"forget", R"({"uri":"pellor://queue/resources/.","recursive":true})", "pellor://queue/resources/."},
  };
  for (const auto& [tool, args, sent] : changes) {
    EXPECT_EQ(refusal(mcp, tool, args),
              refused_kept(sent, sent == "pellor://queue" ? " is kept by" : " lies in ", "pellor://queue",
                           "sync records change only through add_resource and the /api/v1/resources routes"))
        << tool << " " << args;
  }

  const std::pair<std::string, std::string> reads[] = {
      {"list", R"({"uri":"pellor://queue/resources"})"},
      {"glob", R"({"uri":"pellor://queue","pattern":"**/*.json"})"},
      {"grep", R"({"uri":"pellor://queue","pattern":"okapi"})"},
  };
  for (const auto& [tool, args] : reads) EXPECT_FALSE(mcp.reply(tool, args).error) << tool << " " << args;
  EXPECT_EQ(mcp.call("read", read_record), before);
  EXPECT_EQ(mcp.call("tree", R"({"uri":"pellor://queue"})"), tree_before);
  // The folder added again is the same resource, unchanged, found once.
  const Value again = mcp.call_value("add_resource", "{\"path\":" + quoted(dir / "notes") + "}");
  EXPECT_EQ(again.find("status")->as_string(), "unchanged") << contract::to_json_compact(again);
  const std::vector<std::string> hits = hit_names(mcp.call_value("find", R"({"query":"zebra crossing"})"));
  EXPECT_EQ(std::count(hits.begin(), hits.end(), "zebra.md"), 1) << ::testing::PrintToString(hits);
  EXPECT_EQ(mcp.finish().status, 0);
}

// Every file of the partition's pellor/ directory but the mirrors, by its
// path below pellor/, with its bytes.
std::map<std::string, std::string> record_files(const std::string& data) {
  std::map<std::string, std::string> files;
  for (const auto& e : fsys::recursive_directory_iterator(data)) {
    const std::string path = e.path().string();
    const size_t below = path.find("/pellor/");
    if (!e.is_regular_file() || below == std::string::npos) continue;
    const std::string rel = path.substr(below + 8);
    if (rel.starts_with("resources/")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[rel].assign(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// The governed records and the retrieval decisions, each kind written over
// HTTP, are the runtime's own as the sync's are: the MCP file tools read and
// list them but never write, edit or remove them, nor a folder holding
// them, however the URI spells it. A memory file written by hand once broke
// every find and remember, and forgetting an archived memory's file let its
// statement be remembered again.
TEST(McpCorpusTest, FileToolsLeaveTheGovernedRecordsAlone) {
  testing::ScratchDir dir;
  const std::string data = dir / "data";
  // As remember states it, so that remember meets it.
  const std::string archived = "The build once ran under make.";
  std::string archived_id;
  {
    ServedPartition served(data);
    ASSERT_TRUE(served.started());
    // `key` of the record in an answer [record, receipt].
    auto record_field = [](const std::string& answer, const char* key) {
      auto v = contract::from_json_text<Value>(answer);
      const Value* field = v.ok() && v->is_array() && !v->as_array().empty() ? v->as_array()[0].find(key) : nullptr;
      EXPECT_TRUE(field != nullptr && field->is_string()) << answer;
      return field != nullptr && field->is_string() ? field->as_string() : std::string();
    };
    auto memory = [&](const std::string& content, const std::string& subject) {
      const std::string id = record_field(
          served.post("/api/v1/memories/propose", "propose-" + subject,
                      R"("kind":"semantic_fact","scope":"principal","activation":"explicit","content":)" +
                          quoted(content) + R"(,"subject":)" + quoted(subject)),
          "memory_id");
      record_field(served.post("/api/v1/memories/" + id + "/apply", "apply-" + subject,
                               R"("expected_revision":1,"user_confirmed":true)"),
                   "memory_id");
      return id;
    };
    archived_id = memory(archived, "mcp-explicit-memory:" + base::sha256_hex(archived).substr(0, 16));
    EXPECT_NE(served.post("/api/v1/memories/" + archived_id + "/archive", "archive", R"("expected_revision":2)")
                  .find(R"("entity_id":")" + archived_id),
              std::string::npos);
    memory("The build runs under ninja.", "build tool");
    record_field(served.post("/api/v1/episodes/commit", "commit",
                             R"("idempotency_key":"run-1","episode":{"episode_id":"","session_id":"s1",)"
                             R"("intent":"Fix the failing make test run","host_attested":true,)"
                             R"("outcome":{"succeeded":true}})"),
                 "episode_id");
    EXPECT_NE(served
                  .post("/api/v1/uses/record", "use",
                        R"("receipt":{"receipt_id":"use-1","request_id":"use","bundle_request_id":"assemble",)"
                        R"("host_attested":true,"used_items":[{"item_id":"i1","revision_or_digest":"d1",)"
                        R"("selected_at_unix_ms":1}],"observed_at_unix_ms":1,"session_id":"s1"})")
                  .find(R"("entity_id":"use-1")"),
              std::string::npos);
    EXPECT_NE(served
                  .post("/api/v1/outcomes/record", "outcome",
                        R"("receipt":{"receipt_id":"outcome-1","request_id":"outcome","bundle_id":"b1",)"
                        R"("host_attested":true,"succeeded":true})")
                  .find(R"("entity_id":"outcome-1")"),
              std::string::npos);
    const std::string candidate = record_field(
        served.post("/api/v1/skills/candidates/propose", "skill",
                    R"("title":"Run one test","body":"Build its target, then run it.","explicit_user_request":true)"),
        "candidate_id");
    record_field(served.post("/api/v1/skills/candidates/evaluate", "evaluate",
                             R"("report":{"candidate_id":)" + quoted(candidate) +
                                 R"(,"cases":[{"case_id":"c1","kind":"manual","input":"one test"}],)"
                                 R"("passed":1,"failed":0,"host_attested":true})"),
                 "candidate_id");
    EXPECT_EQ(served.post("/api/v1/skills/project", "project",
                          R"("projection":{"skill_id":"sk-1","version":"1","digest":"sha256:ab"})"),
              "");
    EXPECT_NE(served
                  .post("/api/v1/assemble", "assemble",
                        R"("intent":"which build tool","phase":"plan","risk":"low","budget":{"max_tokens":2000})")
                  .find(R"("items":)"),
              std::string::npos);
    EXPECT_EQ(served.stop(), 0);
  }
  const std::map<std::string, std::string> before = record_files(data);
  std::map<std::string, std::string> first_file;  // directory -> the name of its first file
  for (const auto& entry : before) {
    const size_t slash = entry.first.rfind('/');
    first_file.emplace(entry.first.substr(0, slash), entry.first.substr(slash + 1));
  }
  std::vector<std::string> dirs;
  for (const auto& entry : first_file) dirs.push_back(entry.first);
  EXPECT_EQ(dirs, (std::vector<std::string>{"agent/skills/candidates", "agent/skills/evaluations",
                                             "agent/skills/projections", "session/episodes", "session/idempotency",
                                             "session/outcomes", "session/recall-ledgers",
                                             "session/retrieval-decisions", "session/uses", "user/memories/records"}));

  // What each directory's records change through, as the refusal says.
  const std::map<std::string, std::string> changed_by = {
      {"agent/skills/candidates", "skill candidates change only through the /api/v1/skills/candidates routes"},
      {"agent/skills/evaluations", "skill evaluations change only through the /api/v1/skills/candidates routes"},
      {"agent/skills/projections", "skill projections change only through the /api/v1/skills/project route"},
      {"session/episodes", "task episodes change only through the /api/v1/episodes/commit route"},
      {"session/idempotency", "task episodes change only through the /api/v1/episodes/commit route"},
      {"session/outcomes", "outcome receipts change only through the /api/v1/outcomes/record route"},
      {"session/recall-ledgers", "recall ledgers change only through the /api/v1/uses/record route"},
      {"session/retrieval-decisions", "retrieval decisions change only through the /api/v1/assemble route"},
      {"session/uses", "use receipts change only through the /api/v1/uses/record route"},
      {"user/memories/records", "memories change only through remember and the /api/v1/memories routes"},
  };
  McpSession mcp(data);
  for (const auto& [d, name] : first_file) {
    const std::string dir = "pellor://" + d;
    const std::string file = dir + "/" + name;
    const std::string dotted = dir + "/./" + name;
    const std::string changes[][3] = {
        {"write", "{\"uri\":" + quoted(file) + R"(,"content":"{}"})", file},
        {"write", "{\"uri\":" + quoted(dotted) + R"(,"content":"{}","mode":"append"})", dotted},
        {"write", "{\"uri\":" + quoted(dir + "/new.json") + R"(,"content":"{}","mode":"create"})", dir + "/new.json"},
        {"write", "{\"uri\":" + quoted(dir) + R"(,"content":"x"})", dir},
        {"edit", "{\"uri\":" + quoted(file) + R"(,"old_string":"\"","new_string":"'","replace_all":true})", file},
        {"forget", "{\"uri\":" + quoted(file) + "}", file},
        {"forget", "{\"uri\":" + quoted(dotted) + "}", dotted},
        {"forget", "{\"uri\":" + quoted(dir + "/.") + R"(,"recursive":true})", dir + "/."},
    };
    for (const auto& [tool, args, sent] : changes) {
      const bool named = sent == dir || sent == dir + "/.";
      EXPECT_EQ(refusal(mcp, tool, args),
                refused_kept(sent, named ? " is kept by" : " lies in ", dir, changed_by.at(d)))
          << tool << " " << args;
    }
    EXPECT_FALSE(mcp.reply("read", "{\"uris\":" + quoted(file) + "}").error) << file;
    EXPECT_FALSE(mcp.reply("list", "{\"uri\":" + quoted("pellor://" + d) + "}").error) << d;
  }
  // A folder holding records is refused whole, naming the first it holds.
  const std::string holders[][2] = {
      {"pellor://user", "user/memories/records"},
      {"pellor://user/memories", "user/memories/records"},
      {"pellor://session", "session/episodes"},
      {"pellor://agent/skills/.", "agent/skills/candidates"},
  };
  for (const auto& [uri, named] : holders) {
    EXPECT_EQ(refusal(mcp, "forget", "{\"uri\":" + quoted(uri) + R"(,"recursive":true})"),
              refused_kept(uri, " holds ", "pellor://" + named, changed_by.at(named)))
        << uri;
  }
  // A trailing slash is no spelling of the folder at all.
  EXPECT_EQ(refusal(mcp, "forget", R"({"uri":"pellor://user/memories/records/","recursive":true})"),
            refused("pellor URI contains an empty path segment: pellor://user/memories/records/"));
  EXPECT_EQ(record_files(data), before);
  // Beside them the tools change files as anywhere else.
  for (const char* beside : {"pellor://user/memories/notes.md", "pellor://agent/skills/records.md",
                             "pellor://session/episodes-2/x.md"}) {
    const std::string uri = "{\"uri\":" + quoted(beside);
    mcp.call("write", uri + R"(,"content":"x"})");
    mcp.call("edit", uri + R"(,"old_string":"x","new_string":"y"})");
    mcp.call("forget", uri + "}");
  }

  // The archived memory stays archived; the others are found, and a new one
  // is remembered.
  EXPECT_EQ(refusal(mcp, "remember", "{\"messages\":" + quoted(archived) + "}"),
            refused("memory " + archived_id + " is archived and is not remembered again"));
  const Value remembered = mcp.call_value("remember", R"({"messages":"Tests compare whole texts."})");
  EXPECT_EQ(remembered.find("stored")->as_u64(), 1u) << contract::to_json_compact(remembered);
  const Value found = mcp.call_value("find", R"({"query":"which build tool: ninja","limit":3})");
  ASSERT_TRUE(found.is_object());
  ASSERT_FALSE(found.find("hits")->as_array().empty()) << contract::to_json_compact(found);
  EXPECT_EQ(found.find("hits")->as_array()[0].find("content")->as_string(), "The build runs under ninja.");
  EXPECT_EQ(mcp.finish().status, 0);
}

// An agent forgets a folder's overview and writes a document below its
// place, which makes a folder where the sync writes that overview: the next
// add_resource still syncs the folder (the new file is found), names the
// place it keeps, and leaves the resource ready.
TEST(McpCorpusTest, AnAgentsFolderAtAnOverviewsPlaceStaysAndTheFolderSyncs) {
  testing::ScratchDir dir;
  dir.write("notes/zebra.md", "the zebra crossing");
  dir.write("notes/sub/okapi.md", "an okapi in the forest");
  McpSession mcp(dir / "data");
  const std::string add = "{\"path\":" + quoted(dir / "notes") + "}";
  const Value added = mcp.call_value("add_resource", add);
  ASSERT_TRUE(added.is_object());
  const std::string id = added.find("resource_id")->as_string();
  const std::string overview = "pellor://resources/resource-" + base::sha256_hex(id) + "/sub/.overview.md";
  mcp.call("forget", "{\"uri\":" + quoted(overview) + "}");
  mcp.call("write", "{\"uri\":" + quoted(overview + "/mine.md") + R"(,"content":"the agent's own okapi notes"})");
  dir.write("notes/sub/quagga.md", "a quagga grazing");

  const Value again = mcp.call_value("add_resource", add);
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(contract::to_json_compact(*again.find("problems")),
            contract::to_json_compact(Value(Value::Array{
                Value("uri_collision: 1 file (URI kept by a folder at " + overview + "): sub/.overview.md")})));
  EXPECT_EQ(again.find("status")->as_string(), "reindexed");
  const std::string record_uri = "pellor://queue/resources/" + base::sha256_hex(id) + ".json";
  const Value read = mcp.call_value("read", "{\"uris\":" + quoted(record_uri) + "}");
  ASSERT_TRUE(read.is_object());
  auto record = contract::from_json_text<Value>(read.find("results")->as_array()[0].find("content")->as_string());
  ASSERT_TRUE(record.ok()) << record.error().text();
  EXPECT_EQ(record->find("status")->find("state")->as_string(), "ready");
  EXPECT_EQ(hit_names(mcp.call_value("find", R"({"query":"quagga"})")), std::vector<std::string>{"sub/quagga.md"});
  // The agent's folder and note stay readable, its folder listed.
  EXPECT_EQ(mcp.call("read", "{\"uris\":" + quoted(overview + "/mine.md") + "}"),
            "{\"results\":[{\"content\":\"the agent's own okapi notes\",\"uri\":" + quoted(overview + "/mine.md") +
                "}]}");
  mcp.call("list", "{\"uri\":" + quoted(overview) + "}");
  mcp.call("tree", "{\"uri\":" + quoted(overview.substr(0, overview.rfind("/sub/"))) + "}");
  EXPECT_EQ(mcp.finish().status, 0);
}

// The state a resource's record holds, read through the file tools.
std::string resource_state(McpSession& mcp, const std::string& id) {
  const std::string uri = "pellor://queue/resources/" + base::sha256_hex(id) + ".json";
  const Value read = mcp.call_value("read", "{\"uris\":" + quoted(uri) + "}");
  if (!read.is_object()) return {};
  auto record = contract::from_json_text<Value>(read.find("results")->as_array()[0].find("content")->as_string());
  return record.ok() ? record->find("status")->find("state")->as_string() : std::string();
}

// What an agent removed or left at the mirrors' place, or another program
// made there: a sync that has documents to delete afterwards answers, the
// resource stays ready (after a restart too) and search goes on. Only a
// write at pellor://resources itself is refused.
TEST(McpCorpusTest, WhatIsLeftAtTheMirrorsNeverWedgesASync) {
  enum class Left { ForgottenMirrors, ForgottenMirror, FileAtTheMirrors, LinkOutAtTheMirror };
  for (const Left left : {Left::ForgottenMirrors, Left::ForgottenMirror, Left::FileAtTheMirrors,
                          Left::LinkOutAtTheMirror}) {
    SCOPED_TRACE(static_cast<int>(left));
    testing::ScratchDir dir;
    dir.write("notes/zebra.md", "the zebra crossing");
    dir.write("notes/okapi.md", "an okapi in the forest");
    dir.write("notes/quagga.md", "the last quagga");
    dir.write("outside/keep.md", "another program's file");
    const std::string add = "{\"path\":" + quoted(dir / "notes") + "}";
    std::string id;
    {
      McpSession mcp(dir / "data");
      const Value added = mcp.call_value("add_resource", add);
      ASSERT_TRUE(added.is_object());
      id = added.find("resource_id")->as_string();
      mcp.call("remember", R"({"messages":"The build runs under ninja."})");
      const std::string root = "pellor://resources/resource-" + base::sha256_hex(id);
      switch (left) {
        case Left::ForgottenMirrors:
          mcp.call("forget", R"({"uri":"pellor://resources","recursive":true})");
          break;
        case Left::ForgottenMirror:
          mcp.call("forget", "{\"uri\":" + quoted(root) + R"(,"recursive":true})");
          break;
        case Left::FileAtTheMirrors:
          mcp.call("forget", R"({"uri":"pellor://resources","recursive":true})");
          EXPECT_EQ(refusal(mcp, "write", R"({"uri":"pellor://resources","content":"x"})"),
                    refused("a scope's root is a folder, never a file: pellor://resources"));
          break;
        case Left::LinkOutAtTheMirror:
          break;  // made below, by another program
      }
      EXPECT_EQ(mcp.finish().status, 0);
    }
    std::string root_path;
    for (const auto& e : fsys::directory_iterator(dir / "data/partitions")) {
      root_path = (e.path() / "pellor/resources/resource-").string() + base::sha256_hex(id);
    }
    if (left == Left::LinkOutAtTheMirror) {
      fsys::remove_all(root_path);
      fsys::create_directory_symlink(dir / "outside", root_path);
    }
    McpSession mcp(dir / "data");
    // A sync with only a document to delete, then one with a new file.
    fsys::remove(dir / "notes/quagga.md");
    const Value deleted = mcp.call_value("add_resource", add);
    ASSERT_NE(deleted.find("removed"), nullptr) << contract::to_json_compact(deleted);
    EXPECT_GE(deleted.find("removed")->as_u64(), 1u);
    EXPECT_EQ(resource_state(mcp, id), "ready");
    dir.write("notes/gnu.md", "a new gnu");
    const Value synced = mcp.call_value("add_resource", add);
    ASSERT_NE(synced.find("status"), nullptr) << contract::to_json_compact(synced);
    EXPECT_EQ(synced.find("status")->as_string(), "reindexed");
    const std::string root = "pellor://resources/resource-" + base::sha256_hex(id);
    const Value::Array kept =
        left == Left::LinkOutAtTheMirror
            ? Value::Array{Value("uri_collision: 3 files (URI kept by a link at " + root +
                                 "): gnu.md, okapi.md, zebra.md")}
            : Value::Array{};
    EXPECT_EQ(contract::to_json_compact(*synced.find("problems")), contract::to_json_compact(Value(kept)));
    EXPECT_EQ(resource_state(mcp, id), "ready");
    // The first hit's content, or nothing.
    auto first_hit = [](McpSession& session, const std::string& query) {
      const Value found = session.call_value("find", "{\"query\":" + quoted(query) + "}");
      const Value* hits = found.is_object() ? found.find("hits") : nullptr;
      EXPECT_NE(hits, nullptr);
      return hits == nullptr || hits->as_array().empty() ? std::string()
                                                        : hits->as_array()[0].find("content")->as_string();
    };
    EXPECT_EQ(first_hit(mcp, "a new gnu"), left == Left::LinkOutAtTheMirror ? "" : "a new gnu");
    EXPECT_EQ(first_hit(mcp, "which build tool: ninja"), "The build runs under ninja.");
    EXPECT_EQ(mcp.finish().status, 0);
    // What stood there stays as it was; a restart finds the resource ready.
    if (left == Left::LinkOutAtTheMirror) {
      EXPECT_TRUE(fsys::is_symlink(root_path));
      EXPECT_EQ(std::distance(fsys::directory_iterator(dir / "outside"), {}), 1);
    }
    McpSession restarted(dir / "data");
    EXPECT_EQ(resource_state(restarted, id), "ready");
    EXPECT_EQ(first_hit(restarted, "which build tool: ninja"), "The build runs under ninja.");
    EXPECT_EQ(restarted.finish().status, 0);
  }
}

// A folder that is or lies in a data directory (the data directory, its
// partitions, another principal's partition, one's own context files or a
// record directory, or a link to one) is refused over MCP and HTTP, naming
// the folder and the data directory: another principal's note is never
// found, and no mirror copies itself. A folder that holds the data
// directory is walked without it.
TEST(McpCorpusTest, AFolderInADataDirectoryIsRefused) {
  testing::ScratchDir dir;
  const std::string data = dir / "data";
  {
    McpSession q(data, "q");
    q.call("write", R"({"uri":"pellor://user/notes/private.md","content":"q private salary note platypus"})");
    EXPECT_EQ(q.finish().status, 0);
  }
  std::string others;
  for (const auto& e : fsys::directory_iterator(data + "/partitions")) others = e.path().string();
  McpSession mcp(data);
  mcp.call("remember", R"({"messages":"The build runs under ninja."})");
  std::string own;
  for (const auto& e : fsys::directory_iterator(data + "/partitions")) {
    if (e.path().string() != others) own = e.path().string();
  }
  ASSERT_FALSE(own.empty());
  const std::vector<std::string> inside = {data, data + "/partitions", others, own + "/pellor",
                                           own + "/pellor/user/memories/records"};
  std::vector<std::string> folders = inside;
  for (size_t i = 0; i < inside.size(); ++i) {
    const std::string link = dir / ("links/" + std::to_string(i));
    fsys::create_directories(dir / "links");
    fsys::create_directory_symlink(inside[i], link);
    folders.push_back(link);
  }
  const std::string real_data = fsys::canonical(data).string();
  auto message = [&](const std::string& folder) {
    return "source folder " + folder + " is or lies inside the halvex data directory " + real_data +
           "; a data directory is never synced";
  };
  for (const std::string& folder : folders) {
    EXPECT_EQ(refusal(mcp, "add_resource", "{\"path\":" + quoted(folder) + "}"),
              refused(message(fsys::canonical(folder).string())));
  }
  const Value holding = mcp.call_value("add_resource", "{\"path\":" + quoted(dir.path()) + "}");
  ASSERT_TRUE(holding.is_object());
  std::vector<std::string> problems;
  for (const Value& p : holding.find("problems")->as_array()) problems.push_back(p.as_string());
  EXPECT_NE(std::find(problems.begin(), problems.end(),
                      "excluded_directory: 1 directory skipped (halvex data directory: data)"),
            problems.end())
      << ::testing::PrintToString(problems);
  // No hit, over MCP or HTTP, holds the other principal's note.
  auto never_platypus = [](const Value& found) {
    ASSERT_TRUE(found.is_object());
    for (const Value& hit : found.find("hits")->as_array()) {
      EXPECT_EQ(hit.find("content")->as_string().find("platypus"), std::string::npos);
    }
  };
  never_platypus(mcp.call_value("find", R"({"query":"platypus salary"})"));
  EXPECT_EQ(mcp.finish().status, 0);

  ServedPartition served(data);
  ASSERT_TRUE(served.started());
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string id = "in-" + std::to_string(i);
    const std::string body = served.post(
        "/api/v1/resources/register", id,
        R"("resource":{"resource_id":)" + quoted(id) +
            R"(,"kind":"directory","source":{"kind":"directory","external_path":)" + e2e::quoted(folders[i]) +
            R"(,"content_digest":"sha256:1","revision":"1"}})");
    EXPECT_EQ(body, R"({"code":"invalid_argument","message":)" + quoted(message(folders[i])) +
                        R"(,"retryable":false,"request_id":)" + quoted(id) + "}");
  }
  never_platypus(served.search("platypus salary", 10));
  EXPECT_EQ(served.stop(), 0);
}

TEST(McpCorpusTest, LongDocumentsComeBackAsExcerpts) {
  testing::ScratchDir dir;
  const std::vector<std::string> docs = long_documents(11);
  auto file_name = [](size_t i) { return "doc-" + std::to_string(100 + i) + ".md"; };
  for (size_t i = 0; i < docs.size(); ++i) dir.write("corpus/" + file_name(i), docs[i]);
  // The document a hit comes from, by its file name.
  auto document_of = [&](const Value& hit) -> const std::string* {
    const std::string& uri = hit.find("source")->find("source_id")->as_string();
    for (size_t i = 0; i < docs.size(); ++i) {
      if (uri.ends_with("/" + file_name(i))) return &docs[i];
    }
    return nullptr;
  };
  McpSession mcp(dir / "data");
  mcp.call("add_resource", "{\"path\":" + quoted(dir / "corpus") + "}");

  struct Query {
    std::string query;
    std::string match;  // the anchor, or the first term every document holds
  };
  for (const Query& q : {Query{"quagga migration", "quagga"}, Query{"where is `quagga_route` defined", "quagga_route"}}) {
    const Value answer = mcp.call_value("find", "{\"query\":" + quoted(q.query) + ",\"limit\":10}");
    const size_t bytes = mcp.last_reply_bytes();
    ASSERT_TRUE(answer.is_object() && answer.find("hits") != nullptr) << q.query;
    const Value::Array& hits = answer.find("hits")->as_array();
    ASSERT_EQ(hits.size(), 10u) << q.query;
    for (const Value& hit : hits) {
      const std::string& content = hit.find("content")->as_string();
      ASSERT_NE(document_of(hit), nullptr) << contract::to_json_compact(hit.find("source"));
      EXPECT_LE(base::char_count(content), 1202u) << q.query;
      EXPECT_LE(content.size(), 1536u) << q.query;
      EXPECT_NE(base::to_lowercase(content).find(q.match), std::string::npos) << q.query << ": " << content;
      EXPECT_NE(document_of(hit)->find(content.substr(3, content.size() - 6)), std::string::npos) << content;
    }
    // Ten excerpts of at most 1.5 KB, and about 0.8 KB each for their ids,
    // scores, sources and escapes: far below the 50,000 characters a host
    // keeps in the conversation.
    EXPECT_LE(bytes, 24000u) << q.query;
  }

  const Value whole = mcp.call_value("find", R"({"query":"quagga migration","limit":1,"read_content":true})");
  ASSERT_EQ(whole.find("hits")->as_array().size(), 1u);
  const Value& hit = whole.find("hits")->as_array()[0];
  ASSERT_NE(document_of(hit), nullptr);
  EXPECT_TRUE(hit.find("content")->as_string() == *document_of(hit));
  EXPECT_EQ(mcp.finish().status, 0);

  ServedPartition served(dir / "data");
  ASSERT_TRUE(served.started());
  const Value http = served.search("quagga migration", 3);
  ASSERT_TRUE(http.is_object());
  ASSERT_EQ(http.find("hits")->as_array().size(), 3u);
  for (const Value& h : http.find("hits")->as_array()) {
    ASSERT_NE(document_of(h), nullptr);
    EXPECT_TRUE(h.find("content")->as_string() == *document_of(h));
  }
  EXPECT_EQ(served.stop(), 0);
}

// A folder full of files the walk does not index, or cannot read, answers
// one line per reason with its count, and every file that failed once.
TEST(McpCorpusTest, AddResourceSummarisesProblemsPerReason) {
  testing::ScratchDir dir;
  for (int i = 0; i < 5000; ++i) {
    dir.write("repo/assets/" + std::to_string(i % 50) + "/blob-" + std::to_string(i) + ".bin", "x");
  }
  char name[32];
  for (int i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "repo/latin-%03d.txt", i);
    dir.write(name, "caf\xe9 cr\xe8me");
  }
  dir.write("repo/README.md", "the project");
  dir.write("repo/.env", "TOKEN=1");
  dir.write("repo/.github/ci.md", "on push");
  dir.write("repo/node_modules/lib/index.md", "vendored");
  dir.write("repo/broken.docx", "not a zip archive");
  // The server's own data directory lies in the folder it adds.
  McpSession mcp(dir / "repo/halvex-data");
  const std::string args = "{\"path\":" + quoted(dir / "repo") + "}";
  const Value first = mcp.call_value("add_resource", args);
  const size_t first_bytes = mcp.last_reply_bytes();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.find("status")->as_string(), "reindexed");
  EXPECT_EQ(first.find("processed")->as_u64(), 1u);
  std::vector<std::string> problems;
  for (const Value& p : first.find("problems")->as_array()) problems.push_back(p.as_string());
  ASSERT_EQ(problems.size(), 5u) << contract::to_json_compact(first);
  EXPECT_EQ(problems[0].rfind("parse_failed: 1 file (", 0), 0u) << problems[0];
  EXPECT_TRUE(problems[0].ends_with("): broken.docx")) << problems[0];
  EXPECT_EQ(std::vector<std::string>(problems.begin() + 1, problems.end()),
            (std::vector<std::string>{
                "read_failed: 100 files (stream did not contain valid UTF-8): latin-000.txt, latin-001.txt, "
                "latin-002.txt, latin-003.txt, latin-004.txt and 95 more",
                "excluded_directory: 2 directories skipped (halvex data directory: halvex-data)",
                "hidden: 1 file and 1 directory skipped", "unsupported_extension: 5,000 files skipped"}));
  // Each failed file once, its reason's shared detail said in its line.
  std::vector<std::string> failed;
  for (const Value& p : first.find("file_problems")->as_array()) {
    EXPECT_EQ(p.find("detail"), nullptr) << contract::to_json_compact(p);
    failed.push_back(p.find("path")->as_string() + " " + p.find("reason")->as_string());
  }
  ASSERT_EQ(failed.size(), 101u);
  EXPECT_EQ(failed[0], "broken.docx parse_failed");
  EXPECT_EQ(failed[100], "latin-099.txt read_failed");
  EXPECT_LE(first_bytes, 8192u);

  // Nothing changed: the stored outcome, in the same form.
  const Value again = mcp.call_value("add_resource", args);
  EXPECT_EQ(again.find("status")->as_string(), "unchanged");
  EXPECT_EQ(contract::to_json_compact(*again.find("problems")), contract::to_json_compact(*first.find("problems")));
  EXPECT_EQ(contract::to_json_compact(*again.find("file_problems")),
            contract::to_json_compact(*first.find("file_problems")));
  EXPECT_EQ(mcp.finish().status, 0);
}

// Without limits, tree, glob and grep answer within the defaults tools/list
// announces; limits given are honoured as they are.
TEST(McpCorpusTest, ListingsKeepToTheAnnouncedDefaults) {
  testing::ScratchDir dir;
  for (int i = 0; i < 1100; ++i) {
    dir.write("notes/d" + std::to_string(i % 20) + "/n" + std::to_string(i) + ".md", "the needle line\n");
  }
  dir.write("notes/a/b/c/d/e/deep.md", "the needle, deep down");
  McpSession mcp(dir / "data");
  mcp.call("add_resource", "{\"path\":" + quoted(dir / "notes") + "}");
  auto announced = [&](const std::string& tool, const std::string& param) {
    Child lister({"mcp", "--app-id", "a", "--principal-id", "p", "--data-dir", dir / "list-data"});
    lister.write_stdin("{\"id\":1,\"method\":\"tools/list\"}\n");
    auto listed = contract::from_json_text<Value>(lister.read_line());
    lister.close_stdin();
    lister.wait();
    if (!listed.ok()) return uint64_t{0};
    for (const Value& t : listed->find("result")->find("tools")->as_array()) {
      if (t.find("name")->as_string() != tool) continue;
      return t.find("inputSchema")->find("properties")->find(param)->find("default")->as_u64();
    }
    return uint64_t{0};
  };
  // Nodes of a tree answer, and the most levels one of them lies below the
  // tree's root.
  auto tree = [&](const std::string& args) {
    const Value answer = mcp.call_value("tree", args);
    size_t deepest = 0;
    const Value::Array& nodes = answer.find("nodes")->as_array();
    for (const Value& node : nodes) {
      const std::string& text = node.as_string();
      const size_t from = text.find("rel_path: \"") + 11;
      const std::string rel = text.substr(from, text.find('"', from) - from);
      deepest = std::max<size_t>(deepest, static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) + 1);
    }
    return std::make_pair(nodes.size(), deepest);
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(tree("{}"), std::make_pair(size_t{announced("tree", "node_limit")}, size_t{announced("tree", "level_limit")}));
  EXPECT_EQ(tree("{}"), std::make_pair(size_t{1000}, size_t{3}));
  const auto whole = tree(R"({"node_limit":5000,"level_limit":10})");
  EXPECT_GT(whole.first, 1100u);
  EXPECT_EQ(whole.second, 7u);
  EXPECT_EQ(tree(R"({"node_limit":7})").first, 7u);

  EXPECT_EQ(count(mcp.call("glob", R"({"pattern":"**/*.md"})"), "GlobEntry {"), announced("glob", "node_limit"));
  EXPECT_EQ(count(mcp.call("glob", R"({"pattern":"**/*.md","node_limit":2000})"), "GlobEntry {"), 1101u);
  const std::string grep = mcp.call("grep", R"({"uri":"pellor://resources","pattern":"needle"})");
  EXPECT_EQ(count(grep, "GrepMatch {"), announced("grep", "node_limit"));
  EXPECT_TRUE(grep.ends_with("count: 10 }\"}")) << grep.substr(grep.size() - 100);
  EXPECT_EQ(count(mcp.call("grep", R"({"uri":"pellor://resources","pattern":"needle","node_limit":25})"), "GrepMatch {"),
            25u);
  EXPECT_EQ(mcp.finish().status, 0);
}

// Over MCP the trace holds only the relations between two of the hits.
TEST(McpCorpusTest, TraceKeepsTheRelationsAmongTheHits) {
  testing::ScratchDir dir;
  dir.write("docs/a.md", "zebra guide: see [notes](b.md), [the index](c.md) and [more](sub/d.md)");
  dir.write("docs/b.md", "zebra notes, back to [the guide](a.md)");
  dir.write("docs/c.md", "an index of animals");
  dir.write("docs/sub/d.md", "more about [the guide](../a.md)");
  McpSession mcp(dir / "data");
  mcp.call("add_resource", "{\"path\":" + quoted(dir / "docs") + "}");
  const Value found = mcp.call_value("find", R"({"query":"zebra"})");
  ASSERT_EQ(hit_names(found), (std::vector<std::string>{"a.md", "b.md"})) << contract::to_json_compact(found);
  std::vector<std::string> relations;
  for (const Value& r : found.find("trace")->find("relations")->as_array()) {
    auto name = [](const std::string& uri) { return uri.substr(uri.rfind('/') + 1); };
    relations.push_back(name(r.find("from_id")->as_string()) + " " + r.find("relation")->as_string() + " " +
                        name(r.find("to_id")->as_string()));
  }
  std::sort(relations.begin(), relations.end());
  EXPECT_EQ(relations, (std::vector<std::string>{"a.md links_to b.md", "b.md links_to a.md"}));
  EXPECT_EQ(mcp.finish().status, 0);
}

// An input quoted in an error is cut, over MCP and over HTTP: a megabyte
// sent gets an answer of a few hundred bytes.
TEST(McpCorpusTest, ErrorsQuoteAShortPieceOfTheInput) {
  testing::ScratchDir dir;
  const std::string megabyte(1 << 20, 'q');
  McpSession mcp(dir / "data");
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string tool;
    std::string args;
    std::string message;  // before the input
    std::string input;    // as the message quotes it
  };
  const std::string uri = "pellor://resources/" + megabyte;
  const Case cases[] = {
      {"read", R"({"uris":")" + uri + R"("})", "not found: ", uri},
      {"write", R"({"uri":")" + megabyte + R"(","content":"x"})", "not a pellor URI: ", megabyte},
      {"list", R"({"uri":"pellor://)" + megabyte + R"("})", "invalid pellor scope: ", megabyte},
      {"add_resource", R"({"path":"/)" + megabyte + R"("})", "resolve resource path ", "/" + megabyte},
  };
  for (const Case& c : cases) {
    const McpSession::Reply r = mcp.reply(c.tool, c.args);
    EXPECT_TRUE(r.error) << c.tool;
    EXPECT_LE(mcp.last_reply_bytes(), 1024u) << c.tool << ": " << r.text.substr(0, 300);
    EXPECT_NE(r.text.find(c.message + c.input.substr(0, 200) + ellipsis), std::string::npos)
        << c.tool << ": " << r.text.substr(0, 300);
  }
  EXPECT_EQ(mcp.finish().status, 0);

  Child server({"serve", "--app-id", "a", "--principal-id", "p", "--data-dir", dir / "data", "--test-provider",
                "deterministic"});
  auto ready = contract::from_json_text<Value>(server.read_line());
  ASSERT_TRUE(ready.ok());
  const std::string address = ready->find("address")->as_string();
  const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  const std::string body = http_post(
      port, dir.read("data/local-auth-token"), "/api/v1/resources/register",
      R"({"meta":{"request_id":"h1","partition":{"app_id":"a","principal_id":"p"}},"resource":{"resource_id":"r1",)"
      R"("kind":"directory","source":{"kind":"directory","external_path":"/)" +
          megabyte + R"(","content_digest":"d","revision":"d"},"scopes":["workspace"]}})");
  EXPECT_LE(body.size(), 1024u) << body.substr(0, 300);
  EXPECT_NE(body.find("source.external_path is not a readable Directory: /" + std::string(199, 'q') + ellipsis),
            std::string::npos)
      << body.substr(0, 300);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait().status, 0);
}

}  // namespace
}  // namespace halvex::e2e
