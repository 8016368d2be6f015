// `halvex serve` and its lexical index's file as other programs and a kill
// leave it: changed under concurrent searches, and without the write-ahead
// log that held a re-sync.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/os_error.h"
#include "base/text.h"
#include "contract/capabilities.h"
#include "contract/json.h"
#include "e2e/serve_calls.h"
#include "storage/data_root.h"
#include "support/notes.h"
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

constexpr size_t kNotes = 60;
// What every error met on the way to a rebuilt index says first.
const std::string kIndexError = "lexical index";

// Registers `folder` as resource "r".
void register_folder(ServeProcess& serve, const std::string& folder) {
  const std::string source =
      R"({"kind":"directory","external_path":)" + quoted(folder) + R"(,"content_digest":"sha256:1","revision":"1"})";
  const Reply reg = post(serve, "/api/v1/resources/register",
                         R"(,"resource":{"resource_id":"r","kind":"directory","source":)" + source + "}");
  ASSERT_EQ(reg.status, 200) << reg.body;
}

// Syncs resource "r" as the content called `digest`.
void sync(ServeProcess& serve, const std::string& digest) {
  const Reply synced =
      post(serve, "/api/v1/resources/r/sync", ",\"content_digest\":" + quoted(digest) + ",\"revision\":\"2\"");
  ASSERT_EQ(synced.status, 200) << synced.body;
  ASSERT_NE(synced.body.find(R"("status":"reindexed")"), std::string::npos) << synced.body;
}

// The hits of a search's answer (`text`), each as its URI and its score;
// nullopt when it is not one.
std::optional<std::string> hit_list(const std::string& text) {
  auto body = contract::from_json_text<Value>(text);
  if (!body.ok() || body->find("hits") == nullptr) return std::nullopt;
  std::string out;
  for (const Value& hit : body->find("hits")->as_array()) {
    out += hit.find("source")->find("source_id")->as_string() + "=" +
           contract::to_json_compact(*hit.find("score")->find("total")) + "\n";
  }
  return out;
}

// The hits of a search's HTTP answer; the answer itself when it is not one.
std::string hits(const Reply& reply) {
  std::optional<std::string> listed = reply.status == 200 ? hit_list(reply.body) : std::nullopt;
  return listed ? *listed : std::to_string(reply.status) + " " + reply.body;
}

const std::vector<std::string> kQueries(std::begin(testing::kNoteQueries), std::end(testing::kNoteQueries));

// Each query's hits, under the query.
std::string answers(ServeProcess& serve, const std::vector<std::string>& queries = kQueries) {
  std::string out;
  for (const std::string& query : queries) out += query + ":\n" + hits(search(serve, query));
  return out;
}

// What is wrong with an answer to a search: an answer is a hit list, or an
// error of the index told in whole words.
std::string fault(const Reply& reply) {
  if (reply.status == 0) return "no answer: the server is gone";
  if (!base::is_valid_utf8(reply.body)) return std::to_string(reply.status) + " answer not valid UTF-8";
  auto body = contract::from_json_text<Value>(reply.body);
  if (!body.ok()) return std::to_string(reply.status) + " answer not JSON: " + reply.body;
  if (reply.status == 200 && body->find("hits") != nullptr) return {};
  const Value* message = body->find("message");
  if (message != nullptr && message->is_string() && message->as_string().starts_with(kIndexError)) return {};
  return std::to_string(reply.status) + " " + reply.body;
}

// What a partition at `data`, freshly synced from the folder "notes" of
// `dir`, answers to `queries`.
std::string fresh_answers(const ScratchDir& dir, const std::string& data, const std::vector<std::string>& queries) {
  ServeProcess fresh(data);
  EXPECT_TRUE(fresh.started()) << fresh.ready_line();
  register_folder(fresh, dir / "notes");
  sync(fresh, "sha256:1");
  const std::string out = answers(fresh, queries);
  shut_down(fresh);
  return out;
}

std::string index_path(const std::string& data_dir) {
  for (const auto& e : fsys::recursive_directory_iterator(data_dir)) {
    if (e.path().filename() == "lexical.sqlite" && e.path().parent_path().filename() == "indexes") {
      return e.path().string();
    }
  }
  return {};
}

// The changes another program makes to the file in turn, each as it would:
// a new time, a saved copy written over it, half of it cut off. The file
// may be gone for a moment while the server rebuilds it.
void change(const std::string& path, const std::string& saved, size_t step) {
  switch (step % 3) {
    case 0: {
      const timespec times[2] = {{978307200, static_cast<long>(step)}, {978307200, static_cast<long>(step)}};
      (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
      break;
    }
    case 1: {
      const std::string bytes = testing::read_file(saved);
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) break;
      [[maybe_unused]] auto n = ::write(fd, bytes.data(), bytes.size());
      ::close(fd);
      break;
    }
    default: {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) (void)::truncate(path.c_str(), st.st_size / 2);
      break;
    }
  }
}

