// MCP calls answer what they stored, through the built binary: a call that
// fails stores nothing, a statement remembered before is remembered, and a
// search fills its limit from the documents that are there, also after a
// restart and over HTTP.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "contract/json.h"
#include "contract/memory.h"
#include "e2e/serve_calls.h"
#include "support/scratch_dir.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;
using contract::Value;
using testing::ScratchDir;
using testing::ServeProcess;

std::string memory_id(const std::string& content) {
  return contract::memory_id(contract::MemoryKind::SemanticFact, "principal",
                             "mcp-explicit-memory:" + base::sha256_hex(content).substr(0, 16), content);
}

// Where a memory's record is stored.
std::string record_uri(const std::string& id) {
  return "pellor://user/memories/records/" + base::sha256_hex(id) + ".json";
}

// `text` with the digits after each "mcp-" and "resource-" (request ids and
// resource ids, made from the clock) written as one "N".
std::string masked(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    out += text[i++];
    if (!out.ends_with("mcp-") && !out.ends_with("resource-")) continue;
    if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) out += 'N';
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  }
  return out;
}

// The source of each hit of a find or search answer, one a line.
std::string hit_sources(const std::string& text) {
  auto answer = contract::from_json_text<Value>(text);
  if (!answer.ok() || answer->find("hits") == nullptr) return "not an answer: " + text;
  std::string out;
  for (const Value& hit : answer->find("hits")->as_array()) {
    out += hit.find("source")->find("source_id")->as_string() + "\n";
  }
  return out;
}

// How many hits a find or search answers.
std::string hit_count(const std::string& text) {
  auto answer = contract::from_json_text<Value>(text);
  if (!answer.ok() || answer->find("hits") == nullptr) return "not an answer: " + text;
  return std::to_string(answer->find("hits")->as_array().size());
}

// The state and revision of the memory record a read answers.
std::string record_state(const std::string& text) {
  auto answer = contract::from_json_text<Value>(text);
  if (!answer.ok() || answer->find("results") == nullptr) return "not an answer: " + text;
  auto record = contract::from_json_text<Value>(answer->find("results")->as_array()[0].find("content")->as_string());
  if (!record.ok()) return "not a record: " + text;
  return record->find("state")->as_string() + " " + contract::to_json_compact(*record->find("revision"));
}

// One tool call and what it answers, as `view` shows the answer's text; a
// step without a tool stops halvex and starts it again on the same data.
struct Step {
  std::string tool;
  std::string args;
  bool error = false;
  std::string answer;
  std::function<std::string(const std::string&)> view = masked;
};

const Step kRestart{};

std::string call_line(size_t id, const Step& step) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + step.tool +
         "\",\"arguments\":" + step.args + "}}\n";
}

// Whether each reply is an error, and its text, in order.
std::vector<std::pair<bool, std::string>> tool_texts(const std::string& out) {
  std::vector<std::pair<bool, std::string>> texts;
  size_t start = 0;
  while (start < out.size()) {
    const size_t nl = out.find('\n', start);
    auto reply = contract::from_json_text<Value>(out.substr(start, nl - start));
    start = nl == std::string::npos ? out.size() : nl + 1;
    if (!reply.ok() || reply->find("result") == nullptr) continue;
    const Value& result = *reply->find("result");
    texts.emplace_back(result.find("isError") != nullptr,
                       result.find("content")->as_array()[0].find("text")->as_string());
  }
  return texts;
}

