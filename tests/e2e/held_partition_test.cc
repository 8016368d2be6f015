// A partition reached through the folder its writer lock holds: folders
// above it swapped or moved while it serves change nothing it reads or
// writes, the file tools never answer another partition's files through a
// link swapped in, a filter of system calls that refuses openat2 stops no
// sync, and an rg that dies answers no search.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_io.h"
#include "base/hash.h"
#include "contract/json.h"
#include "e2e/mcp_session.h"
#include "e2e/serve_calls.h"
#include "storage/data_root.h"
#include "support/notes.h"
#include "support/refuse_openat2.h"
#include "support/scratch_dir.h"
#include "support/tree_snapshot.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;
using contract::Value;
using testing::http;
using testing::ScratchDir;
using testing::ServeProcess;
using testing::tree_of;

std::string source(const std::string& folder, const std::string& digest) {
  return R"({"kind":"directory","external_path":)" + quoted(folder) + R"(,"content_digest":)" + quoted(digest) +
         R"(,"revision":"1"})";
}

Reply register_folder(ServeProcess& serve, const std::string& id, const std::string& folder) {
  return post(serve, "/api/v1/resources/register",
              R"(,"resource":{"resource_id":)" + quoted(id) + R"(,"kind":"directory","source":)" +
                  source(folder, "sha256:1") + "}");
}

Reply sync(ServeProcess& serve, const std::string& id, const std::string& digest) {
  return post(serve, "/api/v1/resources/" + id + "/sync",
              ",\"content_digest\":" + quoted(digest) + ",\"revision\":\"2\"");
}

// The hits of a search's answer, without its trace (whose request id is
// the call's own).
std::string hits_of(const std::string& answer) {
  auto body = contract::from_json_text<Value>(answer);
  if (!body.ok() || body->find("hits") == nullptr) return "not a search answer: " + answer;
  return contract::to_json_compact(*body->find("hits"));
}

std::string folder_of(const std::string& data, const std::string& principal) {
  return data + "/partitions/" + partition::partition_digest({"a", principal, std::nullopt});
}