TEST(LexicalIndexE2e, SearchesGoOnWhileTheFileIsChangedUnderThem) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", kNotes);
  const std::string expected = fresh_answers(dir, dir / "fresh", kQueries);
  ASSERT_NE(expected.find("/n3.md=1.0\n"), std::string::npos) << expected;
  // The same partition, its file saved as a backup tool would once the
  // server has stopped.
  const std::string data = dir / "data";
  const std::string saved = dir / "saved.sqlite";
  {
    ServeProcess first(data);
    ASSERT_TRUE(first.started()) << first.ready_line();
    register_folder(first, dir / "notes");
    sync(first, "sha256:1");
    shut_down(first);
  }
  const std::string path = index_path(data);
  ASSERT_FALSE(path.empty());
  fsys::copy_file(path, saved);

  ServeProcess serve(data);
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  ASSERT_EQ(answers(serve), expected);
  struct Client {
    std::thread thread;
    size_t answers = 0;
    size_t errors = 0;
    std::string fault;  // the first wrong answer
  };
  std::atomic<bool> changing{true};
  std::atomic<size_t> running{4};
  std::vector<Client> clients(3);
  for (size_t t = 0; t < clients.size(); ++t) {
    clients[t].thread = std::thread([&, t] {
      Client& c = clients[t];
      for (size_t k = t; changing && c.fault.empty(); ++k) {
        const Reply reply = search(serve, testing::kNoteQueries[k % 3]);
        ++c.answers;
        if (reply.status != 200) ++c.errors;
        c.fault = fault(reply);
      }
      --running;
    });
  }
  std::thread changer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (size_t step = 0; std::chrono::steady_clock::now() < until; ++step) {
      change(path, saved, step);
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + step * 53 % 150));
    }
    changing = false;
    --running;
  });
  while (running > 0) {
    serve.child().collect_err();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  changer.join();
  for (Client& c : clients) c.thread.join();

  // Once the file is left alone, the first search may still meet what was
  // done to it; from then on the answers are a fresh partition's.
  std::string settling;
  for (const char* query : testing::kNoteQueries) settling += fault(search(serve, query));
  const std::string settled = answers(serve);
  shut_down(serve);
  for (const Client& c : clients) EXPECT_EQ(c.fault, "") << c.answers << " answers, " << c.errors << " errors";
  EXPECT_EQ(settling, "");
  EXPECT_EQ(settled, expected);
}

// A kill before the index's write-ahead log is folded into its file, and the
// log lost (a copy of the data directory, a file system that drops it).
TEST(LexicalIndexE2e, ReSyncedWordsAreFoundAfterTheLogIsLost) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", kNotes);
  const std::string data = dir / "data";
  {
    ServeProcess serve(data);
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    register_folder(serve, dir / "notes");
    sync(serve, "sha256:1");
    shut_down(serve);
  }
  const char* const words[] = {"xylophone", "quokka", "narwhal", "pangolin", "axolotl"};
  std::vector<std::string> names;
  for (size_t k = 0; k < std::size(words); ++k) {
    const size_t i = 7 * k + 2;
    names.push_back(testing::note_name(i));
    dir.write("notes/" + names.back(), testing::note_text(i) + words[k] + "\n");
  }
  // The folder's overview holds every note's text, so it holds the new words
  // too; a new note gives its abstract one more entry ("条目 61").
  dir.write("notes/" + testing::note_name(kNotes), testing::note_text(kNotes));
  std::vector<std::string> queries(std::begin(words), std::end(words));
  queries.insert(queries.end(), {"61", "elm", "amber lantern"});
  // Of each new word, its note when a search for it finds it (the folder's
  // overview may be found too), else what the search answered.
  auto found = [&](ServeProcess& serve) {
    std::vector<std::string> out;
    for (size_t k = 0; k < std::size(words); ++k) {
      const Reply reply = search(serve, words[k]);
      const std::string uris = hits(reply);
      out.push_back(uris.find("/" + names[k] + "=") != std::string::npos ? names[k] : words[k] + (": " + uris));
    }
    return out;
  };
  {
    ServeProcess serve(data);
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    sync(serve, "sha256:2");
    ASSERT_EQ(found(serve), names);
    serve.child().signal(SIGKILL);
    ASSERT_EQ(serve.child().wait().status, 128 + SIGKILL);
  }
  const std::string path = index_path(data);
  ASSERT_FALSE(path.empty());
  fsys::remove(path + "-wal");
  std::string after_answers;
  {
    ServeProcess serve(data);
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    const std::vector<std::string> after = found(serve);
    after_answers = answers(serve, queries);
    const Output done = shut_down(serve);
    EXPECT_EQ(after, names) << done.err;
  }
  // The documents, the generated overview and abstract among them, rank as
  // in a partition freshly synced from the folder.
  const std::string expected = fresh_answers(dir, dir / "fresh", queries);
  EXPECT_NE(expected.find("/.overview.md="), std::string::npos) << expected;
  EXPECT_NE(expected.find("/.abstract.md="), std::string::npos) << expected;
  EXPECT_EQ(after_answers, expected);
}

