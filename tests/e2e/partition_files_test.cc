// The data root's and the partition's own files as another program may leave
// them: a FIFO or a link where a file was, something other than a directory
// where records are listed. Driven through the built binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "contract/json.h"
#include "e2e/process.h"
#include "storage/data_root.h"
#include "support/http_client.h"
#include "support/scratch_dir.h"
#include "support/serve_process.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;
using testing::ScratchDir;

// Far beyond a start's usual time, even under the sanitizers: a start that
// waits on a FIFO or reads without end fails instead of holding the suite.
constexpr std::chrono::seconds kStartLimit{30};

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs halvex to its end, or kills it once `limit` has passed (its status is
// then 128 + SIGKILL).
Output run_within(const std::vector<std::string>& args, std::chrono::seconds limit) {
  Child child(args);
  child.close_stdin();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    siginfo_t info{};
    // Looked at, not reaped: wait() reaps it and collects its output.
    if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child.signal(SIGKILL);
      break;
    }
    child.collect_err();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return child.wait();
}

std::vector<std::string> command(const std::string& verb, const std::string& data) {
  return {verb, "--app-id", "a", "--principal-id", "p", "--data-dir", data};
}

// The last line of a text that ends in a line feed.
std::string last_line(const std::string& text) {
  const size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
  const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// What stands at a path, not following a link: its type and, for a link,
// where it leads; for a regular file, its bytes.
std::string standing(const fsys::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "link to " + fsys::read_symlink(p).string();
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) return "directory";
  return "file " + slurp(p);
}

// A FIFO or a link at a manifest, the token file or a map, at rest: serve
// and doctor end at once with an error naming the file, and nothing is read
// or written where a link leads.
TEST(PartitionFilesE2e, AFifoOrALinkAtAFileStopsTheStartNamingIt) {
  ScratchDir dir;
  const std::string data = dir / "data";
  const Output made = run_within(command("doctor", data), kStartLimit);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string partition =
      "partitions/" + partition::partition_digest(contract::PartitionKey{"a", "p", std::nullopt});
  struct File {
    std::string rel;      // below the data root
    std::string context;  // the error's words before the path
    std::string good;     // a sound content, for a link to a copy of it
    bool doctor;          // doctor reads it too (serve alone writes the token)
  };
  const File files[] = {
      {"service-manifest.json", "open manifest ", slurp(dir / "data/service-manifest.json"), true},
      {partition + "/manifest.json", "open manifest ", slurp(dir / ("data/" + partition + "/manifest.json")), true},
      {partition + "/repositories/id-map.json", "read id map at ", "{}\n", true},
      {partition + "/repositories/content-hashes.json", "read content hash repository at ", "{}\n", true},
      {"local-auth-token", "open ", "halvex-an-older-token", false},
  };
  struct Kind {
    const char* name;
    std::function<void(const fsys::path& at, const fsys::path& copy)> make;
    std::string why;
  };
  const Kind kinds[] = {
      {"fifo", [](const fsys::path& at, const fsys::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to /dev/zero", [](const fsys::path& at, const fsys::path&) { fsys::create_symlink("/dev/zero", at); },
       "a symbolic link, not followed"},
      {"link to a sound copy", [](const fsys::path& at, const fsys::path& copy) { fsys::create_symlink(copy, at); },
       "a symbolic link, not followed"},
  };
  int round = 0;
  for (const File& f : files) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(f.rel + ": " + k.name);
      const fsys::path root = dir / ("round-" + std::to_string(++round));
      fsys::create_directories(root);
      fsys::copy(data, root / "data", fsys::copy_options::recursive);
      const fsys::path at = root / "data" / f.rel;
      const fsys::path copy = root / "copy";
      std::ofstream(copy, std::ios::binary) << f.good;
      fsys::remove(at);
      k.make(at, copy);
      const std::string before = standing(at);
      const std::string expected = "halvex: " + f.context + at.string() + ": " + k.why;
      for (const char* verb : {"serve", "doctor"}) {
        if (std::string(verb) == "doctor" && !f.doctor) continue;
        const Output o = run_within(command(verb, (root / "data").string()), kStartLimit);
        EXPECT_EQ(o.status, 1) << verb << ": " << o.err;
        EXPECT_EQ(last_line(o.err), expected) << verb;
        EXPECT_EQ(o.out, "") << verb;
        EXPECT_EQ(standing(at), before) << verb;
        EXPECT_EQ(slurp(copy), f.good) << verb;
      }
      fsys::remove_all(root);
    }
  }
}