// Another program flipping a note's folder with a link out of the
// partition (RENAME_EXCHANGE), again and again, while notes are forgotten:
// a forget answered took its note whole (no file, no hit); a forget refused
// took nothing (its file there, search finds it), each looked at with the
// flipping held and the folder in its place. A note forgotten is written
// again, and after a restart every note is found.
TEST(HeldPartitionE2e, AForgetRefusedWhileItsFolderFlipsTakesNothing) {
  ScratchDir dir;
  const std::string data = dir / "data";
  const char* words[] = {"apricot", "blueberry", "cherry", "damson", "elderberry", "fig"};
  constexpr int kNotes = 6;
  // The notes' names outside too: a forget led there through the link
  // would find a file to take.
  const std::string outside = "not a note of this partition\n";
  for (int i = 0; i < kNotes; ++i) dir.write("elsewhere/n" + std::to_string(i) + ".md", outside);
  const auto uri = [](int i) { return "pellor://user/notes/n" + std::to_string(i) + ".md"; };
  auto p = std::make_unique<McpSession>(data, "p");
  const auto write = [&](int i) {
    return p->call("write",
                   R"({"uri":)" + quoted(uri(i)) + R"(,"content":"# note\n)" + words[i] + R"( grows here\n"})");
  };
  // Whether its file is there, and whether search finds it.
  const auto looked = [&](int i) {
    const bool there = !p->call("read", R"({"uris":)" + quoted(uri(i)) + "}").starts_with("error: ");
    const std::string hits = p->call("search", R"({"query":)" + quoted(words[i]) + "}");
    return std::pair{there, hits.find(uri(i)) != std::string::npos};
  };
  for (int i = 0; i < kNotes; ++i) ASSERT_EQ(write(i).find("error"), std::string::npos);
  const std::string user = folder_of(data, "p") + "/pellor/user";
  const std::string link = user + "/notes-elsewhere";
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), link.c_str()), 0);
  const base::UniqueFd held(::open(user.c_str(), O_RDONLY | O_DIRECTORY));
  // The flipping runs only while released; held, it puts the folder back.
  std::mutex m;
  std::condition_variable cv;
  bool hold = true, still = false, stuck = false, done = false;
  int flips = 0;
  std::thread flipping([&] {
    std::mt19937 random(11);
    bool flipped = false;
    std::unique_lock<std::mutex> lock(m);
    while (!done) {
      if (hold) {
        if (flipped && base::exchange_names(held.get(), "notes", "notes-elsewhere") == 0) flipped = false;
        still = true;
        stuck = flipped;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold || done; });
        still = false;
        continue;
      }
      lock.unlock();
      const bool swapped = base::exchange_names(held.get(), "notes", "notes-elsewhere") == 0;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
      lock.lock();
      if (swapped) {
        flipped = !flipped;
        ++flips;
      }
    }
    if (flipped) (void)base::exchange_names(held.get(), "notes", "notes-elsewhere");
  });
  const auto set_hold = [&](bool on) {
    std::unique_lock<std::mutex> lock(m);
    hold = on;
    cv.notify_all();
    if (on) cv.wait(lock, [&] { return still; });
  };
  // Until forgets were both refused and answered, whatever the machine's
  // pace; the bound only ends a run that never meets a flip.
  int refused = 0, answered = 0, changed = 0;
  for (int call = 0; call < 20000 && (refused < 10 || answered < 10); ++call) {
    const int i = call % kNotes;
    set_hold(false);
    bool failed = false;
    const std::string answer = p->call("forget", R"({"uri":)" + quoted(uri(i)) + "}", failed);
    set_hold(true);
    ASSERT_FALSE(stuck);
    const auto [there, found] = looked(i);
    if (failed) {
      ++refused;
      if (!there || !found) ++changed;
      EXPECT_TRUE(there && found) << uri(i) << " after a refused forget: " << answer;
      continue;
    }
    ++answered;
    EXPECT_FALSE(there || found) << uri(i) << " after its forget";
    ASSERT_EQ(write(i).find("error"), std::string::npos);
  }
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  }
  flipping.join();
  ASSERT_EQ(::unlink(link.c_str()), 0);
  EXPECT_EQ(changed, 0) << "of " << refused << " refused";
  EXPECT_GE(refused, 10);
  EXPECT_GE(answered, 10);
  EXPECT_GT(flips, 0);
  for (int i = 0; i < kNotes; ++i) {
    EXPECT_EQ(dir.read("elsewhere/n" + std::to_string(i) + ".md"), outside) << i;
  }
  p->child().close_stdin();
  EXPECT_EQ(p->child().wait().status, 0);
  p = std::make_unique<McpSession>(data, "p");
  for (int i = 0; i < kNotes; ++i) EXPECT_EQ(looked(i), std::pair(true, true)) << uri(i);
}