// One byte of a document's id changed in its row of the index while the
// server is stopped (bit rot, a torn write: SQLite reads the row as it
// stands): the next start indexes the document again, and its hit carries
// its own id again, in an answer that is valid JSON.
TEST(LexicalIndexE2e, AnIdChangedInTheIndexIsRepairedAtTheNextStart) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", kNotes);
  const std::string data = dir / "data";
  // Each hit's id and URI; the answer itself when it is not a valid one.
  auto ids = [](const Reply& reply) {
    if (!base::is_valid_utf8(reply.body)) return std::to_string(reply.status) + " answer not valid UTF-8";
    auto body = contract::from_json_text<Value>(reply.body);
    if (reply.status != 200 || !body.ok() || body->find("hits") == nullptr) {
      return std::to_string(reply.status) + " " + reply.body;
    }
    std::string out;
    for (const Value& hit : body->find("hits")->as_array()) {
      out += hit.find("id")->as_string() + " " + hit.find("source")->find("source_id")->as_string() + "\n";
    }
    return out;
  };
  std::string expected;
  {
    ServeProcess serve(data);
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    register_folder(serve, dir / "notes");
    sync(serve, "sha256:1");
    expected = ids(search(serve, "elm"));
    shut_down(serve);
  }
  ASSERT_TRUE(expected.starts_with("ctx-")) << expected;
  // The first hit's row.
  const std::string uri = expected.substr(expected.find(' ') + 1, expected.find('\n') - expected.find(' ') - 1);
  const std::string row = " WHERE uri = '" + uri + "'";
  const std::string path = index_path(data);
  const std::pair<const char*, std::string> spoils[] = {
      {"a hex digit", "UPDATE docs SET id = substr(id, 1, 9) || (CASE substr(id, 10, 1) WHEN 'a' THEN 'b' ELSE 'a' END)"
                      " || substr(id, 11)" + row},
      {"a byte that is not UTF-8",
       "UPDATE docs SET id = CAST(substr(CAST(id AS BLOB), 1, 9) || x'ff' || substr(CAST(id AS BLOB), 11) AS TEXT)" +
           row},
  };
  for (const auto& [name, spoil] : spoils) {
    SCOPED_TRACE(name);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const int rc = sqlite3_exec(db, spoil.c_str(), nullptr, nullptr, nullptr);
    const int changed = sqlite3_changes(db);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
    ASSERT_EQ(changed, 1);
    ServeProcess serve(data);
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    EXPECT_EQ(ids(search(serve, "elm")), expected);
    shut_down(serve);
  }
}

// Another program (the sqlite3 shell, a backup tool) holds the index's lock
// for 2 s while serve starts: the start waits for it, and the index is the
// same file as before, answering as before, with nothing to tell.
TEST(LexicalIndexE2e, AnotherProgramsLockAtTheStartIsWaitedFor) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", kNotes);
  const std::string data = dir / "data";
  std::string expected;
  {
    ServeProcess serve(data);
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    register_folder(serve, dir / "notes");
    sync(serve, "sha256:1");
    expected = answers(serve);
    shut_down(serve);
  }
  ASSERT_NE(expected.find("/n3.md="), std::string::npos) << expected;
  const std::string path = index_path(data);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  });
  ServeProcess serve(data);
  release.join();
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  EXPECT_EQ(answers(serve), expected);
  const Output done = shut_down(serve);
  EXPECT_EQ(done.err.find("[halvex] lexical index"), std::string::npos) << done.err;
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// ---- an index that cannot be rebuilt ----------------------------------------

// After the reason a rebuild failed, in every answer that tells it.
const std::string kRetried = "; the operation can be retried: the next one tries the rebuild again";

// Sets the soft limit of the size of any file `pid` writes (RLIM_INFINITY:
// as high as the hard limit). A limit of 0 stands for a full disk: every
// write to a file fails (with EFBIG: the program ignores SIGXFSZ), with
// neither root nor a small file system.
void limit_file_size(pid_t pid, rlim_t bytes) {
  rlimit rl{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &rl), 0);
  rl.rlim_cur = bytes == RLIM_INFINITY ? rl.rlim_max : bytes;
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &rl, nullptr), 0);
}

void remove_index(const std::string& path) {
  for (const char* suffix : {"", "-wal"}) fsys::remove(path + suffix);
}

// What keeps the index at `path` from being rebuilt while a process `pid`
// has it open, how it goes, and why the rebuild fails, as the answers tell it.
struct Cause {
  const char* name;
  std::function<void(pid_t)> make;
  std::function<void(pid_t)> remove;
  std::string failure;
};

std::vector<Cause> causes(const std::string& path) {
  return {
      {"the path made a directory",
       [path](pid_t) {
         remove_index(path);
         fsys::create_directory(path);
       },
       [path](pid_t) { fsys::remove(path); }, "create " + path + ": unable to open database file (Is a directory)"},
      {"a full disk once the index is removed",
       [path](pid_t pid) {
         limit_file_size(pid, 0);
         remove_index(path);
       },
       [](pid_t pid) { limit_file_size(pid, RLIM_INFINITY); }, "disk I/O error (File too large)"},
  };
}

// `text` with its one `from` replaced by `to`; a failure when it holds none.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << from << " in " << text;
    return text;
  }
  return text.replace(at, from.size(), to);
}

// A capability report (compact, or pretty with `indent` as the features'
// fields are indented) of a ready partition, as it stands while the lexical
// index cannot be rebuilt: failed, and sparse search not ready for `why`.
std::string failed_report(const std::string& ready, const std::string& why, const std::string& indent = "") {
  const std::string colon = indent.empty() ? ":" : ": ";
  const std::string comma = indent.empty() ? "," : ",\n" + indent;
  const std::string sparse = "\"sparse_search\"" + colon + "{" + (indent.empty() ? "" : "\n" + indent) +
                             "\"built\"" + colon + "true" + comma + "\"configured\"" + colon + "true" + comma +
                             "\"ready\"" + colon;
  std::string out = replaced(ready, "\"readiness\"" + colon + "\"ready\"", "\"readiness\"" + colon + "\"failed\"");
  return replaced(out, sparse + "true", sparse + "false" + comma + "\"reason\"" + colon + quoted(why));
}

// The index's lines of a log.
std::vector<std::string> index_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[halvex] lexical index")) out.push_back(line);
  }
  return out;
}