// A hard link at the token file or at the ready file (a backup that linked
// them): serve replaces the name with a file of its own, 0600, and the file
// the other link names keeps its bytes and its mode. No temporary file is
// left beside either.
TEST(PartitionFilesE2e, AHardLinkAtTheTokenOrTheReadyFileKeepsItsBytes) {
  ScratchDir dir;
  const std::string data = dir / "data";
  const Output made = run_within(command("doctor", data), kStartLimit);
  ASSERT_EQ(made.status, 0) << made.err;
  const fsys::path token = fsys::path(data) / "local-auth-token", ready = dir / "run/ready.json";
  fsys::create_directories(ready.parent_path());
  struct Linked {
    fsys::path at;
    fsys::path other;
    std::string bytes;
  };
  const Linked linked[] = {
      {token, dir / "token-backup", "halvex-an-older-token"},
      {ready, dir / "ready-backup", R"({"protocol":"1.3","address":"127.0.0.1:1"})"},
  };
  for (const Linked& l : linked) {
    std::ofstream(l.other, std::ios::binary) << l.bytes;
    ASSERT_EQ(::chmod(l.other.c_str(), 0644), 0);
    ASSERT_EQ(::link(l.other.c_str(), l.at.c_str()), 0);
  }
  testing::ServeProcess serve(data, {"--ready-file", ready.string()});
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  EXPECT_EQ(serve.token().size(), 71u);
  EXPECT_EQ(slurp(ready), R"({"protocol":"1.3","address":")" + serve.address() + R"(","token_file":")" +
                              token.string() + R"("})");
  for (const Linked& l : linked) {
    SCOPED_TRACE(l.at.string());
    EXPECT_EQ(slurp(l.other), l.bytes);
    struct stat theirs {}, ours {};
    ASSERT_EQ(::stat(l.other.c_str(), &theirs), 0);
    ASSERT_EQ(::stat(l.at.c_str(), &ours), 0);
    EXPECT_EQ(theirs.st_mode & 0777, 0644u);
    EXPECT_EQ(theirs.st_nlink, 1u);
    EXPECT_EQ(ours.st_mode & 0777, 0600u);
    EXPECT_NE(ours.st_ino, theirs.st_ino);
    for (const auto& e : fsys::directory_iterator(l.at.parent_path())) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
  }
  EXPECT_EQ(testing::http("POST", serve.url("/shutdown"), {"Authorization: Bearer " + serve.token()}).status, 202);
  EXPECT_EQ(serve.child().wait().status, 0);
}

