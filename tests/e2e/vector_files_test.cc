// The vector engine's own files as another hand leaves them: while no
// process has the partition open, linked by a backup, or swapped while it is
// served.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "contract/json.h"
#include "e2e/serve_calls.h"
#include "storage/data_root.h"
#include "support/notes.h"
#include "support/row_store_files.h"
#include "support/scratch_dir.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;
using testing::bytes_and_time;
using testing::http;
using testing::row_store_file;
using testing::ScratchDir;
using testing::ServeProcess;

// Far beyond a start's usual time: a process still running then waits at
// something it should not have opened.
constexpr auto kStartLimit = std::chrono::seconds(20);
const std::vector<std::string> kTestProvider = {"--test-provider", "deterministic"};

// Registers the folder as resource `id` and syncs it.
void add_folder(ServeProcess& serve, const std::string& id, const std::string& folder) {
  const std::string source =
      R"({"kind":"directory","external_path":)" + quoted(folder) + R"(,"content_digest":"sha256:1","revision":"1"})";
  ASSERT_EQ(post(serve, "/api/v1/resources/register",
                 R"(,"resource":{"resource_id":)" + quoted(id) + R"(,"kind":"directory","source":)" + source + "}")
                .status,
            200);
  ASSERT_EQ(post(serve, "/api/v1/resources/" + id + "/sync", R"(,"content_digest":"sha256:1","revision":"2")").status,
            200);
}

// A partition a/p at `data` with the notes of `folder` synced, so that its
// engine holds their vectors.
void fill(const std::string& data, const std::string& folder) {
  ServeProcess serve(data, kTestProvider);
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  add_folder(serve, "r", folder);
  shut_down(serve);
}

std::string vector_dir(const std::string& data) {
  return data + "/partitions/" + partition::partition_digest({"a", "p", std::nullopt}) + "/indexes/vector";
}

// Waits for `child` to end, for at most kStartLimit; one still running then
// is killed and answers so.
Output finish(Child& child) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, child.pid(), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      child.signal(SIGKILL);
      Output o = child.wait();
      o.err = "still running after the start's limit\n" + o.err;
      return o;
    }
    child.collect_err();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return child.wait();
}

// Standard error without the time each engine log line starts with.
std::string untimed(const std::string& err) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(at, end - at);
    if (line.starts_with("[20")) line.erase(0, line.find("] ") + 2);
    out += line;
    at = end;
  }
  return out;
}