// Every operation that reads the index or tells what it holds (search,
// assembly, a resource's status and sync) answers why it cannot be rebuilt,
// 503 and retryable, and the partition is not ready (503 on /ready, the
// report saying why); once the cause is gone /ready answers ready again and
// the next search what a fresh partition answers.
TEST(LexicalIndexE2e, AnIndexThatCannotBeRebuiltIsAnswered503UntilItCanBe) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", kNotes);
  const std::string expected = fresh_answers(dir, dir / "fresh", kQueries);
  const std::string data = dir / "data";
  ServeProcess serve(data);
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  register_folder(serve, dir / "notes");
  sync(serve, "sha256:1");
  ASSERT_EQ(answers(serve), expected);
  // A system route's status and body.
  auto get = [&](const std::string& route) {
    const Reply reply = http("GET", serve.url(route), {"Authorization: Bearer " + serve.token()}, "", kServeCallMs);
    return std::to_string(reply.status) + " " + reply.body;
  };
  const std::string ready = get("/ready");
  ASSERT_TRUE(ready.starts_with("200 {")) << ready;
  const std::string report = ready.substr(4);
  const std::string path = index_path(data);
  ASSERT_FALSE(path.empty());
  const std::pair<std::string, std::string> operations[] = {
      {"/api/v1/search", R"(,"query":"elm","limit":10)"},
      {"/api/v1/assemble", R"(,"intent":"elm","phase":"discover","risk":"low","budget":{"max_tokens":2000})"},
      {"/api/v1/resources/r/status", ""},
      {"/api/v1/resources/r/sync", R"(,"content_digest":"sha256:3","revision":"3")"},
  };
  std::vector<std::string> logged;
  for (const Cause& c : causes(path)) {
    SCOPED_TRACE(c.name);
    c.make(serve.child().pid());
    const std::string failure = "changed by another program; rebuild failed: " + c.failure;
    const std::string message = "lexical index " + path + ": " + failure + kRetried;
    const std::string error =
        R"({"code":"unavailable","message":)" + quoted(message) + R"(,"retryable":true,"request_id":"q"})";
    // The probe meets the change first: it tries the rebuild as an operation does.
    const std::string failed = failed_report(report, message);
    EXPECT_EQ(get("/ready"), "503 " + failed);
    EXPECT_EQ(get("/capabilities"), "200 " + failed);
    for (const auto& [route, fields] : operations) {
      const Reply reply = post(serve, route, fields);
      EXPECT_EQ(std::to_string(reply.status) + " " + reply.body, "503 " + error) << route;
    }
    EXPECT_EQ(get("/ready"), "503 " + failed);
    c.remove(serve.child().pid());
    EXPECT_EQ(get("/ready"), ready);
    EXPECT_EQ(answers(serve), expected);
    // Told once, however often tried.
    logged.push_back("[halvex] lexical index " + path + ": " + failure);
    logged.push_back("[halvex] lexical index " + path + ": changed by another program; rebuilt from " +
                     std::to_string(kNotes + 2) + " documents");
  }
  const Output done = shut_down(serve);
  EXPECT_EQ(index_lines(done.err), logged);
}

// Another program holds the index's lock past the start's wait: the start
// waits for it once, then nothing waits for it again. The partition is not
// ready and searches answer why (503, retryable) at once, even several at a
// time; a call that does not need the index answers as always. Once the lock
// is let go, the next search answers as before.
TEST(LexicalIndexE2e, AnotherProgramsLockPastTheStartHoldsNothingUp) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", kNotes);
  const std::string data = dir / "data";
  const std::vector<std::string> queries = {kQueries.front()};
  std::string expected;
  {
    ServeProcess serve(data);
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    register_folder(serve, dir / "notes");
    sync(serve, "sha256:1");
    expected = answers(serve, queries);
    shut_down(serve);
  }
  ASSERT_NE(expected.find(".md="), std::string::npos) << expected;
  const std::string path = index_path(data);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ServeProcess serve(data);
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  // Each answer must come well within the wait of five seconds the start
  // spent: generous bounds for a loaded machine.
  constexpr auto kPrompt = std::chrono::milliseconds(2500);
  const std::string reason = "another program holds its lock (database is locked)";
  const std::string message =
      "lexical index " + path + ": " + reason + "; the operation can be retried: the next one opens it again";
  auto timed = [](const std::function<Reply()>& call, std::chrono::steady_clock::duration& took) {
    const auto begun = std::chrono::steady_clock::now();
    Reply reply = call();
    took = std::chrono::steady_clock::now() - begun;
    return reply;
  };
  std::chrono::steady_clock::duration took{};
  for (int round = 0; round < 2; ++round) {
    const Reply ready = timed(
        [&] { return http("GET", serve.url("/ready"), {"Authorization: Bearer " + serve.token()}, "", kServeCallMs); },
        took);
    EXPECT_EQ(ready.status, 503) << ready.body;
    EXPECT_NE(ready.body.find(R"("readiness":"failed")"), std::string::npos) << ready.body;
    EXPECT_NE(ready.body.find(quoted(message)), std::string::npos) << ready.body;
    EXPECT_LT(took, kPrompt);
    const Reply listed = timed(
        [&] {
          return http("POST", serve.url("/api/v1/memories/list"),
                      {"Authorization: Bearer " + serve.token(), "Content-Type: application/json"},
                      R"({"request_id":"q","partition":{"app_id":"a","principal_id":"p"}})", kServeCallMs);
        },
        took);
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_LT(took, kPrompt);
  }
  std::vector<Reply> replies(3);
  std::vector<std::chrono::steady_clock::duration> times(replies.size());
  {
    std::vector<std::thread> searches;
    for (size_t k = 0; k < replies.size(); ++k) {
      searches.emplace_back([&, k] { replies[k] = timed([&] { return search(serve, queries.front()); }, times[k]); });
    }
    for (std::thread& t : searches) t.join();
  }
  const std::string error =
      R"({"code":"unavailable","message":)" + quoted(message) + R"(,"retryable":true,"request_id":"q"})";
  for (size_t k = 0; k < replies.size(); ++k) {
    EXPECT_EQ(std::to_string(replies[k].status) + " " + replies[k].body, "503 " + error);
    EXPECT_LT(times[k], kPrompt);
  }
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(answers(serve, queries), expected);
  const Output done = shut_down(serve);
  EXPECT_EQ(index_lines(done.err), std::vector<std::string>{"[halvex] lexical index " + path + ": " + reason});
}

