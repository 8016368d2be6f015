// `halvex mcp` and `halvex integrate` through the built binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "base/os_error.h"
#include "base/text.h"
#include "contract/json.h"
#include "contract/memory.h"
#include "e2e/process.h"
#include "storage/data_root.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;
using contract::Value;

// One MCP request line calling `tool` with `args` (a JSON object's text).
std::string tool_line(int id, const std::string& tool, const std::string& args) {
  // Builds one request line without a "jsonrpc" member. `args` is pasted in as it stands, so a
  // test can send arguments that are not an object (ContextFileTools sends "[1,2]"). `tool` is not
  // escaped, so it must be a name that needs no JSON escaping.
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool +
         "\",\"arguments\":" + args + "}}\n";
}

// Each test gets its own directory under the system temp directory, named by process id and test
// name. mcp() runs the built binary once over the whole input and returns once the process has
// ended, so a test checks every reply together afterwards.
class McpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep concurrent test processes, and different
    // tests in one process, from sharing a directory.
    dir_ = fsys::temp_directory_path() / ("halvex-mcp-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left behind by an earlier run with the same process id and test name is cleared,
    // so each test starts with no stored data.
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  // Everything the binary wrote under the data directory goes with it, so no test sees another's
  // data.
  void TearDown() override { fsys::remove_all(dir_); }
  // Every call in one test shares dir_/data, so a later run sees what an earlier run stored
  // (ANoteTooLargeToReadIsNeverRead relies on this). `env` adds entries to the child's
  // environment, such as PATH=/nonexistent in the grep tests.
  Output mcp(const std::string& input, const std::vector<std::string>& env = {}) {
    return run({"mcp", "--app-id", "a", "--principal-id", "p", "--data-dir", (dir_ / "data").string(),
                "--test-provider", "deterministic"},
               input, env);
  }
  // Set fresh in SetUp for each test and removed in TearDown.
  fsys::path dir_;
};