class McpWholeCallsTest : public ::testing::Test {
 protected:
  std::string data() const { return dir_ / "data"; }
  Output mcp(const std::string& input) {
    return run({"mcp", "--app-id", "a", "--principal-id", "p", "--data-dir", data(), "--test-provider",
                "deterministic"},
               input);
  }
  // Runs the steps, a process from one restart to the next, and checks
  // every answer.
  void check(const std::string& name, const std::vector<Step>& steps) {
    std::vector<const Step*> run_steps;
    const auto finish_run = [&] {
      if (run_steps.empty()) return;
      std::string input;
      for (size_t i = 0; i < run_steps.size(); ++i) input += call_line(i + 1, *run_steps[i]);
      const Output o = mcp(input);
      ASSERT_EQ(o.status, 0) << name << ": " << o.err;
      const auto texts = tool_texts(o.out);
      ASSERT_EQ(texts.size(), run_steps.size()) << name << ": " << o.out.substr(0, 2000);
      for (size_t i = 0; i < texts.size(); ++i) {
        const Step& step = *run_steps[i];
        EXPECT_EQ(texts[i].first, step.error) << name << ": " << step.tool << " " << step.args << ": " << texts[i].second;
        EXPECT_EQ(step.view(texts[i].second), step.answer) << name << ": " << step.tool << " " << step.args;
      }
      run_steps.clear();
    };
    for (const Step& step : steps) {
      if (step.tool.empty()) {
        finish_run();
      } else {
        run_steps.push_back(&step);
      }
    }
    finish_run();
  }

  ScratchDir dir_;
};

// A write's answer, its id left out.
std::string write_answer(const std::string& text) {
  const size_t uri = text.find(R"(","uri":)");
  return uri == std::string::npos ? text : text.substr(uri + 2);
}

// A forget's answer up to the URI of its receipt (its times left out).
std::string receipt_uri(const std::string& text) {
  const size_t end = text.find(R"(.md\")");
  return end == std::string::npos ? text : text.substr(0, end + 5);
}

std::string repeated(const std::string& word, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += word + " ";
  return text;
}

Step write_step(const std::string& uri, const std::string& content) {
  return Step{"write", "{\"uri\":" + quoted(uri) + ",\"content\":" + quoted(content) + "}", false,
              R"("uri":")" + uri + "\"}", write_answer};
}