// Under a file size limit (`ulimit -f`) the sync's writes past it fail with
// EFBIG instead of ending the server by SIGXFSZ (which the child starts with
// at its default): the sync answers why, 503 and retryable. Once the limit
// is lifted the server finishes the sync where the next request begins, as
// a restart would: the partition answers as a fresh one, and the same sync
// sent again finds it done.
TEST(LexicalIndexE2e, ASyncPastTheFileSizeLimitIsAnswered503AndTheServerGoesOn) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", kNotes);
  const std::string expected = fresh_answers(dir, dir / "fresh", kQueries);
  ServeProcess serve(dir / "data");
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  register_folder(serve, dir / "notes");
  // A little above the index's log as it stands (and above every other file
  // the sync writes): the sync adds more than 100 KB to the log.
  const std::string path = index_path(dir / "data");
  ASSERT_FALSE(path.empty());
  limit_file_size(serve.child().pid(), fsys::file_size(path + "-wal") + 32 * 1024);
  const std::string fields = R"(,"content_digest":"sha256:2","revision":"2")";
  const Reply refused = post(serve, "/api/v1/resources/r/sync", fields);
  EXPECT_EQ(std::to_string(refused.status) + " " + refused.body,
            R"(503 {"code":"unavailable","message":)" +
                quoted("lexical index " + path + ": disk I/O error (" + base::os_error_description(EFBIG) + ")") +
                R"(,"retryable":true,"request_id":"q"})");
  EXPECT_EQ(http("GET", serve.url("/health"), {}, "", kServeCallMs).status, 200);
  limit_file_size(serve.child().pid(), RLIM_INFINITY);
  EXPECT_EQ(answers(serve), expected);
  const Reply again = post(serve, "/api/v1/resources/r/sync", fields);
  EXPECT_EQ(std::to_string(again.status) + " " + again.body,
            R"(200 {"status":"unchanged","revision":"2","resource_id":"r","generation":1,"processed":0,)"
            R"("unchanged":60,"removed":0,"problems":[]})");
  shut_down(serve);
}

// A backup that linked the index's file, and a start under a file size
// limit below it (a full disk, as the copy meets it): the copy the index
// makes of a file another link shares cannot be made, so the index is
// searched as it stands, answering as before, and a sync that changes a
// document is refused with 503, naming the file, before anything changes.
// Once the limit is lifted, the next sync begins with the copy and goes
// through; the backup keeps its bytes throughout.
TEST(LexicalIndexE2e, AnIndexSharedWithABackupThatCannotBeCopiedIsSearchedNotWritten) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", kNotes);
  const std::string data = dir / "data";
  const std::string expected = fresh_answers(dir, data, kQueries);
  const std::string path = index_path(data);
  ASSERT_FALSE(path.empty());
  const std::string backup = dir / "lexical.sqlite.backup";
  ASSERT_EQ(::link(path.c_str(), backup.c_str()), 0);
  const std::string kept = testing::read_file(backup);
  // Inherited by the server, and lifted here once it has started.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = static_cast<rlim_t>(fsys::file_size(path) - 1);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  ServeProcess serve(data);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  EXPECT_EQ(answers(serve), expected);
  dir.write("notes/n0.md", "amber lantern rewritten");
  const std::string fields = R"(,"content_digest":"sha256:2","revision":"3")";
  const Reply refused = post(serve, "/api/v1/resources/r/sync", fields);
  EXPECT_EQ(refused.status, 503) << refused.body;
  const std::string named = quoted("lexical index " + path + ": shared with another hard link, not copied (" + path +
                                    ": " + base::os_error_text(EFBIG) + ")");
  EXPECT_NE(refused.body.find(named.substr(1, named.size() - 2)), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find(R"("retryable":true)"), std::string::npos) << refused.body;
  EXPECT_EQ(answers(serve), expected);
  limit_file_size(serve.child().pid(), RLIM_INFINITY);
  const Reply again = post(serve, "/api/v1/resources/r/sync", fields);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_NE(hits(search(serve, "rewritten")).find("n0.md"), std::string::npos);
  const Output done = shut_down(serve);
  EXPECT_EQ(index_lines(done.err),
            (std::vector<std::string>{
                "[halvex] lexical index " + path + ": shared with another hard link, not copied (" + path + ": " +
                    base::os_error_text(EFBIG) + "); searched as it stands, not written until a copy can be made",
                "[halvex] lexical index " + path +
                    ": shared with another hard link: lexical.sqlite; copied to files of its own, the other link "
                    "keeps its bytes"}));
  EXPECT_EQ(testing::read_file(backup), kept);
  EXPECT_EQ(fsys::hard_link_count(backup), 1u);
}