// Partition P's folder exchanged (renameat2 RENAME_EXCHANGE, as another
// program may) with a link to partition Q's, both in one data directory,
// while P syncs a few hundred files; held so, then put back. Q, held by
// `halvex mcp` meanwhile, keeps every file's bytes and inode, and answers
// as before; P answers its sync (or a refusal), and searches its own
// documents after.
TEST(HeldPartitionE2e, AFolderExchangedWithAnotherPartitionsDuringASyncWritesNothingThere) {
  ScratchDir dir;
  const std::string data = dir / "data";
  testing::write_notes(dir, "theirs", 40);
  testing::write_notes(dir, "ours", 600);
  McpSession q(data, "q");
  ASSERT_EQ(q.call("remember", R"({"messages":"Q keeps tabs in the makefile."})").find("error"), std::string::npos);
  const std::string added = q.call("add_resource", R"({"path":)" + quoted(dir / "theirs") + "}");
  ASSERT_EQ(added.find("error"), std::string::npos) << added;
  const std::string q_answers = hits_of(q.call("search", R"({"query":"amber lantern"})"));
  const std::string theirs = folder_of(data, "q");
  const std::map<std::string, std::string> their_tree = tree_of(theirs);
  ASSERT_TRUE(their_tree.contains("repositories/id-map.json"));
  ASSERT_TRUE(their_tree.contains("repositories/content-hashes.json"));

  ServeProcess p(data);
  ASSERT_TRUE(p.started()) << p.ready_line();
  ASSERT_EQ(register_folder(p, "r", dir / "ours").status, 200);
  const std::string ours = folder_of(data, "p");
  const std::string link = data + "/partitions/swapped-in";
  ASSERT_EQ(::symlink(theirs.c_str(), link.c_str()), 0);
  std::atomic<bool> synced{false};
  Reply answered;
  std::thread syncing([&] {
    answered = sync(p, "r", "sha256:2");
    synced = true;
  });
  // Swapped once the sync is writing documents.
  const std::string mirror = ours + "/pellor/resources";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t written = 0;
  while (written < 10 && !synced && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    written = 0;
    for (auto it = fsys::recursive_directory_iterator(mirror, ec); !ec && it != fsys::recursive_directory_iterator();
         it.increment(ec)) {
      ++written;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const base::UniqueFd partitions(::open((data + "/partitions").c_str(), O_RDONLY | O_DIRECTORY));
  const std::string our_name = fsys::path(ours).filename().string();
  const int swapped = base::exchange_names(partitions.get(), our_name.c_str(), "swapped-in");
  const bool during = !synced;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int put_back = swapped == 0 ? base::exchange_names(partitions.get(), our_name.c_str(), "swapped-in") : 0;
  syncing.join();
  ASSERT_EQ(swapped, 0);
  ASSERT_EQ(put_back, 0);
  ASSERT_EQ(::unlink(link.c_str()), 0);
  EXPECT_TRUE(during) << "the sync ended before the swap";
  EXPECT_TRUE(answered.status == 200 || answered.status >= 500) << answered.status << " " << answered.body;
  EXPECT_EQ(tree_of(theirs), their_tree);
  EXPECT_EQ(hits_of(q.call("search", R"({"query":"amber lantern"})")), q_answers);
  if (answered.status != 200) {
    ASSERT_EQ(sync(p, "r", "sha256:3").status, 200);
  }
  const Reply found = search(p, "amber lantern");
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("pellor://resources/"), std::string::npos) << found.body;
  shut_down(p);
  EXPECT_EQ(tree_of(theirs), their_tree);
}

// A data directory moved while it serves, with a link left that leads to
// the very folder the server opened (and then the partition's folder alone
// so moved): every call answers 200, as before the move, and /ready
// advises no removal of a scope.
TEST(HeldPartitionE2e, ADataDirectoryMovedWithALinkLeftKeepsServing) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", 30);
  testing::write_notes(dir, "more", 5);
  const std::string data = dir / "data";
  ServeProcess p(data);
  ASSERT_TRUE(p.started()) << p.ready_line();
  ASSERT_EQ(register_folder(p, "r", dir / "notes").status, 200);
  ASSERT_EQ(sync(p, "r", "sha256:2").status, 200);
  const std::string remember =
      R"(,"kind":"semantic_fact","content":"tabs in the makefile","scope":"s","subject":"t","activation":"explicit")";
  ASSERT_EQ(post(p, "/api/v1/memories/propose", remember).status, 200);
  const std::string ours = folder_of(data, "p");
  const std::string moved_folder = dir / "moved-partition";
  struct Move {
    const char* what;
    std::string from, to;
  };
  const Move moves[] = {{"the data directory", data, dir / "data-moved"},
                        {"the partition's folder", ours, moved_folder}};
  int round = 0;
  for (const Move& move : moves) {
    SCOPED_TRACE(move.what);
    ASSERT_EQ(::rename(move.from.c_str(), move.to.c_str()), 0);
    ASSERT_EQ(::symlink(move.to.c_str(), move.from.c_str()), 0);
    ++round;
    const Reply found = search(p, "amber lantern");
    EXPECT_EQ(found.status, 200) << found.body;
    EXPECT_NE(found.body.find("pellor://resources/"), std::string::npos) << found.body;
    const Reply listed = http("POST", p.url("/api/v1/memories/list"),
                              {"Authorization: Bearer " + p.token(), "Content-Type: application/json"},
                              R"({"request_id":"q","partition":{"app_id":"a","principal_id":"p"}})", kServeCallMs);
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_NE(listed.body.find("tabs in the makefile"), std::string::npos) << listed.body;
    const std::string another = R"(,"kind":"semantic_fact","content":"spaces in yaml )" + std::to_string(round) +
                                R"(","scope":"s","subject":"u)" + std::to_string(round) + R"(","activation":"explicit")";
    const Reply remembered = post(p, "/api/v1/memories/propose", another);
    EXPECT_EQ(remembered.status, 200) << remembered.body;
    const std::string id = "m" + std::to_string(round);
    const Reply registered = register_folder(p, id, dir / "more");
    EXPECT_EQ(registered.status, 200) << registered.body;
    const Reply added = sync(p, id, "sha256:2");
    EXPECT_EQ(added.status, 200) << added.body;
    const Reply ready = http("GET", p.url("/ready"), {"Authorization: Bearer " + p.token()}, "", kServeCallMs);
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(ready.body.find("forget"), std::string::npos) << ready.body;
    ASSERT_EQ(::unlink(move.from.c_str()), 0);
    ASSERT_EQ(::rename(move.to.c_str(), move.from.c_str()), 0);
  }
  shut_down(p);
}

