// Names and paths the file system cannot take, and what a start finds noted
// that it cannot finish, through the built binary: a write is refused before
// anything is noted or made, and no start is stopped by one document.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/mcp_session.h"
#include "e2e/serve_calls.h"
#include "support/scratch_dir.h"
#include "support/tree_snapshot.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;
using testing::ScratchDir;

// Notes `uri` pending in the partition's lexical index, as a write or a
// removal stopped halfway leaves it (the partition is not open).
void note_pending(const std::string& data, const std::string& uri) {
  const std::string index = (partition_root(data) / "indexes/lexical.sqlite").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO pending(uri) VALUES (?)", -1, &insert, nullptr), SQLITE_OK);
  sqlite3_bind_text(insert, 1, uri.c_str(), static_cast<int>(uri.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

std::string note_uri(const std::string& name) { return "pellor://user/notes/" + name; }

// Whether `read` of `uri` answers `text` as its content.
bool reads(McpSession& mcp, const std::string& uri, const std::string& text) {
  const std::string answer = mcp.call("read", R"({"uris":)" + quoted(uri) + "}");
  return answer.find(R"("content":)" + quoted(text)) != std::string::npos;
}

std::string write_args(const std::string& uri, const std::string& content) {
  return R"({"uri":)" + quoted(uri) + R"(,"content":)" + quoted(content) + "}";
}

// A name longer than a name may be, or a path of short names longer than
// a path may be, is refused naming the limit: nothing is noted, no folder
// is made, and the partition starts again and answers.
TEST(RefusedNamesE2e, ANameOrPathTooLongIsRefusedBeforeAnythingIsMade) {
  ScratchDir scratch;
  const std::string data = scratch.path() + "/data";
  std::string deep;
  while (deep.size() < 4300) deep += "d/";
  const struct {
    const char* what;
    std::string uri;
    std::string refusal;
  } cases[] = {
      {"a name of 300 bytes", note_uri(std::string(300, 'x') + ".md"),
       "pellor URI has a name too long for the file system: "},
      {"a path of 4,300 bytes", note_uri(deep + "z.md"), "pellor URI makes a path too long for the file system: "},
      {"the same in a mirror", "pellor://resources/r/" + std::string(300, 'y') + ".md",
       "pellor URI has a name too long for the file system: "},
  };
  {
    McpSession mcp(data);
    ASSERT_EQ(mcp.call("write", write_args(note_uri("a.md"), "alpha words")).find("error"), std::string::npos);
    ASSERT_EQ(mcp.call("write", write_args("pellor://resources/r/b.md", "beta words")).find("error"),
              std::string::npos);
    const std::string pellor = (partition_root(data) / "pellor").string();
    const auto before = testing::tree_of(pellor);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string answer = mcp.call("write", write_args(c.uri, "x"));
      EXPECT_TRUE(answer.starts_with("error: ")) << answer;
      EXPECT_NE(answer.find("invalid_argument"), std::string::npos) << answer;
      EXPECT_NE(answer.find(c.refusal), std::string::npos) << answer;
      EXPECT_NE(answer.find(" bytes, more than "), std::string::npos) << answer;
    }
    EXPECT_EQ(testing::tree_of(pellor), before);
  }
  McpSession again(data);
  EXPECT_TRUE(reads(again, note_uri("a.md"), "alpha words"));
  EXPECT_NE(again.call("find", R"({"query":"alpha"})").find(note_uri("a.md")), std::string::npos);
}

// A note a stopped write left of a name the file system cannot take (as an
// earlier version wrote it) holds no document: the start goes on.
TEST(RefusedNamesE2e, ANoteOfANameTooLongStopsNoStart) {
  ScratchDir scratch;
  const std::string data = scratch.path() + "/data";
  {
    McpSession mcp(data);
    ASSERT_EQ(mcp.call("write", write_args(note_uri("a.md"), "alpha words")).find("error"), std::string::npos);
  }
  note_pending(data, note_uri(std::string(300, 'x') + ".md"));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    McpSession mcp(data);
    EXPECT_TRUE(reads(mcp, note_uri("a.md"), "alpha words"));
    EXPECT_NE(mcp.call("find", R"({"query":"alpha"})").find(note_uri("a.md")), std::string::npos);
  }
  const Output doctor = run({"doctor", "--app-id", "a", "--principal-id", "p", "--data-dir", data});
  EXPECT_EQ(doctor.status, 0) << doctor.err;
}

// A noted document whose file cannot be read (one far larger than a
// document may be) stops nothing: the start serves the rest, names it in
// its log and in the capability report, and finishes it once it can be
// read.
TEST(RefusedNamesE2e, AStartThatCannotFinishANotedDocumentServesAndNamesIt) {
  ScratchDir scratch;
  const std::string data = scratch.path() + "/data";
  {
    McpSession mcp(data);
    ASSERT_EQ(mcp.call("write", write_args(note_uri("a.md"), "alpha words")).find("error"), std::string::npos);
    ASSERT_EQ(mcp.call("write", write_args(note_uri("big.md"), "beta words")).find("error"), std::string::npos);
  }
  const fsys::path big = partition_root(data) / "pellor/user/notes/big.md";
  fsys::resize_file(big, uintmax_t{1} << 30);
  note_pending(data, note_uri("big.md"));
  {
    McpSession mcp(data);
    EXPECT_TRUE(reads(mcp, note_uri("a.md"), "alpha words"));
    EXPECT_NE(mcp.call("find", R"({"query":"alpha"})").find(note_uri("a.md")), std::string::npos);
    const std::string health = mcp.call("health", "{}");
    EXPECT_NE(health.find("\"healthy\":true"), std::string::npos) << health;
    EXPECT_NE(health.find(note_uri("big.md")), std::string::npos) << health;
    mcp.child().close_stdin();
    const Output done = mcp.child().wait();
    EXPECT_NE(done.err.find("its index entries not yet: " + note_uri("big.md")), std::string::npos) << done.err;
  }
  // Once it can be read, the next start finishes it.
  { std::ofstream(big, std::ios::trunc) << "gamma words"; }
  McpSession mcp(data);
  EXPECT_NE(mcp.call("find", R"({"query":"gamma"})").find(note_uri("big.md")), std::string::npos);
  const std::string health = mcp.call("health", "{}");
  EXPECT_EQ(health.find(note_uri("big.md")), std::string::npos) << health;
}

}  // namespace
}  // namespace halvex::e2e