// A FIFO, a link to another partition's engine file, or a link that leads
// nowhere, put in place of one of the engine's files, or another partition's
// manifest linked in place of ours: doctor and serve stop at once with an
// error that names it, nothing is written (through the link or here), and
// with the file back the partition starts as before.
TEST(VectorFilesE2e, AFileThatIsNotRegularStopsTheStart) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", 6);
  const std::string data = dir / "data", other = dir / "other", nowhere = dir / "nowhere";
  fill(data, dir / "notes");
  fill(other, dir / "notes");
  const std::vector<std::string> doctor = {"doctor", "--app-id", "a",  "--principal-id", "p",
                                           "--data-dir", data,   kTestProvider[0], kTestProvider[1]};
  const Output ready = run(doctor);
  ASSERT_EQ(ready.status, 0) << ready.err;
  const std::string ours = vector_dir(data), theirs = vector_dir(other);
  enum StandIn { kFifo, kLinkToTheirs, kLinkToNowhere, kHardLinkToTheirs };
  const char* const stand_in_names[] = {"a FIFO", "a link to theirs", "a link to nowhere", "a hard link to theirs"};
  const char* const why[] = {"not a regular file", "a symbolic link, not followed", "a symbolic link, not followed",
                             "has another hard link that this directory's files do not share, not read"};
  for (const char* kind : {"CURRENT", "manifest", "log"}) {
    for (StandIn stand_in : {kFifo, kLinkToTheirs, kLinkToNowhere, kHardLinkToTheirs}) {
      // Only the manifest names other files: the engine would write what
      // theirs names as ours.
      if (stand_in == kHardLinkToTheirs && std::string(kind) != "manifest") continue;
      const std::string path = ours + "/" + row_store_file(ours, kind);
      const std::string their_file = theirs + "/" + row_store_file(theirs, kind);
      SCOPED_TRACE(std::string(stand_in_names[stand_in]) + " at " + path);
      const std::string their_before = bytes_and_time(their_file);
      ASSERT_EQ(::rename(path.c_str(), (dir / "aside").c_str()), 0);
      if (stand_in == kFifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else if (stand_in == kHardLinkToTheirs) {
        ASSERT_EQ(::link(their_file.c_str(), path.c_str()), 0);
      } else {
        ASSERT_EQ(::symlink((stand_in == kLinkToTheirs ? their_file : nowhere).c_str(), path.c_str()), 0);
      }
      const std::string refused = "IO error: " + path + ": " + why[stand_in];
      // One line: the engine leaves the telling to halvex.
      const std::string expected_err = "halvex: engine open: open: " + refused + "\n";
      {
        Child child(doctor);
        child.close_stdin();
        const Output done = finish(child);
        EXPECT_EQ(done.status, 1);
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(untimed(done.err), expected_err);
      }
      {
        ServeProcess serve(data, kTestProvider);
        EXPECT_FALSE(serve.started()) << serve.ready_line();
        const Output done = finish(serve.child());
        EXPECT_EQ(done.status, 1);
        EXPECT_EQ(untimed(done.err), expected_err);
      }
      EXPECT_EQ(bytes_and_time(their_file), their_before);
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(nowhere)));
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::rename((dir / "aside").c_str(), path.c_str()), 0);
    }
  }
  const Output again = run(doctor);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, ready.out);
}

// A file of the engine that its open reads whole (CURRENT, the manifest,
// the log) grown far beyond any it writes (3 GiB, sparse) stops doctor and
// serve at once, in one line naming it and its size, without reading it;
// cut back, the partition starts as before.
TEST(VectorFilesE2e, AFileFarTooLargeToReadStopsTheStartAtOnce) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", 3);
  const std::string data = dir / "data";
  fill(data, dir / "notes");
  const std::vector<std::string> doctor = {"doctor", "--app-id", "a", "--principal-id", "p",
                                           "--data-dir", data,   kTestProvider[0], kTestProvider[1]};
  const Output ready = run(doctor);
  ASSERT_EQ(ready.status, 0) << ready.err;
  const std::string ours = vector_dir(data);
  constexpr off_t kHuge = off_t{3} << 30;
  const std::pair<const char*, const char*> kinds[] = {
      {"CURRENT", "65536"}, {"manifest", "1073741824"}, {"log", "1073741824"}};
  for (const auto& [kind, most] : kinds) {
    const std::string path = ours + "/" + row_store_file(ours, kind);
    SCOPED_TRACE(path);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_EQ(::truncate(path.c_str(), kHuge), 0);
    const std::string expected_err = "halvex: engine open: open: IO error: " + path + ": " + std::to_string(kHuge) +
                                     " bytes, larger than such a file may be (" + most + " bytes), not read\n";
    {
      Child child(doctor);
      child.close_stdin();
      const Output done = finish(child);
      EXPECT_EQ(done.status, 1);
      EXPECT_EQ(done.out, "");
      EXPECT_EQ(done.err, expected_err);
    }
    {
      ServeProcess serve(data, kTestProvider);
      EXPECT_FALSE(serve.started()) << serve.ready_line();
      const Output done = finish(serve.child());
      EXPECT_EQ(done.status, 1);
      EXPECT_EQ(done.err, expected_err);
    }
    ASSERT_EQ(::truncate(path.c_str(), before.st_size), 0);
  }
  const Output again = run(doctor);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, ready.out);
}

// Every file below `root`, by its path there: its mode and bytes; a link
// not followed.
std::map<std::string, std::string> every_file(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out[fsys::relative(e.path(), root).string()] =
        std::to_string(st.st_mode) + " " + (S_ISREG(st.st_mode) ? testing::read_file(e.path()) : "not a file");
  }
  return out;
}