Step forget_step(const std::string& uri) {
  return Step{"forget", "{\"uri\":" + quoted(uri) + "}", false,
              R"({"receipt":"MutationReceipt { operation: \"delete\", uri: \")" + uri + R"(\")", receipt_uri};
}

// The four kinds of call that stored part of what they were asked, each
// with what is stored after it.
TEST_F(McpWholeCallsTest, CallsStoreWholeOrNothing) {
  const std::string force = "Never force-push main.";
  const std::string staging = "Deploys go through staging first.";
  const std::string tags = "Tag releases vN.N.N.";
  const std::string ids_force = R"({"memory_ids":[")" + memory_id(force) + R"("],"stored":1})";
  const fsys::path readme = dir_ / "project/README.md";
  fsys::create_directories(readme.parent_path());
  std::ofstream(readme) << "# project\n";

  // n0 to n5 hold "alpha" six times down to once.
  const std::string n = "pellor://resources/notes/n";
  std::vector<Step> forgetting;
  for (size_t i = 0; i < 6; ++i) {
    forgetting.push_back(write_step(n + std::to_string(i) + ".md", repeated("alpha", 6 - i) + "note"));
  }
  const std::string n012 = n + "0.md\n" + n + "1.md\n" + n + "2.md\n";
  const std::string n234 = n + "2.md\n" + n + "3.md\n" + n + "4.md\n";
  const Step find_three{"find", R"({"query":"alpha","limit":3})", false, n234, hit_sources};
  for (const Step& step : std::vector<Step>{
           {"find", R"({"query":"alpha","limit":3})", false, n012, hit_sources}, forget_step(n + "0.md"),
           forget_step(n + "1.md"), find_three,
           {"search", R"({"query":"alpha","limit":3})", false, n234, hit_sources}, kRestart, find_three}) {
    forgetting.push_back(step);
  }

  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"remember twice",
       {{"remember", R"({"messages":)" + quoted(force) + "}", false, ids_force},
        {"remember", R"({"messages":)" + quoted(force) + "}", false, ids_force},
        // Applied once, never written again.
        {"read", R"({"uris":)" + quoted(record_uri(memory_id(force))) + "}", false, "active 2", record_state},
        {"remember", R"({"messages":[{"content":)" + quoted(force) + R"(},{"content":)" + quoted(tags) + "}]}", false,
         R"({"memory_ids":[")" + memory_id(force) + R"(",")" + memory_id(tags) + R"("],"stored":2})"},
        kRestart,
        {"remember", R"({"messages":[{"content":)" + quoted(force) + "}]}", false, ids_force}}},
      {"remember a list with a bad entry",
       {{"remember",
         R"({"messages":[{"content":)" + quoted(staging) + R"(},{"content":""},{"content":)" + quoted(tags) + "}]}",
         true, "messages: the content to remember is empty"},
        {"remember", R"({"messages":[{"content":)" + quoted(staging) + R"(},{"content":" \n"}]})", true,
         "messages: the content to remember is empty"},
        {"remember", R"({"messages":[{"content":)" + quoted(staging) + R"(},{"content":5}]})", true,
         "message.content must be a string"},
        {"remember", R"({"messages":[{"content":)" + quoted(staging) + R"(},"Tag releases."]})", true,
         "message.content must be a string"},
        {"list", R"({"uri":"pellor://user/memories/records"})", true,
         R"({"code":"not_found","message":"not found: pellor://user/memories/records","retryable":false,)"
         R"("request_id":"mcp-N"})"},
        {"find", R"({"query":"deploys staging tag releases"})", false, "", hit_sources},
        // The retry without the bad entry stores both.
        {"remember", R"({"messages":[{"content":)" + quoted(staging) + R"(},{"content":)" + quoted(tags) + "}]}",
         false, R"({"memory_ids":[")" + memory_id(staging) + R"(",")" + memory_id(tags) + R"("],"stored":2})"}}},
      {"add_resource of a file",
       {{"add_resource", R"({"path":)" + quoted(readme.string()) + "}", true,
         R"({"code":"invalid_argument","message":")" + readme.string() + R"(: only directory sources can be )"
         R"(indexed; register the containing directory","retryable":false,"request_id":"mcp-N"})"},
        {"list", R"({"uri":"pellor://queue/resources"})", true,
         R"({"code":"not_found","message":"not found: pellor://queue/resources","retryable":false,)"
         R"("request_id":"mcp-N"})"}}},
      {"find after forget", forgetting},
  };
  for (const Case& c : cases) {
    fsys::remove_all(data());
    check(c.name, c.steps);
  }
}