// `halvex mcp` on a partition whose index cannot be rebuilt: it starts (the
// cause there from the start), and find and search answer why until the
// cause is gone.
class McpSession {
 public:
  explicit McpSession(const std::string& data) : child_(args(data)) {}
  e2e::Child& child() { return child_; }
  // What a find or search for `query` answers: its hits, or its error's
  // code, message and whether it can be retried.
  std::string call(const std::string& tool, const std::string& query) {
    return call_with(tool, R"({"query":)" + quoted(query) + "}");
  }
  // The same for any tool and its arguments (a JSON object).
  std::string call_with(const std::string& tool, const std::string& arguments) {
    bool failed = false;
    const std::string text = result_text(tool, arguments, failed);
    if (!failed) return hit_list(text).value_or("not a search answer: " + text);
    auto error = contract::from_json_text<Value>(text);
    if (!error.ok() || error->find("message") == nullptr) return "error: " + text;
    return error->find("code")->as_string() + " " + error->find("message")->as_string() +
           (error->find("retryable")->as_bool() ? " (retryable)" : "");
  }
  // What the tool answers (its result's text), and whether it is an error.
  std::string result_text(const std::string& tool, const std::string& arguments, bool& failed) {
    child_.write_stdin(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                       R"(,"method":"tools/call","params":{"name":)" + quoted(tool) + R"(,"arguments":)" + arguments +
                       "}}\n");
    const std::string line = child_.read_line();
    auto reply = contract::from_json_text<Value>(line);
    const Value* result = reply.ok() ? reply->find("result") : nullptr;
    failed = result == nullptr || result->find("isError") != nullptr;
    if (result == nullptr) return "no result: " + line;
    return result->find("content")->as_array()[0].find("text")->as_string();
  }
  // What the health tool answers.
  std::string health() {
    bool failed = false;
    const std::string text = result_text("health", "{}", failed);
    return failed ? "error: " + text : text;
  }
  // Each query's answer, through both tools.
  std::string answers() {
    std::string out;
    for (const char* tool : {"find", "search"}) {
      for (const std::string& query : kQueries) out += std::string(tool) + " " + query + ":\n" + call(tool, query);
    }
    return out;
  }

 private:
  static std::vector<std::string> args(const std::string& data) {
    return {"mcp", "--app-id", "a", "--principal-id", "p", "--data-dir", data};
  }
  e2e::Child child_;
  int id_ = 0;
};

// `halvex doctor` on the partition at `data`: its exit status and report.
// One that has printed nothing after the wait of a line is killed.
std::string doctor(const std::string& data) {
  e2e::Child child({"doctor", "--app-id", "a", "--principal-id", "p", "--data-dir", data});
  child.close_stdin();
  const std::string first = child.read_line();
  if (first.empty()) return "no report in time";
  const Output done = child.wait();
  return std::to_string(done.status) + " " + first + "\n" + done.out;
}

TEST(LexicalIndexE2e, McpFindAndSearchAnswerWhyTheIndexCannotBeRebuilt) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", kNotes);
  const std::string data = dir / "data";
  (void)fresh_answers(dir, data, {});
  const std::string path = index_path(data);
  ASSERT_FALSE(path.empty());
  std::string expected;
  std::string healthy;
  {
    McpSession fresh(data);
    expected = fresh.answers();
    healthy = fresh.health();
    fresh.child().close_stdin();
    ASSERT_EQ(fresh.child().wait().status, 0);
  }
  ASSERT_NE(expected.find("/n3.md="), std::string::npos) << expected;
  ASSERT_NE(healthy.find(R"("healthy":true)"), std::string::npos) << healthy;
  const std::string ready_doctor = doctor(data);
  ASSERT_TRUE(ready_doctor.starts_with("0 {\n")) << ready_doctor;
  std::vector<Cause> all = causes(path);
  // The directory is there before the process starts: its open fails first.
  all[0].make(0);
  all[0].failure = "open " + path + ": unable to open database file (Is a directory); rebuild failed: " + all[0].failure;
  all[1].failure = "changed by another program; rebuild failed: " + all[1].failure;
  // doctor tells it too, and still ends well: the report is its answer.
  const std::string first_message = "lexical index " + path + ": " + all[0].failure + kRetried;
  EXPECT_EQ(doctor(data), failed_report(ready_doctor, first_message, "      "));
  McpSession mcp(data);
  for (size_t k = 0; k < all.size(); ++k) {
    const Cause& c = all[k];
    SCOPED_TRACE(c.name);
    if (k > 0) c.make(mcp.child().pid());
    const std::string message = "lexical index " + path + ": " + c.failure + kRetried;
    const std::string error = "unavailable " + message + " (retryable)";
    for (const char* tool : {"find", "search"}) EXPECT_EQ(mcp.call(tool, "elm"), error) << tool;
    // Nor does adding the folder again claim it indexed.
    EXPECT_EQ(mcp.call_with("add_resource", R"({"path":)" + quoted(dir / "notes") + "}"), error);
    EXPECT_EQ(mcp.health(), replaced(failed_report(healthy, message), R"("healthy":true)", R"("healthy":false)"));
    c.remove(mcp.child().pid());
    EXPECT_EQ(mcp.health(), healthy);
    EXPECT_EQ(mcp.answers(), expected);
  }
  mcp.child().close_stdin();
  const Output done = mcp.child().wait();
  EXPECT_EQ(done.status, 0) << done.err;
}