// As `cp -al from to` makes a backup: each directory made anew, every other
// entry a hard link.
void link_copy(const std::string& from, const std::string& to) {
  fsys::create_directories(to);
  for (const auto& e : fsys::recursive_directory_iterator(from)) {
    const fsys::path at = fsys::path(to) / fsys::relative(e.path(), from);
    if (e.is_directory() && !e.is_symlink()) {
      fsys::create_directory(at);
    } else {
      fsys::create_hard_link(e.path(), at);
    }
  }
}

// A backup made by linking every file of a stopped server's data root (cp
// -al): the server started again on its data root copies what it would
// write in place first, so that after syncs and memory writes, and a
// restart, every file of the backup keeps its bytes; the server answers as
// before, at both starts.
TEST(VectorFilesE2e, ABackupThatLinksEveryFileKeepsItsBytes) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", 6);
  const std::string data = dir / "data", backup = dir / "backup";
  fill(data, dir / "notes");
  link_copy(data, backup);
  const std::map<std::string, std::string> kept = every_file(backup);
  const std::string search = R"(,"query":"rewritten","limit":3)";
  const std::string index = data + "/partitions/" + partition::partition_digest({"a", "p", std::nullopt}) +
                            "/indexes/lexical.sqlite";
  {
    ServeProcess serve(data, kTestProvider);
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    testing::write_notes(dir, "notes", 9);
    dir.write("notes/n0.md", "amber lantern rewritten");
    EXPECT_EQ(post(serve, "/api/v1/resources/r/sync", R"(,"content_digest":"sha256:2","revision":"3")").status, 200);
    const Reply proposed = post(
        serve, "/api/v1/memories/propose",
        R"(,"kind":"semantic_fact","content":"amber lantern memory","scope":"s","subject":"t","activation":"explicit")");
    ASSERT_EQ(proposed.status, 200) << proposed.body;
    auto pair = contract::from_json_text<contract::Value>(proposed.body);
    ASSERT_TRUE(pair.ok() && pair->is_array()) << proposed.body;
    const std::string id = pair->as_array()[0].find("memory_id")->as_string();
    EXPECT_EQ(
        post(serve, "/api/v1/memories/" + id + "/apply", R"(,"expected_revision":1,"user_confirmed":true)").status,
        200);
    EXPECT_EQ(post(serve, "/api/v1/search", search).status, 200);
    const Output done = shut_down(serve);
    // One line for each file replaced or copied.
    const std::string replaced =
        ": shared with another hard link; replaced by a file of its own, the other link is left as it is\n";
    const std::string digest = partition::partition_digest({"a", "p", std::nullopt});
    for (const std::string& told :
         {"[halvex] lexical index " + index +
              ": shared with another hard link: lexical.sqlite; copied to files of its own, the other link keeps its "
              "bytes\n",
          "[halvex] partition writer lock " + data + "/locks/" + digest + ".writer.lock" + replaced,
          "[halvex] vector index lock " + vector_dir(data) + "/LOCK" + replaced}) {
      EXPECT_NE(done.err.find(told), std::string::npos) << told << done.err;
      EXPECT_EQ(done.err.find(told), done.err.rfind(told)) << told << done.err;
    }
  }
  ServeProcess again(data, kTestProvider);
  ASSERT_TRUE(again.started()) << again.ready_line();
  const Reply found = post(again, "/api/v1/search", search);
  EXPECT_EQ(found.status, 200);
  EXPECT_NE(found.body.find("n0.md"), std::string::npos) << found.body;
  const Reply listed = http("POST", again.url("/api/v1/memories/list"),
                            {"Authorization: Bearer " + again.token(), "Content-Type: application/json"},
                            R"({"request_id":"","partition":{"app_id":"a","principal_id":"p"}})", kServeCallMs);
  EXPECT_NE(listed.body.find("amber lantern memory"), std::string::npos) << listed.body;
  const Output done = shut_down(again);
  EXPECT_EQ(done.err.find("shared with another hard link"), std::string::npos) << done.err;
  EXPECT_EQ(every_file(backup), kept);
}

