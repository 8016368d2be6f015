// A failure's code comes from what failed, never from the words of the URI
// or id the caller sent: through the built binary, over MCP and HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "contract/json.h"
#include "e2e/process.h"
#include "support/http_client.h"
#include "support/serve_process.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;
using contract::Value;
using testing::http;
using testing::Reply;
using testing::ServeProcess;

class ErrorCodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name make the folder differ per run and per test, so two runs
    // of this binary, or the two tests here, never share a data directory.
    dir_ = fsys::temp_directory_path() / ("halvex-codes-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run with the same pid and test name left, so the data directory
    // starts empty.
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }
  // The data directory the binary is given; it lies inside dir_, so TearDown removes it too.
  std::string data() const { return (dir_ / "data").string(); }
  fsys::path dir_;
};

// Names of what is missing: the first holds none of the words the code was
// once read from, the others one each.
const std::string kNames[] = {"absent", "revision conflict", "not found", "already exists"};

// What a failed call answered: its code, message and whether it can be
// retried; a success answers code "ok".
struct Answer {
  std::string code;
  std::string message;
  bool retryable = false;
  // The defaulted equality compares code, message and retryable together, which EXPECT_EQ relies
  // on; operator<< lets gtest print both sides of a mismatch.
  friend bool operator==(const Answer&, const Answer&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << a.code << " " << a.message << (a.retryable ? " (retryable)" : "");
  }
};

// Text that does not parse, is not an object or lacks "code" becomes code "unreadable" with the
// whole text as its message, so a malformed reply fails the comparisons and is shown in full.
Answer answer_of(const std::string& envelope) {
  auto parsed = contract::from_json_text<Value>(envelope);
  if (!parsed.ok() || !parsed->is_object() || parsed->find("code") == nullptr) return {"unreadable", envelope};
  return {parsed->find("code")->as_string(), parsed->find("message")->as_string(),
          parsed->find("retryable")->as_bool()};
}

// The answer of each tool call on the MCP server's output, in order.
std::vector<Answer> tool_answers(const std::string& out) {
  // Each complete line of the output is one JSON-RPC message; text after the last newline is never
  // read.
  std::vector<Answer> answers;
  size_t start = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start)) {
    auto line = contract::from_json_text<Value>(out.substr(start, nl - start));
    // Lines that are not JSON, or carry no "result", are skipped, so the answers hold only replies
    // to calls.
    if (!line.ok() || line->find("result") == nullptr) continue;
    const Value& result = *line->find("result");
    // The tool's text is taken from the first item of the result's content array; later items are
    // not read.
    const std::string text = result.find("content")->as_array()[0].find("text")->as_string();
    // A result holding an isError member carries the error envelope as its text; any other result
    // counts as a success and its text is dropped.
    answers.push_back(result.find("isError") != nullptr ? answer_of(text) : Answer{"ok", "", false});
  }
  return answers;
}

// Builds one newline-terminated tools/call request; the tool name goes in as is, so it must need
// no JSON escaping.
std::string tool_call(size_t id, const std::string& tool, const Value& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + contract::to_json_compact(arguments) + "}}\n";
}

// A call of a tool on a URI.
struct ToolCall {
  std::string tool;
  // Captureless lambdas in kUriTools convert to this plain function pointer.
  Value (*arguments)(const std::string& uri);
};

// The refused cases below index this array (0 read, 1 list, 5 forget), so its order matters.
const ToolCall kUriTools[] = {
    {"read", [](const std::string& uri) { return Value::object({{"uris", Value::array({Value(uri)})}}); }},
    {"list", [](const std::string& uri) { return Value::object({{"uri", Value(uri)}}); }},
    {"tree", [](const std::string& uri) { return Value::object({{"uri", Value(uri)}}); }},
    {"grep", [](const std::string& uri) { return Value::object({{"uri", Value(uri)}, {"pattern", Value("x")}}); }},
    {"glob", [](const std::string& uri) { return Value::object({{"uri", Value(uri)}, {"pattern", Value("*")}}); }},
    {"forget", [](const std::string& uri) { return Value::object({{"uri", Value(uri)}}); }},
};