// A FIFO at the index's database or one of its journals while no process
// has it open (opening one for reading waits for a writer, for good):
// doctor reports and serve starts as always, each removing it unopened and
// rebuilding the index, which then answers as a fresh partition's.
TEST(LexicalIndexE2e, AFifoAtTheIndexOrAJournalIsRemovedNeverOpened) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", kNotes);
  const std::string expected = fresh_answers(dir, dir / "fresh", kQueries);
  const std::string data = dir / "data";
  (void)fresh_answers(dir, data, {});
  const std::string path = index_path(data);
  ASSERT_FALSE(path.empty());
  const std::string ready_doctor = doctor(data);
  ASSERT_TRUE(ready_doctor.starts_with("0 {\n")) << ready_doctor;
  auto put_fifo = [](const std::string& at) {
    fsys::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
  };
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string fifo = path + suffix;
    SCOPED_TRACE(fifo);
    put_fifo(fifo);
    EXPECT_EQ(doctor(data), ready_doctor);
    EXPECT_FALSE(fsys::is_fifo(fsys::symlink_status(fifo)));
    put_fifo(fifo);
    ServeProcess serve(data);
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    EXPECT_FALSE(fsys::is_fifo(fsys::symlink_status(fifo)));
    EXPECT_EQ(answers(serve), expected);
    const Output done = shut_down(serve);
    EXPECT_EQ(index_lines(done.err), std::vector<std::string>{"[halvex] lexical index " + path +
                                                              ": not a regular file, not opened, at " + fifo +
                                                              "; rebuilt from " + std::to_string(kNotes + 2) +
                                                              " documents"});
  }
}

// ---- a partition's folder led elsewhere --------------------------------------

// The message of an error's answer; its status and body when it is none.
std::string message_of(const Reply& reply) {
  auto body = contract::from_json_text<Value>(reply.body);
  const Value* message = body.ok() ? body->find("message") : nullptr;
  if (message == nullptr || !message->is_string()) return std::to_string(reply.status) + " " + reply.body;
  return message->as_string();
}

// Partition P's folder (at "data") and Q's (the same key, at "other"),
// each served by its own process; P's folder, or a folder inside it, can
// be swapped for a link to Q's, as another program may (or a data
// directory moved with a link left behind, and a second server started at
// the new place), and put back.
struct TwoPartitions {
  explicit TwoPartitions(const ScratchDir& dir)
      : digest(partition::partition_digest({"a", "p", std::nullopt})),
        ours(dir / ("data/partitions/" + digest)),
        theirs(dir / ("other/partitions/" + digest)),
        aside(dir / "aside") {}

  // Which folder of P's `sub` is ("" for P's own), and Q's beside it.
  std::string our(const std::string& sub) const { return sub.empty() ? ours : ours + "/" + sub; }
  std::string their(const std::string& sub) const { return sub.empty() ? theirs : theirs + "/" + sub; }
  // P's `sub` put aside, and a link to Q's in its place; with `link`
  // false, an empty folder of its own instead.
  void lead_elsewhere(const std::string& sub = "", bool link = true) const {
    ASSERT_EQ(::rename(our(sub).c_str(), aside.c_str()), 0);
    if (link) {
      ASSERT_EQ(::symlink(their(sub).c_str(), our(sub).c_str()), 0);
    } else {
      ASSERT_EQ(::mkdir(our(sub).c_str(), 0700), 0);
    }
  }
  // What stands in its place (a link, or a folder that must still be
  // empty) removed, and P's `sub` put back.
  void put_back(const std::string& sub = "") const {
    ASSERT_EQ(::remove(our(sub).c_str()), 0) << our(sub);
    ASSERT_EQ(::rename(aside.c_str(), our(sub).c_str()), 0);
  }

  const std::string digest, ours, theirs, aside;
};