// The lines and names the file tools answer for partition P while another
// program swaps P's pellor/user/notes with a link to partition Q's, again
// and again: grep (with rg on PATH and without), list, tree and glob never
// answer Q's file, its name or its line; a call may fail, or answer P's.
TEST(HeldPartitionE2e, AFolderFlippedWithALinkIntoAnotherPartitionNeverAnswersItsFiles) {
  // Answers of each call with the folder swapped at least once while it ran.
  constexpr int kAnsweredInFlips = 20;
  // Far more calls than that takes: past them the test fails rather than
  // going on for good.
  constexpr int kMostCalls = 5000;
  ScratchDir dir;
  const std::string data = dir / "data";
  const std::string their_notes = folder_of(dir / "other", "p") + "/pellor/user/notes";
  dir.write(fsys::relative(their_notes, dir.path()).string() + "/secret-q.md", "apple from the secret of Q\n");
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{}, std::vector<std::string>{"PATH=/nonexistent"}}) {
    SCOPED_TRACE(env.empty() ? "PATH as it is" : "no rg");
    McpSession p(data, "p", Spawn{env, {}, 0, 0});
    for (int i = 0; i < 20; ++i) {
      const std::string wrote = p.call("write", R"({"uri":"pellor://user/notes/mine-)" + std::to_string(i) +
                                                   R"(.md","content":"apple of P )" + std::to_string(i) + R"(\n"})");
      ASSERT_EQ(wrote.find("error"), std::string::npos) << wrote;
    }
    const std::string user = folder_of(data, "p") + "/pellor/user";
    const std::string link = user + "/notes-elsewhere";
    ASSERT_EQ(::symlink(their_notes.c_str(), link.c_str()), 0);
    const base::UniqueFd held(::open(user.c_str(), O_RDONLY | O_DIRECTORY));
    std::atomic<bool> done{false};
    std::atomic<int> flips{0};
    std::thread flipping([&] {
      std::mt19937 random(7);
      while (!done) {
        if (base::exchange_names(held.get(), "notes", "notes-elsewhere") == 0) ++flips;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
      }
    });
    const std::pair<const char*, std::string> calls[] = {
        {"grep", R"({"uri":"pellor://user/notes","pattern":"apple","node_limit":100})"},
        {"grep", R"({"uri":"pellor://user","pattern":"apple","node_limit":100})"},
        {"list", R"({"uri":"pellor://user/notes"})"},
        {"tree", R"({"uri":"pellor://user"})"},
        {"glob", R"({"uri":"pellor://user","pattern":"**/*.md","node_limit":100})"},
    };
    // Every call is checked, and they go on until each has been answered
    // often with the folder swapped while it ran, however little time the
    // machine gives the swapping.
    std::vector<int> answered_in_flips(std::size(calls), 0);
    const auto enough = [&] {
      return std::ranges::all_of(answered_in_flips, [](int n) { return n >= kAnsweredInFlips; });
    };
    int made = 0;
    while (!enough() && made < kMostCalls) {
      for (size_t c = 0; c < std::size(calls); ++c) {
        const auto& [tool, arguments] = calls[c];
        const int flips_before = flips;
        bool failed = false;
        const std::string text = p.call(tool, arguments, failed);
        ++made;
        EXPECT_EQ(text.find("secret"), std::string::npos) << tool << " " << arguments << ": " << text;
        if (!failed && flips != flips_before) ++answered_in_flips[c];
      }
    }
    done = true;
    flipping.join();
    // Back as it was: the folder, and the link beside it.
    struct stat st {};
    if (::lstat((user + "/notes").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      ASSERT_EQ(base::exchange_names(held.get(), "notes", "notes-elsewhere"), 0);
    }
    ASSERT_EQ(::unlink(link.c_str()), 0);
    for (size_t c = 0; c < std::size(calls); ++c) {
      EXPECT_GE(answered_in_flips[c], kAnsweredInFlips)
          << calls[c].first << " " << calls[c].second << ", of " << made << " calls, " << flips << " flips";
    }
    const std::string all = p.call("grep", R"({"uri":"pellor://user/notes","pattern":"apple","node_limit":100})");
    EXPECT_NE(all.find("count: 20"), std::string::npos) << all;
    p.child().close_stdin();
    EXPECT_EQ(p.child().wait().status, 0);
  }
}

// Where a filter of system calls refuses openat2 (a container runtime's
// seccomp profile older than it answers EPERM), a sync walks its folder
// name by name and succeeds; its documents are found.
TEST(HeldPartitionE2e, ASyncSucceedsWhereOpenat2IsRefused) {
  {
    const testing::Openat2Refusal probe(EPERM);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(probe.install() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no filter of system calls here";
  }
  ScratchDir dir;
  testing::write_notes(dir, "notes/deeper/still", 20);
  ServeProcess p(dir / "data", {}, Spawn{{}, {}, 0, EPERM});
  ASSERT_TRUE(p.started()) << p.ready_line();
  ASSERT_EQ(register_folder(p, "r", dir / "notes").status, 200);
  const Reply synced = sync(p, "r", "sha256:2");
  EXPECT_EQ(synced.status, 200) << synced.body;
  EXPECT_NE(synced.body.find(R"("status":"reindexed")"), std::string::npos) << synced.body;
  const Reply found = search(p, "amber lantern");
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("deeper/still/"), std::string::npos) << found.body;
  shut_down(p);
}

// rg that dies as rg 13 does when it cannot start a thread (a panic, exit
// 101) fails the grep, internal (500), naming its status and the first
// line of what it wrote, rather than answering that nothing matched.
TEST(HeldPartitionE2e, AnRgThatPanicsFailsTheGrep) {
  ScratchDir dir;
  dir.write("bin/rg",
            "#!/bin/sh\n"
            "case \"$1\" in --version) echo 'ripgrep 13.0.0'; exit 0;; esac\n"
            "echo \"thread 'main' panicked at 'failed to spawn scoped thread'\" >&2\n"
            "echo 'note: run with RUST_BACKTRACE=1' >&2\n"
            "exit 101\n");
  ASSERT_EQ(::chmod((dir / "bin/rg").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  McpSession p(dir / "data", "p", Spawn{{"PATH=" + (dir / "bin") + ":" + (path != nullptr ? path : "")}, {}, 0, 0});
  ASSERT_EQ(p.call("write", R"({"uri":"pellor://user/notes/a.md","content":"apple\n"})").find("error"),
            std::string::npos);
  bool failed = false;
  const std::string text = p.call("grep", R"({"uri":"pellor://user/notes","pattern":"apple"})", failed);
  EXPECT_TRUE(failed) << text;
  auto error = contract::from_json_text<Value>(text);
  ASSERT_TRUE(error.ok()) << text;
  EXPECT_EQ(error->find("code")->as_string(), "internal") << text;
  EXPECT_EQ(error->find("message")->as_string(),
            "internal error: rg failed: exited with status 101: thread 'main' panicked at 'failed to spawn scoped "
            "thread'");
  p.child().close_stdin();
  EXPECT_EQ(p.child().wait().status, 0);
}

}  // namespace
}  // namespace halvex::e2e