// Resumes the search after the text just inserted, so a replacement that contains from is not
// replaced again; for example replaced("a a", " ", "%20") gives "a%20a".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A missing file answers not_found whatever its name holds: each tool
// answers for "revision conflict.md" what it answers for "absent.md", the
// name aside. A URI that does not parse, or a scope that does not exist, is
// a bad argument whatever words it holds.
TEST_F(ErrorCodesTest, McpAnswersByWhatFailedNotByTheWords) {
  std::string input;
  std::vector<std::string> uris;
  for (const std::string& name : kNames) {
    const std::string uri = "pellor://user/notes/" + name + ".md";
    for (const ToolCall& call : kUriTools) {
      // Each id is the count of calls so far, so answers[k] belongs to uris[k]; 4 names times 6
      // tools give 24 calls, grouped by name with the tools in kUriTools order.
      input += tool_call(uris.size(), call.tool, call.arguments(uri));
      uris.push_back(uri);
    }
  }
  // The index where the refused calls' answers begin, 24 here.
  const size_t missing = uris.size();
  struct Refused {
    std::string tool;
    Value arguments;
    std::string message;
  };
  const std::string fragment = "pellor://user/x.md#not found";
  // Scopes that do not exist and URIs with a fragment, each holding words that read like other
  // failures; each must be refused as a bad argument.
  const Refused refused[] = {
      {"write", Value::object({{"uri", Value("pellor://nosuch not found/x.md")}, {"content", Value("x")}}),
       "invalid pellor scope: nosuch not found"},
      {"write", Value::object({{"uri", Value("pellor://revision conflict/x.md")}, {"content", Value("x")}}),
       "invalid pellor scope: revision conflict"},
      {"write", Value::object({{"uri", Value(fragment)}, {"content", Value("x")}}), "invalid pellor URI: " + fragment},
      {"read", kUriTools[0].arguments(fragment), "invalid pellor URI: " + fragment},
      {"list", kUriTools[1].arguments(fragment), "invalid pellor URI: " + fragment},
      {"forget", kUriTools[5].arguments(fragment), "invalid pellor URI: " + fragment},
      {"read", kUriTools[0].arguments("pellor://user/x.md#revision conflict"),
       "invalid pellor URI: pellor://user/x.md#revision conflict"},
  };
  for (size_t i = 0; i < std::size(refused); ++i) input += tool_call(missing + i, refused[i].tool, refused[i].arguments);

  // One process answers every request fed on its stdin; a nonzero exit fails the test with its
  // stderr shown.
  Output o = run({"mcp", "--app-id", "a", "--principal-id", "p", "--data-dir", data(), "--test-provider",
                  "deterministic"},
                 input);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<Answer> answers = tool_answers(o.out);
  // One answer per call shows no reply was dropped; on a mismatch the raw output is printed.
  ASSERT_EQ(answers.size(), missing + std::size(refused)) << o.out;
  const size_t tools = std::size(kUriTools);
  for (size_t i = 0; i < missing; ++i) {
    SCOPED_TRACE(kUriTools[i % tools].tool + " " + uris[i]);
    // The same tool's answer for "absent": the first six calls are absent's, so i % tools is its
    // index.
    const Answer& absent = answers[i % tools];
    EXPECT_EQ(absent, (Answer{"not_found", "not found: " + uris[i % tools], false}));
    const Answer expected{absent.code, replaced(absent.message, uris[i % tools], uris[i]), absent.retryable};
    EXPECT_EQ(answers[i], expected);
  }
  for (size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(refused[i].tool + " " + refused[i].message);
    // Each refusal must be invalid_argument, not retryable, with exactly the expected message.
    EXPECT_EQ(answers[missing + i], (Answer{"invalid_argument", refused[i].message, false}));
  }
  // Nothing was written.
  for (const auto& entry : fsys::recursive_directory_iterator(data())) {
    // No refused write left a file named x.md anywhere under the data directory.
    EXPECT_NE(entry.path().filename(), "x.md") << entry.path();
  }
}

// A POST route on `path` with its body around the request's meta.
struct Route {
  std::string (*path)(const std::string& id);
  // Only the memories/get route puts the id in the body; the others carry it in the path.
  std::string (*body)(const std::string& meta, const std::string& id);
};

// Only spaces are escaped, the one character the names in kNames need in a path.
std::string escaped(const std::string& id) { return replaced(id, " ", "%20"); }