// A served partition's folder swapped for a link to another served
// partition's: every operation of the swapped server (a memory, a
// resource's registration and sync, a search, a listing) works on the
// folder its writer lock holds and answers 200, and /ready as before;
// nothing of the other's files changes (every file keeps its inode and
// bytes) and it answers as before. With the folder back, the same calls
// answer 200 in the same process, its searches as they did. The index's
// folder alone swapped (for a link, or for another folder) is the index's
// trouble: searches answer 503 naming it, nothing is written there, and
// they answer again once it is put back.
TEST(LexicalIndexE2e, AFolderLedIntoAnotherPartitionChangesNothingThere) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", kNotes);
  dir.write("more/m.md", "more words");
  const TwoPartitions two(dir);
  ServeProcess them(dir / "other");
  ASSERT_TRUE(them.started()) << them.ready_line();
  register_folder(them, dir / "notes");
  sync(them, "sha256:1");
  const std::string their_answers = answers(them);
  const std::map<std::string, std::string> their_tree = tree_of(two.theirs);
  ASSERT_TRUE(their_tree.contains("indexes/lexical.sqlite-wal"));
  ServeProcess us(dir / "data");
  ASSERT_TRUE(us.started()) << us.ready_line();
  register_folder(us, dir / "notes");
  sync(us, "sha256:1");
  const std::string our_answers = answers(us);
  const auto ready = [&] {
    return http("GET", us.url("/ready"), {"Authorization: Bearer " + us.token()}, "", kServeCallMs);
  };
  const Reply was_ready = ready();
  ASSERT_EQ(was_ready.status, 200) << was_ready.body;
  const std::string more = R"(,"resource":{"resource_id":"r2","kind":"directory","source":{"kind":"directory",)"
                           R"("external_path":)" + quoted(dir / "more") +
                           R"(,"content_digest":"sha256:1","revision":"1"}})";
  struct Call {
    const char* what;
    const char* path;
    std::string fields;
  };
  const Call calls[] = {
      {"search", "/api/v1/search", R"(,"query":"elm","limit":10)"},
      {"remember", "/api/v1/memories/propose",
       R"(,"kind":"semantic_fact","content":"tabs","scope":"s","subject":"t","activation":"explicit")"},
      {"register a resource", "/api/v1/resources/register", more},
      {"sync a resource", "/api/v1/resources/r/sync", R"(,"content_digest":"sha256:1","revision":"2")"},
  };
  two.lead_elsewhere();
  EXPECT_EQ(answers(us), our_answers);
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    const Reply answered = post(us, c.path, c.fields);
    EXPECT_EQ(answered.status, 200) << answered.body;
  }
  const Reply still_ready = ready();
  EXPECT_EQ(still_ready.status, 200);
  EXPECT_EQ(still_ready.body, was_ready.body);
  EXPECT_EQ(tree_of(two.theirs), their_tree);
  two.put_back();
  EXPECT_EQ(answers(us), our_answers);
  for (const Call& c : calls) {
    const Reply again = post(us, c.path, c.fields);
    EXPECT_EQ(again.status, 200) << c.what << ": " << again.body;
  }
  EXPECT_EQ(ready().body, was_ready.body);

  const std::string indexes = two.our("indexes");
  const std::pair<bool, std::string> index_swaps[] = {
      {true, "partition directory " + indexes + " is a symbolic link, not followed"},
      {false, "lexical index " + indexes + "/lexical.sqlite: " + indexes +
                  " no longer leads to the folder the index was opened in; nothing is opened, written or removed"
                  " there"},
  };
  for (const auto& [link, why] : index_swaps) {
    SCOPED_TRACE(link ? "indexes led to the other's" : "indexes swapped for an empty folder");
    two.lead_elsewhere("indexes", link);
    for (const std::string& query : kQueries) {
      const Reply refused = search(us, query);
      EXPECT_EQ(refused.status, 503);
      EXPECT_EQ(message_of(refused), why);
      EXPECT_NE(refused.body.find(R"("retryable":true)"), std::string::npos) << refused.body;
    }
    EXPECT_EQ(tree_of(two.theirs), their_tree);
    two.put_back("indexes");
    EXPECT_EQ(answers(us), our_answers);
  }
  EXPECT_EQ(answers(them), their_answers);
  for (ServeProcess* serve : {&us, &them}) {
    shut_down(*serve);
  }
}

// The same swap under `halvex mcp`: remember, write, add_resource and
// search each work on the folder held, and health answers as before, while
// the other partition's files stay as they were; with the folder back,
// each works as before.
TEST(LexicalIndexE2e, AFolderLedIntoAnotherPartitionChangesNothingThereOverMcp) {
  ScratchDir dir;
  testing::write_notes(dir, "notes", kNotes);
  const TwoPartitions two(dir);
  ServeProcess them(dir / "other");
  ASSERT_TRUE(them.started()) << them.ready_line();
  register_folder(them, dir / "notes");
  sync(them, "sha256:1");
  const std::string their_answers = answers(them);
  const std::map<std::string, std::string> their_tree = tree_of(two.theirs);
  McpSession mcp(dir / "data");
  const std::string add = R"({"path":)" + quoted(dir / "notes") + "}";
  bool failed = false;
  const std::string added = mcp.result_text("add_resource", add, failed);
  ASSERT_FALSE(failed) << added;
  const std::string our_hits = mcp.call("search", "elm");
  ASSERT_NE(our_hits.find(".md="), std::string::npos) << our_hits;
  const std::string healthy = mcp.health();
  const auto health = contract::from_json_text<Value>(healthy);
  ASSERT_TRUE(health.ok() && health->find("capabilities") != nullptr) << healthy;
  const std::pair<const char*, std::string> calls[] = {
      {"remember", R"({"messages":"The build runs under ninja."})"},
      {"write", R"({"uri":"pellor://user/notes/n.md","content":"x"})"},
      {"add_resource", add},
      {"search", R"({"query":"elm"})"},
  };
  two.lead_elsewhere();
  EXPECT_EQ(mcp.call("search", "elm"), our_hits);
  for (const auto& [tool, arguments] : calls) {
    const std::string answer = mcp.result_text(tool, arguments, failed);
    EXPECT_FALSE(failed) << tool << ": " << answer;
  }
  EXPECT_EQ(mcp.health(), healthy);
  // What they added is searched too.
  const std::string our_hits_now = mcp.call("search", "elm");
  EXPECT_EQ(tree_of(two.theirs), their_tree);
  two.put_back();
  EXPECT_EQ(mcp.call("search", "elm"), our_hits_now);
  EXPECT_EQ(mcp.health(), healthy);
  for (const auto& [tool, arguments] : calls) {
    const std::string answer = mcp.result_text(tool, arguments, failed);
    EXPECT_FALSE(failed) << tool << ": " << answer;
  }
  EXPECT_EQ(answers(them), their_answers);
  mcp.child().close_stdin();
  EXPECT_EQ(mcp.child().wait().status, 0);
  shut_down(them);
}

}  // namespace
}  // namespace halvex::e2e