// A document that is no longer there, forgotten or with a folder at its
// path, takes no place among the hits and fails no search: over MCP, after
// a restart, and over HTTP.
TEST_F(McpWholeCallsTest, DocumentsNoLongerThereTakeNoPlace) {
  // Whale k holds "narwhal" k + 1 times; the 25 that hold it most are
  // forgotten.
  const std::string w = "pellor://resources/whales/w";
  std::vector<Step> steps;
  for (size_t k = 0; k < 40; ++k) {
    steps.push_back(write_step(w + std::to_string(k) + ".md", repeated("narwhal", k + 1) + "whale"));
  }
  for (size_t k = 15; k < 40; ++k) steps.push_back(forget_step(w + std::to_string(k) + ".md"));
  // A folder where a forgotten document was.
  for (const Step& step : {write_step("pellor://user/note.md", "okapi"),
                           write_step("pellor://user/other.md", "an okapi in the forest"),
                           forget_step("pellor://user/note.md"),
                           write_step("pellor://user/note.md/child.md", "a child of the note")}) {
    steps.push_back(step);
  }
  const std::vector<uint32_t> limits = {5, 10, 15, 20, 25};
  const auto queries = [&](std::vector<Step>& to) {
    for (const uint32_t limit : limits) {
      for (const char* tool : {"find", "search"}) {
        to.push_back({tool, R"({"query":"narwhal","limit":)" + std::to_string(limit) + "}", false,
                      std::to_string(std::min(limit, 15u)), hit_count});
      }
    }
    for (const char* query : {"okapi", "an okapi in the forest", "`okapi`"}) {
      for (const char* tool : {"find", "search"}) {
        to.push_back({tool, R"({"query":)" + quoted(query) + "}", false, "pellor://user/other.md\n", hit_sources});
      }
    }
  };
  queries(steps);
  steps.push_back(kRestart);
  queries(steps);
  check("forgotten notes and a folder", steps);

  ServeProcess serve(data(), {"--test-provider", "deterministic"});
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  for (const uint32_t limit : limits) {
    const Reply found = post(serve, "/api/v1/search", R"(,"query":"narwhal","limit":)" + std::to_string(limit));
    EXPECT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(hit_count(found.body), std::to_string(std::min(limit, 15u))) << limit;
  }
  const Reply okapi = search(serve, "okapi");
  EXPECT_EQ(okapi.status, 200) << okapi.body;
  EXPECT_EQ(hit_sources(okapi.body), "pellor://user/other.md\n");
  const Reply bundle = post(serve, "/api/v1/assemble",
                            R"(,"intent":"okapi","phase":"discover","risk":"low","budget":{"max_tokens":2000})");
  EXPECT_EQ(bundle.status, 200) << bundle.body;
  EXPECT_NE(bundle.body.find(R"("source_id":"pellor://user/other.md")"), std::string::npos) << bundle.body;
  EXPECT_EQ(bundle.body.find(R"(pellor://user/note.md")"), std::string::npos) << bundle.body;
  shut_down(serve);
}

// `remember` of a statement whose memory is stored already: a candidate left
// by a call that failed is applied, one in effect is answered, and a retired
// one refuses the call before anything of it is stored.
TEST_F(McpWholeCallsTest, RememberMeetsTheStoredMemory) {
  const std::string pending = "Run the linters before pushing.";
  const std::string retired = "Deploy on Fridays.";
  const std::string fresh = "Keep the changelog current.";
  {
    ServeProcess serve(data(), {"--test-provider", "deterministic"});
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    // As remember proposes them.
    for (const std::string& content : {pending, retired}) {
      const std::string subject = "mcp-explicit-memory:" + base::sha256_hex(content).substr(0, 16);
      const Reply proposed =
          post(serve, "/api/v1/memories/propose",
               R"(,"kind":"semantic_fact","content":)" + quoted(content) + R"(,"scope":"principal","subject":)" +
                   quoted(subject) + R"(,"activation":"explicit")");
      ASSERT_EQ(proposed.status, 200) << proposed.body;
    }
    const Reply archived =
        post(serve, "/api/v1/memories/" + memory_id(retired) + "/archive", R"(,"expected_revision":1)");
    ASSERT_EQ(archived.status, 200) << archived.body;
    shut_down(serve);
  }
  const std::string refused = R"({"code":"invalid_argument","message":"memory )" + memory_id(retired) +
                              R"( is archived and is not remembered again","retryable":false,"request_id":"mcp-N"})";
  check("stored memories",
        {{"remember", R"({"messages":[{"content":)" + quoted(fresh) + R"(},{"content":)" + quoted(retired) + "}]}", true,
          refused},
         {"read", R"({"uris":)" + quoted(record_uri(memory_id(fresh))) + "}", true,
          R"({"code":"not_found","message":"not found: )" + record_uri(memory_id(fresh)) +
              R"(","retryable":false,"request_id":"mcp-N"})"},
         {"read", R"({"uris":)" + quoted(record_uri(memory_id(retired))) + "}", false, "archived 2", record_state},
         {"remember", R"({"messages":)" + quoted(pending) + "}", false,
          R"({"memory_ids":[")" + memory_id(pending) + R"("],"stored":1})"},
         {"read", R"({"uris":)" + quoted(record_uri(memory_id(pending))) + "}", false, "active 2", record_state},
         {"remember", R"({"messages":)" + quoted(fresh) + "}", false,
          R"({"memory_ids":[")" + memory_id(fresh) + R"("],"stored":1})"}});
}

}  // namespace
}  // namespace halvex::e2e