// A copy of a stopped server's data root made by linking every file (cp
// -al) shares the partition's writer lock, the engine's lock and the lexical
// index with it: started beside it, whichever of the two comes second, each
// opens, searches, and syncs its own documents.
TEST(VectorFilesE2e, ALinkedCopyOpensWhileItsOriginalServes) {
  for (const bool copy_first : {false, true}) {
    SCOPED_TRACE(copy_first ? "the copy first" : "the original first");
    ScratchDir dir;
    testing::write_notes(dir, "notes", 6);
    const std::string data = dir / "data", copy = dir / "copy";
    fill(data, dir / "notes");
    link_copy(data, copy);
    ServeProcess first(copy_first ? copy : data, kTestProvider);
    ASSERT_TRUE(first.started()) << first.ready_line();
    ServeProcess second(copy_first ? data : copy, kTestProvider);
    ASSERT_TRUE(second.started()) << second.ready_line();
    dir.write("notes/n0.md", "amber lantern rewritten");
    EXPECT_EQ(post(second, "/api/v1/resources/r/sync", R"(,"content_digest":"sha256:2","revision":"3")").status, 200);
    const Reply found = post(second, "/api/v1/search", R"(,"query":"rewritten","limit":3)");
    EXPECT_EQ(found.status, 200) << found.body;
    EXPECT_NE(found.body.find("n0.md"), std::string::npos) << found.body;
    // The other still holds the text it had: nothing reached it through
    // the files the two share.
    const Reply other = post(first, "/api/v1/search", R"(,"query":"rewritten","limit":3)");
    EXPECT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(other.body.find("lantern rewritten"), std::string::npos) << other.body;
    for (ServeProcess* serve : {&first, &second}) {
      EXPECT_EQ(post(*serve, "/api/v1/search", R"(,"query":"amber lantern","limit":3)").status, 200);
      shut_down(*serve);
    }
  }
}

// The engine's directory swapped for a link to another partition's while
// the partition is served: the engine goes on in the directory it opened,
// through the sync of enough documents to start a new log, so the other
// partition's files keep their bytes and it starts; the served one has its
// rows where it left them.
TEST(VectorFilesE2e, AnEngineDirectorySwappedWhileServedIsNeverFollowed) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", 6);
  // Past leveldb's 4 MiB write buffer in rows of 1,024 dimensions.
  testing::write_notes(dir, "more", 1200);
  const std::string data = dir / "data", other = dir / "other";
  fill(data, dir / "notes");
  fill(other, dir / "notes");
  const std::string ours = vector_dir(data), theirs = vector_dir(other), aside = dir / "aside";
  const std::map<std::string, std::string> their_files = every_file(theirs);
  {
    ServeProcess serve(data, kTestProvider);
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    ASSERT_EQ(::rename(ours.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::symlink(theirs.c_str(), ours.c_str()), 0);
    add_folder(serve, "more", dir / "more");
    shut_down(serve);
  }
  EXPECT_EQ(every_file(theirs), their_files);
  const std::vector<std::string> doctor = {"doctor",     "--app-id", "a",  "--principal-id", "p",
                                           "--data-dir", other,      kTestProvider[0], kTestProvider[1]};
  const Output theirs_doctor = run(doctor);
  EXPECT_EQ(theirs_doctor.status, 0) << theirs_doctor.err;
  ASSERT_EQ(::unlink(ours.c_str()), 0);
  ASSERT_EQ(::rename(aside.c_str(), ours.c_str()), 0);
  ServeProcess serve(data, kTestProvider);
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  const Output done = shut_down(serve);
  EXPECT_EQ(done.err.find("vector index reconciled"), std::string::npos) << done.err;
}

}  // namespace
}  // namespace halvex::e2e