// The routes that read a record named by the caller's id: a missing one
// answers 404 whatever the id holds, as it does for "absent".
TEST_F(ErrorCodesTest, HttpAnswersByWhatFailedNotByTheWords) {
  // Nine POST routes; the bodies add the revision and confirmation fields those routes take.
  const Route routes[] = {
      {[](const std::string& id) { return "/api/v1/resources/" + escaped(id) + "/status"; },
       [](const std::string& meta, const std::string&) { return "{" + meta + "}"; }},
      {[](const std::string& id) { return "/api/v1/resources/" + escaped(id) + "/sync"; },
       [](const std::string& meta, const std::string&) {
         return "{" + meta + R"(,"content_digest":"sha256:1","revision":"1"})";
       }},
      {[](const std::string& id) { return "/api/v1/resources/" + escaped(id) + "/remove"; },
       [](const std::string& meta, const std::string&) { return "{" + meta + "}"; }},
      {[](const std::string&) { return std::string("/api/v1/memories/get"); },
       [](const std::string& meta, const std::string& id) {
         return "{" + meta + R"(,"memory_id":)" + contract::to_json_compact(Value(id)) + "}";
       }},
      {[](const std::string& id) { return "/api/v1/memories/" + escaped(id) + "/apply"; },
       [](const std::string& meta, const std::string&) {
         return "{" + meta + R"(,"expected_revision":1,"user_confirmed":true})";
       }},
      {[](const std::string& id) { return "/api/v1/memories/" + escaped(id) + "/archive"; },
       [](const std::string& meta, const std::string&) { return "{" + meta + R"(,"expected_revision":1})"; }},
      {[](const std::string& id) { return "/api/v1/memories/" + escaped(id) + "/delete"; },
       [](const std::string& meta, const std::string&) { return "{" + meta + R"(,"expected_revision":1})"; }},
      {[](const std::string& id) { return "/api/v1/skills/candidates/" + escaped(id) + "/approve"; },
       [](const std::string& meta, const std::string&) {
         return "{" + meta + R"(,"expected_revision":1,"user_confirmed":true})";
       }},
      {[](const std::string& id) { return "/api/v1/skills/candidates/" + escaped(id) + "/reject"; },
       [](const std::string& meta, const std::string&) {
         return "{" + meta + R"(,"expected_revision":1,"user_confirmed":true})";
       }},
  };
  // Starts the server on the fixture's data directory; its token authorizes every call below.
  ServeProcess serve(data(), {"--test-provider", "deterministic"});
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  const std::vector<std::string> auth = {"Authorization: Bearer " + serve.token(), "Content-Type: application/json"};
  // The meta shared by every call, naming the same app and principal as the MCP test.
  const std::string meta = R"("meta":{"request_id":"q","partition":{"app_id":"a","principal_id":"p"}})";
  for (const Route& route : routes) {
    // "absent" is the baseline, the one name that holds none of the words.
    const Reply absent = http("POST", serve.url(route.path(kNames[0])), auth, route.body(meta, kNames[0]));
    SCOPED_TRACE(route.path(kNames[0]));
    EXPECT_EQ(absent.status, 404) << absent.body;
    const Answer absent_answer = answer_of(absent.body);
    EXPECT_EQ(absent_answer.code, "not_found") << absent.body;
    EXPECT_EQ(absent_answer.message.rfind("not found: pellor://", 0), 0u) << absent.body;
    // kNames includes "absent" itself, so the baseline is compared with a fresh call too.
    for (const std::string& id : kNames) {
      SCOPED_TRACE(id);
      const Reply reply = http("POST", serve.url(route.path(id)), auth, route.body(meta, id));
      // Status, code and retryable must match the baseline; messages are not compared, since they
      // name the id.
      EXPECT_EQ(reply.status, absent.status) << reply.body;
      const Answer answer = answer_of(reply.body);
      EXPECT_EQ(answer.code, absent_answer.code) << reply.body;
      EXPECT_EQ(answer.retryable, absent_answer.retryable) << reply.body;
    }
  }
  // A folder that is not there, whatever its path holds, is the caller's
  // bad argument, named in its own words.
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    // A path inside the scratch folder that is never created, so registering it must fail.
    const std::string folder = (dir_ / name).string();
    const Reply registered =
        http("POST", serve.url("/api/v1/resources/register"), auth,
             "{" + meta + R"(,"resource":{"resource_id":"r1","kind":"directory","source":{"kind":"directory",)" +
                 R"("external_path":)" + contract::to_json_compact(Value(folder)) +
                 R"(,"content_digest":"sha256:1","revision":"1"}}})");
    EXPECT_EQ(registered.status, 400) << registered.body;
    const Answer answer = answer_of(registered.body);
    EXPECT_EQ(answer.code, "invalid_argument") << registered.body;
    // The message must name the folder exactly as it was sent.
    EXPECT_NE(answer.message.find(folder), std::string::npos) << registered.body;
  }
  // Asks the server to stop; it must accept with 202 and then exit with status 0.
  EXPECT_EQ(http("POST", serve.url("/shutdown"), {"Authorization: Bearer " + serve.token()}).status, 202);
  EXPECT_EQ(serve.child().wait().status, 0);
}

}  // namespace
}  // namespace halvex::e2e