// Lines that are blank, not JSON, a JSON array, a notification without an id, or two objects on
// one line get no reply and do not stop the loop. Every request with an id is answered in order,
// including an id of null, a CRLF line ending, an unknown method name (matched case-sensitively)
// and a tools/call without params or with a quoted name.
TEST_F(McpTest, FramingAndProtocolReplies) {
  // Twelve input lines go in. Only the six that carry an id and fit the framing produce a reply.
  Output o = mcp(
      "   \n"
      "not json\n"
      "[{\"id\":1,\"method\":\"ping\"}]\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"id\":1,\"method\":\"ping\"} {\"id\":2,\"method\":\"ping\"}\n"
      "{\"id\":null,\"method\":\"ping\"}\r\n"
      "{\"id\":\"x\",\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"1999\"}}\n"
      "{\"id\":3}\n"
      "{\"id\":4,\"method\":\"PING\"}\n"
      "{\"id\":5,\"method\":\"tools/call\"}\n"
      "{\"id\":6,\"method\":\"tools/call\",\"params\":{\"name\":\"Fi\\\"nd\"}}\n"
      "{\"id\":7,\"method\":\"ping\"}");  // the last line has no line feed
  // Status 0 even with malformed lines: they are skipped, not fatal. InvalidUtf8EndsTheLoop shows
  // the one input here that is fatal.
  EXPECT_EQ(o.status, 0) << o.err;
  // Replies are compact JSON with members in sorted key order (error, id, jsonrpc, result).
  // initialize answers the server's own protocol version, not the "1999" it was asked for. The
  // lines with ids 1 and 2 are missing because those two objects shared one line.
  EXPECT_EQ(o.out,
            "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":\"x\",\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":"
            "\"2025-03-26\",\"serverInfo\":{\"name\":\"halvex\",\"version\":\"1.3.1\"}}}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"method not found\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"method not found\"},\"id\":4,\"jsonrpc\":\"2.0\"}\n"
            "{\"error\":{\"code\":-32602,\"message\":\"unknown tool \\\"\\\"\"},\"id\":5,\"jsonrpc\":\"2.0\"}\n"
            "{\"error\":{\"code\":-32602,\"message\":\"unknown tool \\\"Fi\\\\\\\"nd\\\"\"},\"id\":6,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// Unlike unparsable JSON, bytes that are not UTF-8 end the whole loop with status 1.
TEST_F(McpTest, InvalidUtf8EndsTheLoop) {
  // The ping before the bad line is answered. The ping after it is never read.
  Output o = mcp("{\"id\":1,\"method\":\"ping\"}\n\xff\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // find rather than equality, so other text on standard error does not fail the test.
  EXPECT_NE(o.err.find("halvex: read MCP request: stream did not contain valid UTF-8\n"), std::string::npos);
}

// The tool list and the input schemas must match the contract exactly, in order, so the indices
// used below name fixed tools.
TEST_F(McpTest, ToolListFromTheContract) {
  Output o = mcp("{\"id\":1,\"method\":\"tools/list\"}\n");
  ASSERT_EQ(o.status, 0);
  // The whole output parses as one JSON value because there is only one request, and so only one
  // reply line.
  auto reply = contract::from_json_text<Value>(o.out);
  ASSERT_TRUE(reply.ok()) << o.out;
  // Thirteen tools are expected. schema(i) below indexes this array in the same order as the
  // names.
  const Value::Array& tools = reply->find("result")->find("tools")->as_array();
  std::vector<std::string> names;
  for (const Value& t : tools) names.push_back(t.find("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"find", "search", "read", "list", "tree", "remember", "write", "edit",
                                             "add_resource", "grep", "glob", "forget", "health"}));
  // Index 12 is health, 0 find, 1 search, 4 tree, 5 remember, 7 edit and 8 add_resource.
  auto schema = [&](size_t i) { return *tools[i].find("inputSchema"); };
  // health takes no arguments: an object schema with no properties and nothing required.
  EXPECT_EQ(contract::to_json_compact(schema(12)), R"({"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(contract::to_json_compact(*schema(0).find("properties")->find("min_score")),
            R"({"default":0.35,"type":"number"})");
  // A null default is kept as null in the schema, not dropped.
  EXPECT_EQ(contract::to_json_compact(*schema(0).find("properties")->find("level")), R"({"default":null,"type":"array"})");
  // The max_tokens default is the text of a constant's name, not a number.
  EXPECT_EQ(contract::to_json_compact(*schema(1).find("properties")->find("max_tokens")),
            R"({"default":"DEFAULT_MAX_TOKENS","type":"integer"})");
  // remember announces messages as a plain string. RememberProposesAndApplies checks that this
  // announced form is accepted.
  EXPECT_EQ(contract::to_json_compact(*schema(5).find("properties")->find("messages")), R"({"type":"string"})");
  // edit requires exactly these three members, in this order. replace_all is optional.
  EXPECT_EQ(contract::to_json_compact(*schema(7).find("required")), R"(["uri","old_string","new_string"])");
  EXPECT_TRUE(schema(4).find("required")->as_array().empty());
  EXPECT_TRUE(schema(8).find("required")->as_array().empty());
  // The description carries a non-ASCII em dash (U+2014), which must come through unescaped.
  EXPECT_EQ(tools[8].find("description")->as_string(),
            "Add a resource. Asynchronous \u2014 processing happens in the background.");
}

// Missing arguments are refused before anything is written. Then each of the two hosts writes its
// configuration file once, and a second run for the same host refuses to replace it.
TEST_F(McpTest, IntegrateWritesOnce) {
  const std::string out = (dir_ / "out").string();
  // No host argument at all.
  Output missing = run({"integrate"});
  EXPECT_EQ(missing.err, "halvex: missing integration host (claude-code or codex)\n");
  // A host is given but --dir is not. The missing --dir is the error reported.
  EXPECT_EQ(run({"integrate", "claude-code", "--app-id", "a", "--principal-id", "p"}).err,
            "halvex: missing required --dir\n");

  // The app id holds a quote, a backslash and a two-byte combining accent, so the TOML output must
  // escape the first two and keep the accent bytes raw.
  ASSERT_EQ(run({"integrate", "codex", "--dir", out, "--app-id", "a\"b\\c\xcc\x81", "--principal-id", "p",
                 "--workspace-id", "w", "--data-dir", "d"})
                .status,
            0);
  std::ifstream toml(dir_ / "out" / "halvex.config.toml");
  // Reads the whole file into one string.
  std::string text((std::istreambuf_iterator<char>(toml)), {});
  // The data directory is written absolute, against the working directory.
  EXPECT_EQ(text, "[mcp_servers.halvex]\ncommand = \"" + std::string(HALVEX_BINARY) +
                      "\"\nargs = [\"mcp\", \"--data-dir\", \"" + (fsys::current_path() / "d").string() +
                      "\", \"--app-id\", \"a\\\"b\\\\c\xcc\x81\", \"--principal-id\", \"p\", \"--workspace-id\", \"w\"]\n");

  // No --data-dir this time, so the JSON file gets the relative default "halvex-data", unlike the
  // absolute path written for the explicit "d" above.
  ASSERT_EQ(run({"integrate", "claude-code", "--dir", out, "--app-id", "a", "--principal-id", "p"}).status, 0);
  std::ifstream json(dir_ / "out" / ".mcp.json");
  std::string first((std::istreambuf_iterator<char>(json)), {});
  // Pretty-printed with two-space indentation, keys sorted (args before command), and no trailing
  // line feed.
  EXPECT_EQ(first, "{\n  \"mcpServers\": {\n    \"halvex\": {\n      \"args\": [\n        \"mcp\",\n        "
                   "\"--data-dir\",\n        \"halvex-data\",\n        \"--app-id\",\n        \"a\",\n        "
                   "\"--principal-id\",\n        \"p\"\n      ],\n      \"command\": \"" +
                       std::string(HALVEX_BINARY) + "\"\n    }\n  }\n}");
  // A different app id is still refused. An existing file is never replaced, whatever it holds.
  Output again = run({"integrate", "claude-code", "--dir", out, "--app-id", "b", "--principal-id", "p"});
  EXPECT_EQ(again.status, 1);
  // rfind(..., 0) == 0 is a prefix test, so the reason after the colon is not checked.
  EXPECT_EQ(again.err.rfind("halvex: refusing to overwrite " + out + "/.mcp.json: ", 0), 0u);
  // An unknown host: CliTest.IntegrateRefusesAnUnknownHostBeforeMakingItsDirectory.
}

}  // namespace
}  // namespace halvex::e2e

namespace halvex::e2e {
namespace {

// The text member of each reply, parsed.
std::vector<std::pair<bool, std::string>> tool_texts(const std::string& out) {
  // For each reply line that parses, a pair of (isError present, content[0].text), in output
  // order. Tests index it by request order because replies come back in the order requests were
  // sent.
  std::vector<std::pair<bool, std::string>> texts;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    auto reply = contract::from_json_text<contract::Value>(out.substr(start, nl - start));
    start = nl + 1;
    // Lines that do not parse are skipped, so a lost reply shows up as a wrong count in the
    // caller's size assertion.
    if (!reply.ok()) continue;
    const contract::Value& result = *reply->find("result");
    // Only the presence of isError counts, not its value.
    texts.emplace_back(result.find("isError") != nullptr,
                       result.find("content")->as_array()[0].find("text")->as_string());
  }
  return texts;
}

// Traced through one file a.md. Write "one Foo two Foo three Foo". The edit replaces the single
// "one Foo". An edit of a missing file fails. read takes either a string or a list. A list with
// one missing URI fails as a whole. An empty write is refused and leaves a.md alone. Then come
// list, forget, a bad uris type, and health with non-object arguments.
TEST_F(McpTest, ContextFileTools) {
  Output o = mcp(tool_line(1, "write", R"({"uri":"pellor://resources/n/a.md","content":"one Foo two Foo three Foo"})") +
                 tool_line(2, "edit", R"({"uri":"pellor://resources/n/a.md","old_string":"one Foo","new_string":"one X"})") +
                 tool_line(3, "edit", R"({"uri":"pellor://resources/n/b.md","old_string":"Foo","new_string":"X"})") +
                 tool_line(4, "read", R"({"uris":"pellor://resources/n/a.md"})") +
                 tool_line(5, "read", R"({"uris":["pellor://resources/n/a.md","pellor://resources/n/none.md"]})") +
                 tool_line(6, "write", R"({"uri":"pellor://resources/n/a.md","content":""})") +
                 tool_line(7, "list", R"({"uri":"pellor://resources/n"})") +
                 tool_line(8, "forget", R"({"uri":"pellor://resources/n/a.md"})") +
                 tool_line(9, "read", R"({"uris":[1]})") + tool_line(10, "health", "[1,2]"));
  ASSERT_EQ(o.status, 0) << o.err;
  auto texts = tool_texts(o.out);
  // Ten requests and ten replies: every tool call gets an answer, errors included.
  ASSERT_EQ(texts.size(), 10u) << o.out;
  EXPECT_FALSE(texts[0].first);
  // The edit succeeds because "one Foo" occurs exactly once in the content.
  EXPECT_EQ(texts[1].second, R"({"replaced":true,"uri":"pellor://resources/n/a.md"})");
  EXPECT_TRUE(texts[2].first);
  // Editing a file that was never written is not_found. The rest of the error object is left
  // unchecked.
  EXPECT_EQ(texts[2].second.rfind(R"({"code":"not_found","message":"not found: pellor://resources/n/b.md")", 0), 0u);
  // uris given as a single string is answered like a one-element list. The content shows the edit
  // from id 2.
  EXPECT_EQ(texts[3].second, R"({"results":[{"content":"one X two Foo three Foo","uri":"pellor://resources/n/a.md"}]})");
  EXPECT_TRUE(texts[4].first);
  // The list read fails as a whole because none.md does not exist. The error carries a request id
  // starting "mcp-".
  EXPECT_NE(texts[4].second.find("\"request_id\":\"mcp-"), std::string::npos);
  // An empty content is refused rather than emptying the file.
  EXPECT_EQ(texts[5], std::make_pair(true, std::string("content must be a non-empty string")));
  // size 23 is the byte length of "one X two Foo three Foo", which proves the refused empty write
  // (id 6) left the file as it was. mod_time varies, so only the prefix is compared.
  EXPECT_EQ(texts[6].second.rfind(R"({"entries":["FileInfo { name: \"a.md\", size: 23, mode: 420, mod_time: )", 0), 0u);
  // forget answers with a receipt rendered as a debug string naming the delete and the URI.
  EXPECT_EQ(texts[7].second.rfind(R"({"receipt":"MutationReceipt { operation: \"delete\", uri: \"pellor://resources/n/a.md\", )", 0), 0u);
  // Any non-string element in uris refuses the whole read.
  EXPECT_EQ(texts[8], std::make_pair(true, std::string("uris must contain only strings")));
  // health ignores its arguments, so the array "[1,2]" is not refused.
  EXPECT_FALSE(texts[9].first);
  EXPECT_NE(texts[9].second.find("\"healthy\":true"), std::string::npos);
}

}  // namespace
}  // namespace halvex::e2e

namespace halvex::e2e {
namespace {

// Only remember is tested, plus one find that checks a stored memory. It covers the array form,
// the plain-string form announced by tools/list, and the refusals for a bad element, a wrong type,
// a missing member and blank content.
TEST_F(McpTest, RememberProposesAndApplies) {
  Output o = mcp(
      R"({"id":1,"method":"tools/call","params":{"name":"remember","arguments":{"messages":[{"content":"likes tea"}]}}})"
      "\n"
      R"({"id":2,"method":"tools/call","params":{"name":"remember","arguments":{"messages":[{"content":"x"},{"role":"user"}]}}})"
      "\n"
      R"({"id":3,"method":"tools/call","params":{"name":"remember","arguments":{"messages":7}}})"
      "\n"
      R"({"id":4,"method":"tools/call","params":{"name":"remember","arguments":{}}})"
      "\n"
      // The form tools/list announces: one message.
      R"({"id":5,"method":"tools/call","params":{"name":"remember","arguments":{"messages":"use tabs"}}})"
      "\n"
      R"({"id":6,"method":"tools/call","params":{"name":"find","arguments":{"query":"use tabs"}}})"
      "\n"
      R"({"id":7,"method":"tools/call","params":{"name":"remember","arguments":{"messages":" \t"}}})"
      "\n"
      R"({"id":8,"method":"tools/call","params":{"name":"remember","arguments":{"messages":[{"content":""}]}}})"
      "\n");
  // Bad arguments are answered as tool errors. They do not end the process.
  ASSERT_EQ(o.status, 0);
  auto texts = tool_texts(o.out);
  // Eight requests and eight replies.
  ASSERT_EQ(texts.size(), 8u);
  // A blank message is named as the agent sent it.
  for (size_t i : {6u, 7u}) {
    EXPECT_EQ(texts[i], std::make_pair(true, std::string("messages: the content to remember is empty")));
  }
  EXPECT_FALSE(texts[0].first);
  // The array form with one message stores one memory.
  EXPECT_NE(texts[0].second.find(R"("stored":1)"), std::string::npos);
  // The second message has a role but no content, so the whole call is refused.
  EXPECT_EQ(texts[1], std::make_pair(true, std::string("message.content must be a string")));
  EXPECT_EQ(texts[2], std::make_pair(true, std::string("messages must be an array")));
  // A missing messages member is refused with the same text as a number.
  EXPECT_EQ(texts[3], std::make_pair(true, std::string("messages must be an array")));
  // The expected id depends only on kind, scope, this source key and the content, so it is known
  // before the call.
  const std::string id = contract::memory_id(contract::MemoryKind::SemanticFact, "principal",
                                             "mcp-explicit-memory:274ce604304bf99b", "use tabs");
  // The plain-string form stores the string as one message and answers its id.
  EXPECT_EQ(texts[4], std::make_pair(false, R"({"memory_ids":[")" + id + R"("],"stored":1})"));
  auto found = contract::from_json_text<Value>(texts[5].second);
  ASSERT_TRUE(found.ok()) << texts[5].second;
  std::vector<std::string> memories;
  // Only hits whose domain is "memory" are kept. Resource hits are ignored.
  for (const Value& hit : found->find("hits")->as_array()) {
    if (hit.find("domain")->as_string() == "memory") memories.push_back(hit.find("content")->as_string());
  }
  // Exactly one memory comes back for this query. The "likes tea" memory from id 1 is not among
  // the hits.
  EXPECT_EQ(memories, std::vector<std::string>{"use tabs"}) << texts[5].second;
}

// Memories remembered one after the other are all found, by their own words
// and by other words about the same thing; the same text again is
// remembered already.
TEST_F(McpTest, RememberedMemoriesStayFindable) {
  // Builds the same request line as tool_line.
  auto call = [](int id, const std::string& tool, const std::string& args) {
    return "{\"id\":" + std::to_string(id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool +
           "\",\"arguments\":" + args + "}}\n";
  };
  // Neither text holds a quote or a backslash, because each is pasted into JSON unescaped.
  const std::string a = "The user prefers tabs over spaces for indentation in Python files";
  const std::string b = "Production deploys happen only on Tuesdays after the weekly review";
  auto remember = [&](int id, const std::string& text) {
    return call(id, "remember", R"({"messages":[{"role":"user","content":")" + text + R"("}]})");
  };
  auto find = [&](int id, const std::string& query) { return call(id, "find", R"({"query":")" + query + R"("})"); };
  // Two remembers, then two finds per memory (a paraphrase first, then the exact words), then the
  // first text remembered again.
  Output o = mcp(remember(1, a) + remember(2, b) + find(3, "does the user indent with tabs or spaces") + find(4, a) +
                 find(5, "which weekday are production deploys allowed") + find(6, b) + remember(7, a));
  ASSERT_EQ(o.status, 0) << o.err;
  auto texts = tool_texts(o.out);
  ASSERT_EQ(texts.size(), 7u) << o.out;
  EXPECT_FALSE(texts[0].first) << texts[0].second;
  EXPECT_FALSE(texts[1].first) << texts[1].second;
  // The memories a find answers, as (content, conflicted).
  auto memories = [&](size_t i) {
    std::vector<std::pair<std::string, bool>> out;
    auto found = contract::from_json_text<Value>(texts[i].second);
    if (!found.ok()) return out;
    for (const Value& hit : found->find("hits")->as_array()) {
      if (hit.find("domain")->as_string() != "memory") continue;
      // conflicted comes from each hit. The check below wants it false.
      out.emplace_back(hit.find("content")->as_string(), hit.find("conflicted")->as_bool());
    }
    return out;
  };
  // Replies 2 and 3 must include memory a, and replies 4 and 5 memory b, each with conflicted
  // false. Other memories may also appear.
  for (size_t i : {2u, 3u, 4u, 5u}) {
    const std::string& wanted = i < 4 ? a : b;
    const auto hits = memories(i);
    EXPECT_NE(std::find(hits.begin(), hits.end(), std::make_pair(wanted, false)), hits.end())
        << "find " << i + 1 << ": " << texts[i].second;
  }
  // The source key ends in the first 16 hex digits of the SHA-256 of the text, so the same text
  // always yields the same id.
  const std::string id_a = contract::memory_id(contract::MemoryKind::SemanticFact, "principal",
                                               "mcp-explicit-memory:" + base::sha256_hex(a).substr(0, 16), a);
  EXPECT_EQ(texts[0].second, R"({"memory_ids":[")" + id_a + R"("],"stored":1})");
  // The statement stands already: remembered, with the same id.
  EXPECT_EQ(texts[6], std::make_pair(false, texts[0].second));
}

}  // namespace
}  // namespace halvex::e2e

namespace halvex::e2e {
namespace {

// `write` does what its mode says: append keeps the text that was there,
// create never touches an existing file.
TEST_F(McpTest, WriteHonoursItsMode) {
  // `mode` is pasted as raw JSON so a non-string (1) can be sent. An empty mode leaves the member
  // out. "\\n" in C++ is the JSON escape for a line feed.
  auto write = [&](int id, const std::string& name, const std::string& content, const std::string& mode) {
    return tool_line(id, "write", R"({"uri":"pellor://resources/n/)" + name + R"(","content":")" + content + "\"" +
                                 (mode.empty() ? "" : R"(,"mode":)" + mode) + "}");
  };
  // Traced: a.md gets "first\n" (default mode), then "second\n" appended, then a create that must
  // fail. An append creates new.md. A create makes c.md, then "overwrite" and 1 are refused as
  // modes. d.md gets an explicit "replace". Finally all four files are read.
  Output o = mcp(write(1, "a.md", "first\\n", "") + write(2, "a.md", "second\\n", R"("append")") +
                 write(3, "a.md", "lost", R"("create")") + write(4, "new.md", "fresh", R"("append")") +
                 write(5, "c.md", "made", R"("create")") + write(6, "c.md", "again", R"("overwrite")") +
                 write(7, "c.md", "again", "1") + write(8, "d.md", "replaced", R"("replace")") +
                 tool_line(9, "read", R"({"uris":["pellor://resources/n/a.md","pellor://resources/n/new.md",)"
                                 R"("pellor://resources/n/c.md","pellor://resources/n/d.md"]})"));
  ASSERT_EQ(o.status, 0) << o.err;
  auto texts = tool_texts(o.out);
  ASSERT_EQ(texts.size(), 9u) << o.out;
  // Ids 1, 2, 4, 5 and 8 succeed. An append to a missing file creates it.
  for (size_t i : {0u, 1u, 3u, 4u, 7u}) EXPECT_FALSE(texts[i].first) << i << ": " << texts[i].second;
  EXPECT_TRUE(texts[2].first);
  // A create on an existing file is a non-retryable conflict, and a.md keeps its text.
  EXPECT_EQ(texts[2].second.rfind(R"({"code":"conflict","message":"pellor://resources/n/a.md already exists; )"
                                  R"(mode \"create\" writes only a new file","retryable":false,"request_id":"mcp-)",
                                  0),
            0u)
      << texts[2].second;
  // Ids 6 and 7: an unknown mode name and a non-string mode get the same refusal.
  for (size_t i : {5u, 6u}) {
    EXPECT_EQ(texts[i], std::make_pair(true, std::string(R"(mode must be "replace", "append" or "create")")));
  }
  // a.md shows the append kept the first text and the failed create lost nothing. c.md still holds
  // "made".
  EXPECT_EQ(texts[8].second,
            R"({"results":[{"content":"first\nsecond\n","uri":"pellor://resources/n/a.md"},)"
            R"({"content":"fresh","uri":"pellor://resources/n/new.md"},)"
            R"({"content":"made","uri":"pellor://resources/n/c.md"},)"
            R"({"content":"replaced","uri":"pellor://resources/n/d.md"}]})");
}

// Text in another case is found when the call asks, whichever engine
// searches: rg when it is on PATH, the built-in one when not.
TEST_F(McpTest, GrepFoldsCaseWhenAsked) {
  // The file has an ASCII line and a line with a non-ASCII letter, so folding is checked beyond
  // ASCII. The same pattern is sent with and without case_insensitive.
  const std::string input =
      tool_line(1, "write", R"({"uri":"pellor://resources/n/auth.py","content":"class OAuth2Client:\n    äpfel = 1\n"})") +
      tool_line(2, "grep", R"({"uri":"pellor://resources/n","pattern":"CLASS OAUTH2","case_insensitive":true})") +
      tool_line(3, "grep", R"({"uri":"pellor://resources/n","pattern":"CLASS OAUTH2"})") +
      tool_line(4, "grep", R"({"uri":"pellor://resources/n","pattern":"ÄPFEL","case_insensitive":true})");
  // Grep results come as the debug rendering of a result, wrapped as the string member "result".
  const std::string found = R"({"result":"GrepResult { matches: [GrepMatch { file: \"auth.py\", line: 1, )"
                            R"(content: \"class OAuth2Client:\" }], count: 1 }"})";
  const std::string none = R"({"result":"GrepResult { matches: [], count: 0 }"})";
  const std::string folded = R"({"result":"GrepResult { matches: [GrepMatch { file: \"auth.py\", line: 2, )"
                             R"(content: \"    äpfel = 1\" }], count: 1 }"})";
  // Two runs: PATH as the test inherited it (rg is used if present), then a PATH where rg cannot
  // be found, so the built-in engine answers. Both must give identical texts.
  for (const std::vector<std::string>& env : {std::vector<std::string>{}, std::vector<std::string>{"PATH=/nonexistent"}}) {
    // Each run starts with no data, so the second run's write is not reading state from the first.
    fsys::remove_all(dir_ / "data");
    Output o = mcp(input, env);
    ASSERT_EQ(o.status, 0) << o.err;
    auto texts = tool_texts(o.out);
    ASSERT_EQ(texts.size(), 4u) << o.out;
    const std::string engine = env.empty() ? "PATH as it is" : "no rg";
    EXPECT_EQ(texts[1], std::make_pair(false, found)) << engine;
    // Without case_insensitive the upper-case pattern matches nothing, and count is 0.
    EXPECT_EQ(texts[2], std::make_pair(false, none)) << engine;
    EXPECT_EQ(texts[3], std::make_pair(false, folded)) << engine;
  }
}

// `edit` replaces only an occurrence it can tell apart: an old_string found
// more than once needs more context or replace_all, and the file stays as
// it was.
TEST_F(McpTest, EditReplacesOnlyWhatItCanTellApart) {
  // One file per case: its starting text, the edit's arguments, and either the expected error or
  // success, plus the text a read must show afterwards.
  struct Case {
    const char* name;
    std::string text;
    std::string edit;   // the edit's arguments after its uri
    std::string error;  // empty: the edit succeeds
    std::string after;
  };
  const std::string foo = "one Foo two Foo three Foo";
  // "Foo" occurs 3 times in foo, so an edit of it without replace_all is refused.
  const std::string ambiguous = "old_string occurs 3 times; give more context or set replace_all";
  // Only the JSON boolean true enables replace_all: false and the string "true" are still refused
  // as ambiguous. "aa" in "aaaa" counts as 2 (at 0, then from 2), not 3, and replace_all gives
  // "bb". An empty new_string is refused. Each failure leaves the text as written.
  const Case cases[] = {
      {"unique", "alpha beta gamma", R"("old_string":"beta","new_string":"BETA")", "", "alpha BETA gamma"},
      {"ambiguous", foo, R"("old_string":"Foo","new_string":"X")", ambiguous, foo},
      {"ambiguous, replace_all false", foo, R"("old_string":"Foo","new_string":"X","replace_all":false)", ambiguous,
       foo},
      {"ambiguous, replace_all a text", foo, R"("old_string":"Foo","new_string":"X","replace_all":"true")", ambiguous,
       foo},
      {"more context", foo, R"("old_string":"two Foo","new_string":"two X")", "", "one Foo two X three Foo"},
      {"replace_all", foo, R"("old_string":"Foo","new_string":"X","replace_all":true)", "", "one X two X three X"},
      // Occurrences are counted as replace_all replaces them: not overlapping.
      {"overlapping", "aaaa", R"("old_string":"aa","new_string":"b")",
       "old_string occurs 2 times; give more context or set replace_all", "aaaa"},
      {"overlapping, replace_all", "aaaa", R"("old_string":"aa","new_string":"b","replace_all":true)", "", "bb"},
      {"not found", foo, R"("old_string":"Bar","new_string":"X")", "old_string was not found", foo},
      {"empty new_string", "alpha beta", R"("old_string":"beta","new_string":"")",
       "new_string must be a non-empty string", "alpha beta"},
  };
  std::string input;
  int id = 0;
  // Case i uses file i.md and three requests (write, edit, read) with ids running on from 1, so
  // replies 3i, 3i+1 and 3i+2 belong to case i.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string uri = "\"pellor://resources/n/" + std::to_string(i) + ".md\"";
    // The text goes through the JSON writer so any character in it is escaped.
    const std::string content = contract::to_json_compact(Value(cases[i].text));
    input += tool_line(++id, "write", "{\"uri\":" + uri + ",\"content\":" + content + "}");
    input += tool_line(++id, "edit", "{\"uri\":" + uri + "," + cases[i].edit + "}");
    input += tool_line(++id, "read", "{\"uris\":" + uri + "}");
  }
  Output o = mcp(input);
  ASSERT_EQ(o.status, 0) << o.err;
  auto texts = tool_texts(o.out);
  // Three replies per case.
  ASSERT_EQ(texts.size(), 3 * std::size(cases)) << o.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string uri = "pellor://resources/n/" + std::to_string(i) + ".md";
    // The write always succeeds, so each edit meets the case's own text.
    EXPECT_FALSE(texts[3 * i].first) << c.name << ": " << texts[3 * i].second;
    const std::string replaced = R"({"replaced":true,"uri":")" + uri + "\"}";
    // A failing edit answers the error text as an error. A succeeding one answers replaced:true
    // with its URI.
    EXPECT_EQ(texts[3 * i + 1], std::make_pair(!c.error.empty(), c.error.empty() ? replaced : c.error)) << c.name;
    // The read proves a refused edit changed nothing, and a good one changed exactly what was
    // asked.
    EXPECT_EQ(texts[3 * i + 2].second,
              R"({"results":[{"content":)" + contract::to_json_compact(Value(c.after)) + R"(,"uri":")" + uri + "\"}]}")
        << c.name;
  }
}

// A list of patterns finds the lines any of them matches, whichever engine
// searches, and the node limit counts the lines of the whole answer.
TEST_F(McpTest, GrepFindsAnyOfItsPatterns) {
  // The expected matches are the distinct lines the patterns match, sorted. When node_limit cuts
  // the answer short, which lines are kept is not fixed, so only the number is compared.
  struct Case {
    std::string args;                  // after the uri
    std::vector<std::string> matches;  // file:line:content, sorted
    std::optional<size_t> count;       // instead of the matches, when the limit picks which
    std::string error;
  };
  const std::string a1 = "a.py:1:import missing", a2 = "a.py:2:class FastAPI:", b1 = "b.md:1:fastapi docs",
                    b2 = "b.md:2:missing FastAPI both";
  // Traced for the first case: "missing" matches a1 and b2, and "FastAPI" matches a2 and b2, so
  // the answer is {a1, a2, b2} with b2 listed once. With the inline flag, "(?i)MISSING" matches a1
  // and b2, and "fastapi" matches b1 but not a2. The last case's three patterns match four lines,
  // cut to 3. The error cases show that the first element decides the "must be a string" refusal.
  const Case cases[] = {
      {R"("pattern":["missing","FastAPI"])", {a1, a2, b2}, {}, ""},
      {R"("pattern":"FastAPI")", {a2, b2}, {}, ""},
      {R"("pattern":["FastAPI"])", {a2, b2}, {}, ""},
      {R"("pattern":["FASTAPI","Missing"],"case_insensitive":true)", {a1, a2, b1, b2}, {}, ""},
      {R"("pattern":["FASTAPI","Missing"])", {}, {}, ""},
      // A flag stays within its own pattern.
      {R"("pattern":["(?i)MISSING","fastapi"])", {a1, b1, b2}, {}, ""},
      {R"("pattern":["missing","FastAPI"],"node_limit":2)", {}, 2, ""},
      {R"("pattern":["missing","FastAPI","docs"],"node_limit":3)", {}, 3, ""},
      {R"("pattern":["missing",3])", {}, {}, "pattern must contain only strings"},
      {R"("pattern":[3,"missing"])", {}, {}, "pattern must be a string"},
      {R"("pattern":[])", {}, {}, "pattern must be a string"},
  };
  // Two writes take ids 1 and 2. The grep for case i gets id i + 3 and reply i + 2.
  std::string input =
      tool_line(1, "write", R"({"uri":"pellor://resources/n/a.py","content":"import missing\nclass FastAPI:\n    pass\n"})") +
      tool_line(2, "write", R"({"uri":"pellor://resources/n/b.md","content":"fastapi docs\nmissing FastAPI both\n"})");
  for (size_t i = 0; i < std::size(cases); ++i) {
    input += tool_line(static_cast<int>(i) + 3, "grep", R"({"uri":"pellor://resources/n",)" + cases[i].args + "}");
  }
  // The matches of a GrepResult rendering as file:line:content, sorted, and
  // its count.
  auto matches = [](const std::string& text) {
    std::pair<std::vector<std::string>, size_t> out{};
    auto parsed = contract::from_json_text<Value>(text);
    if (!parsed.ok() || parsed->find("result") == nullptr) return out;
    const std::string& r = parsed->find("result")->as_string();
    const std::string file = "GrepMatch { file: \"", line_at = "\", line: ", content = ", content: \"", end = "\" }";
    // Continues from one past the last match, so every GrepMatch is visited once.
    for (size_t at = r.find(file); at != std::string::npos; at = r.find(file, at + 1)) {
      const size_t l = r.find(line_at, at), c = r.find(content, l), e = r.find(end, c);
      out.first.push_back(r.substr(at + file.size(), l - at - file.size()) + ":" +
                          r.substr(l + line_at.size(), c - l - line_at.size()) + ":" +
                          r.substr(c + content.size(), e - c - content.size()));
    }
    std::sort(out.first.begin(), out.first.end());
    const size_t count_at = r.rfind("count: ");
    // stoul stops at the first non-digit, here the " }" after the count.
    if (count_at != std::string::npos) out.second = std::stoul(r.substr(count_at + 7));
    return out;
  };
  // Each engine gets a fresh data directory and the same input, as in GrepFoldsCaseWhenAsked.
  for (const std::vector<std::string>& env : {std::vector<std::string>{}, std::vector<std::string>{"PATH=/nonexistent"}}) {
    fsys::remove_all(dir_ / "data");
    Output o = mcp(input, env);
    ASSERT_EQ(o.status, 0) << o.err;
    auto texts = tool_texts(o.out);
    ASSERT_EQ(texts.size(), std::size(cases) + 2) << o.out;
    const std::string engine = env.empty() ? "PATH as it is" : "no rg";
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      // Skips the two write replies.
      const auto& [error, text] = texts[i + 2];
      if (!c.error.empty()) {
        EXPECT_EQ(texts[i + 2], std::make_pair(true, c.error)) << engine << ": " << c.args;
        continue;
      }
      EXPECT_FALSE(error) << engine << ": " << c.args << ": " << text;
      const auto [found, count] = matches(text);
      if (c.count) {
        EXPECT_EQ(found.size(), *c.count) << engine << ": " << c.args << ": " << text;
        EXPECT_EQ(count, *c.count) << engine << ": " << c.args << ": " << text;
      } else {
        EXPECT_EQ(found, c.matches) << engine << ": " << c.args << ": " << text;
        // The count is the number of distinct lines, equal to the size of the sorted list.
        EXPECT_EQ(count, c.matches.size()) << engine << ": " << c.args << ": " << text;
      }
    }
  }
}

// A NUL in a pattern is refused with the same text by either engine, and a
// list longer than any one argument may be is searched.
TEST_F(McpTest, GrepRefusesANulAndSearchesAListOfAnyLength) {
  // With a step of 13, 15754 patterns are built, each "nowhere" plus a six-digit number, 13 bytes,
  // about 200 KiB in all. Only the final "FastAPI" matches.
  Value::Array long_list;
  for (size_t bytes = 0; bytes < 200 * 1024; bytes += 13) long_list.emplace_back("nowhere" + std::to_string(100000 + bytes));
  long_list.emplace_back("FastAPI");
  // Id 2 sends a single NUL pattern. Id 3 hides the NUL in the second pattern behind a valid one.
  // Id 4 sends the long list.
  const std::string input =
      tool_line(1, "write", R"({"uri":"pellor://resources/n/a.py","content":"import alpha\nclass FastAPI:\n"})") +
      tool_line(2, "grep", R"({"uri":"pellor://resources/n","pattern":"\u0000"})") +
      tool_line(3, "grep", R"({"uri":"pellor://resources/n","pattern":["alpha","alpha\u0000zzz"]})") +
      tool_line(4, "grep", R"({"uri":"pellor://resources/n","pattern":)" + contract::to_json_compact(Value(long_list)) + "}");
  // The common start of both refusals. The quoted pattern follows it.
  const std::string refused = R"({"code":"invalid_argument","message":"invalid operation: Invalid regex pattern: )"
                              R"(a NUL character is not allowed in a pattern: )";
  for (const std::vector<std::string>& env : {std::vector<std::string>{}, std::vector<std::string>{"PATH=/nonexistent"}}) {
    fsys::remove_all(dir_ / "data");
    Output o = mcp(input, env);
    ASSERT_EQ(o.status, 0) << o.err;
    auto texts = tool_texts(o.out);
    ASSERT_EQ(texts.size(), 4u) << o.out.substr(0, 2000);
    const std::string engine = env.empty() ? "PATH as it is" : "no rg";
    // In the JSON text, the NUL appears as \0 inside escaped quotes, so the message names the
    // offending pattern.
    const std::pair<std::string, std::string> quoted[] = {{texts[1].second, R"(\"\\0\")"},
                                                          {texts[2].second, R"(\"alpha\\0zzz\")"}};
    for (const auto& [text, pattern] : quoted) {
      EXPECT_EQ(text.rfind(refused + pattern + R"(","retryable":false,"request_id":"mcp-)", 0), 0u)
          << engine << ": " << text;
    }
    // Both NUL patterns are tool errors in both engines.
    EXPECT_TRUE(texts[1].first && texts[2].first) << engine;
    EXPECT_EQ(texts[3], std::make_pair(false, std::string(R"({"result":"GrepResult { matches: [GrepMatch { file: )"
                                                          R"(\"a.py\", line: 2, content: \"class FastAPI:\" }], )"
                                                          R"(count: 1 }"})")))
        << engine;
  }
}

// A pattern that does not compile is the caller's bad argument, whatever
// words it quotes, in either engine; a missing folder is still not found.
TEST_F(McpTest, GrepAnswersAPatternThatDoesNotCompileAsABadArgument) {
  // Builds a grep request line with the given arguments.
  auto line = [](int id, const std::string& args) {
    return "{\"id\":" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"grep","arguments":)" + args +
           "}}\n";
  };
  // Each pattern fails to compile: three through an unclosed parenthesis and one through an
  // unknown Unicode class. Each carries words found in other errors' messages, including the
  // system's description of ENOSPC, and all must still come back as invalid_argument.
  const std::string patterns[] = {"(not found", "(revision conflict", "\\p{Nope}",
                                  "(" + base::os_error_description(ENOSPC)};
  std::string input =
      R"({"id":1,"method":"tools/call","params":{"name":"write","arguments":{"uri":"pellor://resources/n/a.md",)"
      R"("content":"alpha\n"}}})" "\n";
  // Ids 2 to 5, each pattern after a valid "alpha" in a list.
  for (size_t i = 0; i < std::size(patterns); ++i) {
    input += line(static_cast<int>(i) + 2, R"({"uri":"pellor://resources/n","pattern":["alpha",)" +
                                               contract::to_json_compact(Value(patterns[i])) + "]}");
  }
  // A missing folder with a pattern that does not compile: the folder is reported not_found.
  input += line(9, R"({"uri":"pellor://resources/missing","pattern":"(not found"})");
  for (const std::vector<std::string>& env : {std::vector<std::string>{}, std::vector<std::string>{"PATH=/nonexistent"}}) {
    fsys::remove_all(dir_ / "data");
    Output o = mcp(input, env);
    ASSERT_EQ(o.status, 0) << o.err;
    auto texts = tool_texts(o.out);
    ASSERT_EQ(texts.size(), std::size(patterns) + 2) << o.out;
    const std::string engine = env.empty() ? "PATH as it is" : "no rg";
    // Starts at 1 to skip the write's reply.
    for (size_t i = 1; i < texts.size(); ++i) {
      const auto& [error, text] = texts[i];
      auto answer = contract::from_json_text<Value>(text);
      // Every grep reply must be a tool error whose text is a JSON object with a code, or the
      // checks below cannot run.
      ASSERT_TRUE(error && answer.ok() && answer->find("code")) << engine << ": " << text;
      // Only the final reply, the missing folder, expects not_found.
      const bool missing = i == texts.size() - 1;
      EXPECT_EQ(answer->find("code")->as_string(), missing ? "not_found" : "invalid_argument") << engine << ": " << text;
      EXPECT_FALSE(answer->find("retryable")->as_bool()) << engine << ": " << text;
    }
  }
}

// A long memory comes back as an excerpt, as a long document does.
TEST_F(McpTest, LongMemoryComesBackAsAnExcerpt) {
  // The repeated sentence pushes the note past 50000 characters. Its only unique sentence comes
  // last.
  std::string note = "Deployment checklist. ";
  while (note.size() < 50000) note += "The staging cluster rotates its certificates every ninety days. ";
  note += "Ask Priya about the quagga credentials.";
  // Sent in the plain-string form of messages, escaped by the JSON writer.
  const std::string args = contract::to_json_compact(Value::object({{"messages", Value(note)}}));
  Output o = mcp(R"({"id":1,"method":"tools/call","params":{"name":"remember","arguments":)" + args + "}}\n" +
                 R"({"id":2,"method":"tools/call","params":{"name":"find","arguments":{"query":"staging credentials"}}})" +
                 "\n");
  ASSERT_EQ(o.status, 0) << o.err;
  auto texts = tool_texts(o.out);
  ASSERT_EQ(texts.size(), 2u) << o.out.substr(0, 500);
  auto found = contract::from_json_text<Value>(texts[1].second);
  ASSERT_TRUE(found.ok()) << texts[1].second.substr(0, 500);
  std::vector<std::string> memories;
  for (const Value& hit : found->find("hits")->as_array()) {
    if (hit.find("domain")->as_string() == "memory") memories.push_back(hit.find("content")->as_string());
  }
  // Exactly one memory hit, the long note.
  ASSERT_EQ(memories.size(), 1u) << texts[1].second.substr(0, 500);
  // Around "credentials" at its end: no document holds either word, and the
  // longer wins the tie.
  EXPECT_LE(base::char_count(memories[0]), 1201u);
  // The excerpt ends where the note ends, around "credentials".
  EXPECT_TRUE(memories[0].ends_with("Ask Priya about the quagga credentials.")) << memories[0].substr(0, 300);
  // The whole find reply stays small even though the stored note is over 50000 characters.
  EXPECT_LT(texts[1].second.size(), 8000u);
}

// Traced: one file holds "zebra". find and search both reach it, even with limit given as the
// string "5" or as 4294967297. A limit of 0 and a blank query are refused with one shared message,
// and non-object arguments with another.
TEST_F(McpTest, FindAndSearchRunTheSearch) {
  Output o = mcp(tool_line(1, "write", R"({"uri":"pellor://resources/n/a.md","content":"the zebra crossing"})") +
                 tool_line(2, "find", R"({"query":"zebra"})") + tool_line(3, "search", R"({"query":"zebra","limit":"5"})") +
                 tool_line(4, "find", R"({"query":"zebra","limit":0})") + tool_line(5, "search", R"({"query":"   "})") +
                 tool_line(6, "find", R"(["zebra"])") + tool_line(7, "find", R"({"query":"zebra","limit":4294967297})"));
  ASSERT_EQ(o.status, 0) << o.err;
  auto texts = tool_texts(o.out);
  ASSERT_EQ(texts.size(), 7u) << o.out;
  // Ids 2, 3 and 7 return hits naming the written file.
  for (int i : {1, 2, 6}) {
    EXPECT_FALSE(texts[i].first) << texts[i].second;
    EXPECT_NE(texts[i].second.find(R"("source_id":"pellor://resources/n/a.md")"), std::string::npos) << texts[i].second;
  }
  // The shared refusal for a zero limit and a blank query, as a non-retryable invalid_argument.
  const std::string refused = R"({"code":"invalid_argument","message":"query must be non-empty and limit must be between 1 and 1000","retryable":false,"request_id":"mcp-)";
  EXPECT_TRUE(texts[3].first);
  EXPECT_EQ(texts[3].second.rfind(refused, 0), 0u) << texts[3].second;
  EXPECT_TRUE(texts[4].first);
  EXPECT_EQ(texts[4].second.rfind(refused, 0), 0u) << texts[4].second;
  // Arguments that are an array give no query at all.
  EXPECT_EQ(texts[5], std::make_pair(true, std::string("query must be a non-empty string")));
}

// A note another program made a sparse gigabyte (by ftruncate, so it takes
// no disk) is never read: find answers the other notes, read and an append
// refuse naming its size and the bound, and standard error names it once.
TEST_F(McpTest, ANoteTooLargeToReadIsNeverRead) {
  // The first run writes four small notes, all containing "meadowlark", under the user/notes
  // scope.
  std::string writes;
  int id = 0;
  for (const std::string name : {"a", "b", "c", "big"}) {
    writes += tool_line(++id, "write",
                   R"({"uri":"pellor://user/notes/)" + name + R"(.md","content":"meadowlark note )" + name + "\"}");
  }
  const Output written = mcp(writes);
  ASSERT_EQ(written.status, 0) << written.err;
  // Every write must succeed before the file is enlarged.
  for (const auto& [is_error, text] : tool_texts(written.out)) EXPECT_FALSE(is_error) << text;
  // The partition directory name comes from the same digest function the binary uses, for app a,
  // principal p and no workspace, so the test finds the stored file.
  const fsys::path big = dir_ / "data/partitions" /
                         partition::partition_digest(contract::PartitionKey{"a", "p", std::nullopt}) /
                         "pellor/user/notes/big.md";
  {
    // Opened without O_CREAT, so this fails unless the earlier write stored big.md at this path.
    const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << big;
    // Extends the file to 1 << 30 bytes without writing data, so it is sparse.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }

  // A second run over the same data: find, read, an append, then search.
  const Output o = mcp(tool_line(1, "find", R"({"query":"meadowlark"})") +
                       tool_line(2, "read", R"({"uris":"pellor://user/notes/big.md"})") +
                       tool_line(3, "write", R"({"uri":"pellor://user/notes/big.md","content":"more","mode":"append"})") +
                       tool_line(4, "search", R"({"query":"meadowlark note"})"));
  ASSERT_EQ(o.status, 0) << o.err;
  const auto texts = tool_texts(o.out);
  ASSERT_EQ(texts.size(), 4u) << o.out;
  // find and search both return hits from a, b and c, and never mention big.md.
  for (size_t i : {0u, 3u}) {
    EXPECT_FALSE(texts[i].first) << texts[i].second;
    for (const char* name : {"a", "b", "c"}) {
      const std::string source = R"("source_id":"pellor://user/notes/)" + std::string(name) + R"(.md")";
      EXPECT_NE(texts[i].second.find(source), std::string::npos) << texts[i].second;
    }
    EXPECT_EQ(texts[i].second.find("big.md"), std::string::npos) << texts[i].second;
  }
  // 1073741824 is the 1 << 30 set above. The second number is the bound the message states.
  const std::string too_large =
      "document too large to read: pellor://user/notes/big.md: 1073741824 bytes, more than 16777216";
  // read and the append both refuse with this message as invalid_argument.
  for (size_t i : {1u, 2u}) {
    EXPECT_TRUE(texts[i].first);
    EXPECT_EQ(texts[i].second.rfind(R"({"code":"invalid_argument","message":")" + too_large + "\"", 0), 0u)
        << texts[i].second;
  }
  // Standard error must name the oversized note once, and only once, across all four calls.
  const size_t told = o.err.find(too_large);
  EXPECT_NE(told, std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(too_large, told + 1), std::string::npos) << o.err;
  // The file keeps its size, so the refused append wrote nothing.
  EXPECT_EQ(fsys::file_size(big), uint64_t{1} << 30);
}

}  // namespace
}  // namespace halvex::e2e