// What stops a start, or every search, named: a service manifest that is not
// JSON, a directory where the lexical index keeps its log or journal. With
// the entry named gone, the partition starts and searches.
TEST(PartitionFilesE2e, ARefusalNamesItsFileAndTheStartFollowsItsRemoval) {
  const std::string digest = partition::partition_digest(contract::PartitionKey{"a", "p", std::nullopt});
  const std::string meta = R"({"meta":{"request_id":"q","partition":{"app_id":"a","principal_id":"p"}})";
  // Serve's last word when it does not start, else the answer of a search.
  const auto told = [&](const std::string& data) {
    testing::ServeProcess serve(data);
    if (!serve.started()) return last_line(serve.child().wait().err);
    const testing::Reply found =
        testing::http("POST", serve.url("/api/v1/search"),
                      {"Authorization: Bearer " + serve.token(), "Content-Type: application/json"},
                      meta + R"(,"query":"lantern","limit":3})");
    return std::to_string(found.status) + " " + found.body;
  };
  struct Case {
    std::string rel;  // below the data root
    std::function<void(const fsys::path& at)> make;
    std::string told;  // what names it
  };
  const std::string index = "partitions/" + digest + "/indexes/lexical.sqlite";
  const auto directory = [](const fsys::path& at) {
    fsys::create_directory(at);
    std::ofstream(at / "kept") << "theirs";
  };
  const Case cases[] = {
      {"service-manifest.json", [](const fsys::path& at) { std::ofstream(at, std::ios::trunc) << "not json"; },
       "halvex: invalid service manifest: {}: expected ident at line 1 column 2"},
      {index + "-wal", directory, "a directory, not removed, at {}"},
      {"partitions/" + digest + "/repositories/id-map.json",
       [](const fsys::path& at) { std::ofstream(at, std::ios::trunc) << R"({"abc":"not-a-uri"})"; },
       "halvex: corrupt id map at {}: not a pellor URI: not-a-uri"},
      {index + "-journal", directory, "a directory, not removed, at {}"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    ScratchDir dir;
    const std::string data = dir / ("data-" + std::to_string(++round));
    const Output made = run_within(command("doctor", data), kStartLimit);
    ASSERT_EQ(made.status, 0) << made.err;
    const fsys::path at = fsys::path(data) / c.rel;
    c.make(at);
    std::string named = c.told;
    named.replace(named.find("{}"), 2, at.string());
    const std::string first = told(data);
    EXPECT_NE(first.find(named), std::string::npos) << first;
    EXPECT_FALSE(first.starts_with("200 ")) << first;
    fsys::remove_all(at);
    const std::string then = told(data);
    EXPECT_TRUE(then.starts_with("200 ")) << then;
  }
}

// Something other than a directory where the partition lists records: the
// partition starts, is not ready, and /ready and doctor name it by its URI
// and path, with the tool that removes it.
TEST(PartitionFilesE2e, ANonDirectoryWhereRecordsAreListedIsNamedByReadyAndDoctor) {
  struct Case {
    std::string at;  // below pellor/
    bool fifo;       // else a plain file
    std::vector<std::string> features;
  };
  const Case cases[] = {
      {"agent/skills/candidates", true, {"skill_evolution", "sparse_search"}},
      {"queue/resources", false, {"resource_sync"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    ScratchDir dir;
    const std::string data = dir / "data";
    const Output made = run_within(command("doctor", data), kStartLimit);
    ASSERT_EQ(made.status, 0) << made.err;
    const fsys::path at = fsys::path(data) / "partitions" /
                          partition::partition_digest(contract::PartitionKey{"a", "p", std::nullopt}) / "pellor" /
                          c.at;
    fsys::remove_all(at);
    fsys::create_directories(at.parent_path());
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    } else {
      std::ofstream(at) << "an old note\n";
    }
    const std::string reason =
        "not a directory: pellor://" + c.at + " (" + at.string() + "); the MCP tool forget removes it";
    // The readiness and the features named.
    auto verdict = [&](const std::string& report_text) {
      auto report = contract::from_json_text<contract::Value>(report_text);
      if (!report.ok()) return "not a report: " + report_text;
      std::string out = report->find("readiness")->as_string();
      for (const std::string& feature : c.features) {
        const contract::Value* f = report->find("features")->find(feature);
        out += " " + feature + "=" + (f->find("ready")->as_bool() ? "ready" : "not ready");
        if (f->find("reason") != nullptr) out += " (" + f->find("reason")->as_string() + ")";
      }
      return out;
    };
    std::string expected = "failed";
    for (const std::string& feature : c.features) expected += " " + feature + "=not ready (" + reason + ")";
    const Output doctor = run_within(command("doctor", data), kStartLimit);
    ASSERT_EQ(doctor.status, 0) << doctor.err;
    EXPECT_EQ(verdict(doctor.out), expected);
    // An MCP server starts too, and ends with its input.
    const Output mcp = run_within(command("mcp", data), kStartLimit);
    EXPECT_EQ(mcp.status, 0) << mcp.err;
    testing::ServeProcess serve(data);
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    const testing::Reply ready = testing::http("GET", serve.url("/ready"), {"Authorization: Bearer " + serve.token()});
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(verdict(ready.body), expected);
    EXPECT_EQ(standing(at), c.fifo ? "fifo" : "file an old note\n");
  }
}

}  // namespace
}  // namespace halvex::e2e
