// The table of power cuts: what a partition keeps when the power goes at a
// random moment of a mixed workload. Run through bench/powercut.sh, as
// root, which makes the file systems and holds back their writeback.
//
//   powercut_driver --halvex PATH [--base PATH]... --xfs DIR --mount DIR
//                   --work DIR [--cuts N] [--per-round N] [--round-seconds S]
//                   [--seed N] [--image-mib N] [--call-timeout S] [--keep-images]
//
// Each round makes a new ext4 file system in an image file under --xfs (an
// XFS file system with reflinks) and mounts it at --mount with `commit=30`;
// the partition's data directory and the synced folders live there. A
// workload runs through the program (`halvex mcp`, and `halvex serve` for
// what only HTTP does): first syncs of new folders, re-syncs after edits,
// deletions and renames, unchanged re-syncs, write, append and edit of
// notes and of an agent's document in a mirror, remember, forget, memory
// deletes and resource removes, each call's moments of sending and of its
// answer recorded. Meanwhile the round takes its cuts at random moments: a
// cut is an instant copy of the image (FICLONE), which holds what reached
// the disk and nothing of what waits in the page cache, as a power cut
// leaves it. After the round each cut is checked with `e2fsck -fy`, mounted
// where the live one was, and judged: the notes, mirror documents and
// memories whose write answered success before the copy began must hold
// what that write left (or what a call still running then left); the
// partition is started and every folder added again, and then the mirror
// documents left empty (0 bytes, their source file not) are counted and its
// answers compared with those of a fresh partition built from the files it
// holds (bench/partition_compare.h). Each round ends with a control: the
// image once the workload stopped and all of it was flushed, judged the
// same way, which must show nothing. Every build named runs the same rounds
// from the same seed. --keep-images leaves the copies in --xfs for a look
// (run the driver on its own for that: the script removes its --xfs).
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "partition_compare.h"

namespace {

using namespace halvex::bench::partition;

// ---------------------------------------------------------------- commands and file systems

// Runs a command to its end, its standard output and error appended to
// `log`: its exit status, or -1 when it did not start, was killed past the
// timeout or ended by a signal.
int run_command(const std::vector<std::string>& args, const fsys::path& log, int timeout_s = 300) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (true) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// An instant copy of `from` sharing its blocks (FICLONE): what the file
// holds at one moment, the writes before it included and none after.
bool clone_file(const fsys::path& from, const fsys::path& to) {
  const int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return false;
  const int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool ok = dst >= 0 && ::ioctl(dst, FICLONE, src) == 0;
  if (dst >= 0) ::close(dst);
  ::close(src);
  return ok;
}

struct Places {
  fsys::path xfs;    // the XFS file system the images live in
  fsys::path mount;  // where the live ext4, and later each cut, is mounted
  fsys::path work;   // logs and fresh partitions, on another file system
  fsys::path image() const { return xfs / "live.img"; }
  fsys::path data() const { return mount / "data"; }
  fsys::path sources() const { return mount / "src"; }
  fsys::path log(const std::string& name) const { return work / "log" / name; }
};

bool mount_image(const Places& p, const fsys::path& image, const std::string& options) {
  return run_command({"mount", "-o", "loop," + options, image.string(), p.mount.string()}, p.log("mount.log"), 60) == 0;
}

// Unmounts the image at the mount point; a busy one is tried again for a
// while, as the processes that used it may still be closing.
void unmount(const Places& p) {
  for (int i = 0; i < 50; ++i) {
    if (run_command({"umount", p.mount.string()}, p.log("mount.log"), 60) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  die("cannot unmount " + p.mount.string() + "; see " + p.log("mount.log").string());
}

// Writes a file and flushes it with its folder, as a user's files stand on
// the disk long before they are synced: what the cuts measure is the
// program's own writes.
void write_durably(const fsys::path& path, const std::string& text) {
  write_text(path, text);
  for (const fsys::path& p : {path, path.parent_path()}) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) die("cannot flush " + p.string());
    ::close(fd);
  }
}

void flush_folder(const fsys::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) die("cannot flush " + dir.string());
  ::close(fd);
}

// ---------------------------------------------------------------- the workload

// One call of the workload: when it was sent and answered (seconds from
// the round's start; answered < 0 when it was not) and what it leaves:
// each file's text by URI, or a memory's state by "memory: " and its
// content; none for a file removed.
struct Call {
  std::string what;
  double sent = 0;
  double answered = -1;
  bool ok = false;
  std::string answer;
  std::vector<std::pair<std::string, std::optional<std::string>>> effects;
};

struct Folder {
  std::string name;
  std::string resource_id;  // once its first sync answered
  std::vector<std::string> tags;   // its files as first written: their texts' tags
  std::vector<std::string> files;  // its files now
  bool removed = false;
};

const char* const kMemoryKey = "memory: ";

class Workload {
 public:
  Workload(const Program& program, const Places& places, int round, fsys::path log)
      : program_(program), places_(places), round_(round), log_(std::move(log)) {}

  // The folders of the first iterations, written before the round's clock
  // starts and flushed with one syncfs while nothing else writes.
  static constexpr int kPremade = 30;
  void prepare() {
    for (int i = 0; i < kPremade; ++i) {
      const Folder f = new_folder(i);
      for (size_t k = 0; k < f.tags.size(); ++k) write_text(places_.sources() / f.name / f.tags[k], file_text(f, k));
    }
    const int fd = ::open(places_.sources().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) die("cannot flush " + places_.sources().string());
    ::close(fd);
  }

  // Runs iterations until `stop`, checked between calls.
  void run(Clock::time_point t0, const std::atomic<bool>& stop) {
    t0_ = t0;
    mcp_.emplace(program_, places_.data(), std::vector<std::string>(), log());
    if (!mcp_->ready()) die("halvex mcp did not start on the live file system; see " + log().string());
    for (int i = 0; !stop; ++i) iteration(i, stop);
    mcp_->end();
    mcp_.reset();
  }

  const std::vector<Call>& calls() const { return calls_; }
  const std::vector<Folder>& folders() const { return folders_; }
  int errors() const { return errors_; }

  // The searches both partitions answer: words of the first, middle and
  // last file of every folder, each note's first text, each memory, and
  // broad ones.
  std::vector<Query> queries() const {
    std::vector<Query> q;
    for (const Folder& f : folders_) {
      for (size_t k : {size_t{0}, f.tags.size() / 2, f.tags.size() - 1}) {
        q.push_back({f.name + " " + f.tags[k], unique_word(f.name + " " + f.tags[k], 1)});
      }
    }
    for (const auto& tag : note_tags_) q.push_back({tag, text_of(tag, 60)});
    for (const auto& m : memories_) q.push_back({"memory: " + cut(m, 30), m});
    q.push_back({"broad: deploy storage", "storage vendor deploy backup"});
    q.push_back({"broad: project", "project release schedule"});
    return q;
  }

 private:
  double now() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }
  const fsys::path& log() const { return log_; }
  std::string tag(const std::string& what, int i) const {
    return "r" + std::to_string(round_) + " " + what + " " + std::to_string(i);
  }
  std::string note_uri(int i) const {
    return "pellor://user/notes/r" + std::to_string(round_) + "/note-" + std::to_string(i) + ".md";
  }
  std::string kept_uri(const Folder& f) const { return mirror_uri(f.resource_id) + "/agent/kept.md"; }
  std::string memory_b_of(int i) const {
    return tag("memory b", i) + " holds " + unique_word(tag("memory b", i), 0) + " until the release";
  }

  // Records a call around `send`, which answers whether it succeeded and
  // its answer; its effects count only when it succeeded.
  template <class Send>
  bool record(const std::string& what, std::vector<std::pair<std::string, std::optional<std::string>>> effects,
              Send send) {
    Call c;
    c.what = what;
    c.sent = now();
    std::optional<std::pair<bool, std::string>> r = send();
    if (r) c.answered = now();
    c.ok = r && r->first;
    c.answer = r ? cut(r->second, 300) : "no answer";
    last_answer_ = r ? r->second : "";
    if (c.ok) {
      for (auto& [key, state] : effects) model_[key] = state;
    } else {
      ++errors_;
      std::fprintf(stderr, "powercut: round %d: %s answered %s\n", round_, what.c_str(), c.answer.c_str());
    }
    c.effects = std::move(effects);
    calls_.push_back(std::move(c));
    return calls_.back().ok;
  }

  bool tool(const std::string& what, const std::string& name, const std::string& args,
            std::vector<std::pair<std::string, std::optional<std::string>>> effects = {}) {
    return record(what, std::move(effects), [&]() -> std::optional<std::pair<bool, std::string>> {
      auto r = mcp_->call(name, args);
      if (!r) return std::nullopt;
      return std::make_pair(!r->first, r->second);
    });
  }

  // write with `mode`: the text it leaves follows from what the model holds.
  void write(const std::string& uri, const std::string& text, const std::string& mode) {
    const std::optional<std::string> before = model_.count(uri) ? model_[uri] : std::nullopt;
    const std::string after = mode == "append" ? before.value_or("") + text : text;
    tool("write " + mode + " " + uri, "write",
         R"({"uri":)" + quoted(uri) + R"(,"content":)" + quoted(text) + R"(,"mode":)" + quoted(mode) + "}",
         {{uri, after}});
  }

  void edit(const std::string& uri, const std::string& from, const std::string& to) {
    std::string after = model_.count(uri) && model_[uri] ? *model_[uri] : "";
    const size_t at = after.find(from);
    if (at == std::string::npos) return;
    after.replace(at, from.size(), to);
    tool("edit " + uri, "edit",
         R"({"uri":)" + quoted(uri) + R"(,"old_string":)" + quoted(from) + R"(,"new_string":)" + quoted(to) + "}",
         {{uri, after}});
  }

  // The folder of iteration `i`: 30 to 150 files, each of its own text.
  Folder new_folder(int i) {
    Folder f{"r" + std::to_string(round_) + "-folder-" + std::to_string(i), "", {}, {}, false};
    std::mt19937_64 rng(tag_number(f.name));
    const int files = std::uniform_int_distribution<int>(30, 150)(rng);
    for (int k = 0; k < files; ++k) {
      char rel[64];
      std::snprintf(rel, sizeof rel, "part%d/file-%03d.md", k % 5, k);
      f.tags.push_back(rel);
    }
    f.files = f.tags;
    return f;
  }
  std::string file_text(const Folder& f, size_t k) const {
    return text_of(f.name + " " + f.tags[k], 40 + static_cast<int>(k % 80));
  }

  // A folder synced for the first time: written before the round began,
  // or now and flushed when the round outlasts those.
  void first_sync(int i) {
    Folder f = new_folder(i);
    if (i >= kPremade) {
      for (size_t k = 0; k < f.tags.size(); ++k) write_durably(places_.sources() / f.name / f.tags[k], file_text(f, k));
      flush_folder(places_.sources());
    }
    const std::string path = (places_.sources() / f.name).string();
    if (tool("add_resource " + f.name + " (first sync)", "add_resource", R"({"path":)" + quoted(path) + "}")) {
      const std::optional<Value> v = parse(last_answer_);
      f.resource_id = v ? text_at(*v, {"resource_id"}) : "";
    }
    folders_.push_back(std::move(f));
  }

  // Edits, deletions, renames and new files in a synced folder, flushed,
  // then the folder synced again.
  void resync(Folder& f) {
    const fsys::path root = places_.sources() / f.name;
    const bool large = f.files.size() > 12;
    std::vector<std::string> now;
    std::error_code ec;
    for (size_t k = 0; k < f.files.size(); ++k) {
      const std::string& rel = f.files[k];
      if (k < 4) {
        write_durably(root / rel, read_text(root / rel) + text_of("edit of " + f.name + " " + rel, 20));
      } else if (k < 7 && large) {
        fsys::remove(root / rel, ec);
        flush_folder((root / rel).parent_path());
        continue;
      } else if (k < 10 && large) {
        const fsys::path from(rel);
        const std::string to = (from.parent_path() / ("renamed-" + from.filename().string())).string();
        fsys::rename(root / rel, root / to, ec);
        flush_folder((root / to).parent_path());
        now.push_back(to);
        continue;
      }
      now.push_back(rel);
    }
    for (int k = 0; k < 3; ++k) {
      const std::string rel = "added/new-" + std::to_string(now.size()) + ".md";
      write_durably(root / rel, text_of(f.name + " " + rel, 50));
      now.push_back(rel);
    }
    flush_folder(root);
    f.files = std::move(now);
    tool("add_resource " + f.name + " (re-sync)", "add_resource", R"({"path":)" + quoted(root.string()) + "}");
  }

  // What only HTTP does: a resource's remove and a memory's delete, through
  // `halvex serve` on the same data directory, the MCP session closed meanwhile.
  void through_serve(Folder* removed, const std::string& memory) {
    mcp_->end();
    mcp_.reset();
    {
      Serve serve(program_, places_.data(), {}, log());
      if (!serve.started()) die("halvex serve did not start on the live file system; see " + log().string());
      auto post = [&](const std::string& path, const std::string& body) -> std::optional<std::pair<bool, std::string>> {
        const Reply r = serve.post(path, body);
        if (r.status == 0) return std::nullopt;
        return std::make_pair(r.status == 200, r.body);
      };
      // A remove leaves what an agent wrote into the mirror.
      if (removed != nullptr && !removed->resource_id.empty()) {
        if (record("remove " + removed->name, {}, [&] {
              return post("/api/v1/resources/" + removed->resource_id + "/remove", R"({"meta":)" + meta("rm") + "}");
            })) {
          removed->removed = true;
        }
      }
      const Reply listed = serve.post("/api/v1/memories/list", meta("l"));
      const std::optional<Value> v = parse(listed.body);
      for (const Value& m : v && v->is_array() ? v->as_array() : Value::Array()) {
        if (text_at(m, {"content"}) != memory || text_at(m, {"state"}) != "active") continue;
        const std::string id = text_at(m, {"memory_id"});
        record("delete memory " + cut(memory, 30), {{kMemoryKey + memory, "tombstoned"}}, [&] {
          return post("/api/v1/memories/" + id + "/delete",
                      R"({"meta":)" + meta("del") + R"(,"expected_revision":)" + count_text(m.find("revision")) + "}");
        });
      }
      serve.stop();
    }
    mcp_.emplace(program_, places_.data(), std::vector<std::string>(), log());
    if (!mcp_->ready()) die("halvex mcp did not start again on the live file system; see " + log().string());
  }

  void iteration(int i, const std::atomic<bool>& stop);

  const Program& program_;
  const Places& places_;
  int round_;
  fsys::path log_;
  Clock::time_point t0_;
  std::optional<Mcp> mcp_;
  std::vector<Call> calls_;
  std::vector<Folder> folders_;
  std::vector<std::string> note_tags_, memories_;
  std::map<std::string, std::optional<std::string>> model_;
  std::string last_answer_;
  int errors_ = 0;
};

// One iteration: a new folder synced, notes written, appended and edited,
// two memories, the last folder changed and synced again, then the agent's
// document written into its mirror and the one before appended and edited
// there, that folder added again unchanged and an old note forgotten; every
// third, a folder removed and a memory deleted. An agent writes into a
// mirror only once its folder's changes are synced: a sync that finds the
// agent's folder lists it in the mirror's overview, and the fresh partition
// the cuts are compared with writes it after its one sync.
void Workload::iteration(int i, const std::atomic<bool>& stop) {
  const std::string shared = "pellor://user/notes/r" + std::to_string(round_) + "/shared.md";
  const std::string memory_a = tag("memory a", i) + " keeps " + unique_word(tag("memory a", i), 0) + " for the vendor";
  const std::string memory_b = memory_b_of(i);
  auto folder = [&](int k) -> Folder* {
    Folder* f = k >= 0 && k < static_cast<int>(folders_.size()) ? &folders_[static_cast<size_t>(k)] : nullptr;
    return f != nullptr && !f->removed && !f->resource_id.empty() ? f : nullptr;
  };
  const std::vector<std::function<void()>> steps = {
      [&] { first_sync(i); },
      [&] {
        note_tags_.push_back(tag("note", i));
        write(note_uri(i), text_of(tag("note", i), 60), "create");
      },
      [&] { write(note_uri(i), text_of(tag("note appended", i), 20), "append"); },
      [&] { write(shared, text_of(tag("shared note", i), 60), "replace"); },
      [&] {
        if (i >= 1) {
          edit(note_uri(i - 1), unique_word(tag("note", i - 1), 1), unique_word(tag("note edited", i - 1), 0));
        }
      },
      [&] {
        for (const std::string& m : {memory_a, memory_b}) {
          memories_.push_back(m);
          tool("remember " + cut(m, 30), "remember", R"({"messages":)" + quoted(m) + "}", {{kMemoryKey + m, "active"}});
        }
      },
      [&] {
        if (Folder* f = folder(i - 1)) resync(*f);
      },
      [&] {
        if (Folder* f = folder(i - 1)) write(kept_uri(*f), text_of(tag("kept", i - 1), 40), "create");
      },
      [&] {
        if (Folder* f = folder(i - 2)) write(kept_uri(*f), text_of(tag("kept appended", i - 2), 15), "append");
      },
      [&] {
        if (Folder* f = folder(i - 2)) {
          edit(kept_uri(*f), unique_word(tag("kept", i - 2), 1), unique_word(tag("kept edited", i - 2), 0));
        }
      },
      [&] {
        if (Folder* f = folder(i - 2)) {
          tool("add_resource " + f->name + " (unchanged)", "add_resource",
               R"({"path":)" + quoted((places_.sources() / f->name).string()) + "}");
        }
      },
      [&] {
        if (i >= 2) {
          tool("forget " + note_uri(i - 2), "forget", R"({"uri":)" + quoted(note_uri(i - 2)) + "}",
               {{note_uri(i - 2), std::nullopt}});
        }
      },
      [&] {
        if (i % 3 == 2) through_serve(folder(i - 2), memory_b_of(i - 1));
      },
  };
  for (const auto& step : steps) {
    if (stop) return;
    step();
  }
}

// ---------------------------------------------------------------- a round and its cuts

struct Cut {
  int round = 0;
  int index = 0;
  double at = 0;    // the copy's start, seconds from the round's start
  double took = 0;  // how long the copy took
  fsys::path image;
};

struct Round {
  std::unique_ptr<Workload> workload;
  std::vector<Cut> cuts;
  Cut control;  // the image once the workload ended and everything was flushed
};

// A new ext4 file system in the image, mounted as the live one.
void make_live_file_system(const Places& p, int image_mib) {
  std::error_code ec;
  fsys::remove(p.image(), ec);
  if (!halvex::bench::write_file(p.image().string(), "")) die("cannot create " + p.image().string());
  fsys::resize_file(p.image(), static_cast<uintmax_t>(image_mib) << 20, ec);
  if (ec) die("cannot size " + p.image().string() + ": " + ec.message());
  // Inode tables and journal written now, so that no background
  // initialisation writes while the cuts are taken.
  if (run_command({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", p.image().string()},
                  p.log("mkfs.log")) != 0) {
    die("mkfs.ext4 failed; see " + p.log("mkfs.log").string());
  }
  if (!mount_image(p, p.image(), "commit=30")) die("cannot mount the live image; see " + p.log("mount.log").string());
  fsys::create_directories(p.sources());
  fsys::create_directories(p.data());
  flush_folder(p.mount);
}

// Runs one round: the workload on a new file system, and `cuts` copies of
// its image at moments drawn uniformly over `seconds`.
Round run_round(const Program& program, const std::string& label, const Places& places, int round, int cuts,
                double seconds, int image_mib, uint64_t seed) {
  make_live_file_system(places, image_mib);
  std::mt19937_64 rng(seed ^ 0x5bd1e995);
  std::vector<double> moments;
  for (int k = 0; k < cuts; ++k) moments.push_back(std::uniform_real_distribution<double>(0.5, seconds)(rng));
  std::sort(moments.begin(), moments.end());
  Round r;
  const std::string name = label + "-round-" + std::to_string(round);
  r.workload = std::make_unique<Workload>(program, places, round, places.log(name + ".err"));
  r.workload->prepare();
  const auto t0 = Clock::now();
  std::atomic<bool> stop{false};
  std::thread worker([&] { r.workload->run(t0, stop); });
  for (int k = 0; k < cuts; ++k) {
    sleep_until(t0, moments[static_cast<size_t>(k)]);
    Cut c;
    c.round = round;
    c.index = k;
    c.image = places.xfs / ("cut-" + std::to_string(round) + "-" + std::to_string(k) + ".img");
    const auto begun = Clock::now();
    c.at = std::chrono::duration<double>(begun - t0).count();
    if (!clone_file(places.image(), c.image)) die("FICLONE of the image failed: " + std::string(std::strerror(errno)));
    c.took = std::chrono::duration<double>(Clock::now() - begun).count();
    r.cuts.push_back(c);
  }
  stop = true;
  worker.join();
  // The control: what the workload left, all of it flushed. Judged like a
  // cut, it must hold every write and equal the fresh partition, or the
  // cuts' differences measure the harness.
  const int fd = ::open(places.mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) die("cannot flush " + places.mount.string());
  ::close(fd);
  r.control = {round, -1, std::chrono::duration<double>(Clock::now() - t0).count(), 0,
               places.xfs / ("control-" + std::to_string(round) + ".img")};
  if (!clone_file(places.image(), r.control.image)) die("FICLONE of the image failed: " + std::string(strerror(errno)));
  unmount(places);
  // Every call with its moments, for a look at what a cut met.
  std::string calls;
  for (const Call& c : r.workload->calls()) {
    char head[64];
    std::snprintf(head, sizeof head, "%8.3f %8.3f %s ", c.sent, c.answered, c.ok ? "ok   " : "error");
    calls += head + c.what + (c.ok ? "" : ": " + c.answer) + "\n";
  }
  write_text(places.log(name + ".calls"), calls);
  return r;
}

// ---------------------------------------------------------------- judging a cut

struct Verdict {
  int fsck = 0;             // e2fsck's exit status
  int empty_at_start = 0;   // empty mirror documents as the cut left them
  int empty_after = 0;      // and after a start and an add_resource of every folder
  std::vector<std::string> lost;    // acknowledged writes the copy lacks
  std::vector<std::string> undone;  // acknowledged removals the copy undoes
  std::string readds;               // what add_resource answered, by status
  std::string difference;           // the first lasting one, against a fresh partition
  std::string last_answer;          // the last call answered before the copy began
  std::string trouble;              // a step of the judging that could not run
};

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", s);
  return buf;
}

std::optional<std::string> file_at(const fsys::path& data, const std::string& uri) {
  const fsys::path path = partition_dir(data) / "pellor" / uri.substr(std::strlen("pellor://"));
  std::error_code ec;
  if (!fsys::is_regular_file(path, ec)) return std::nullopt;
  return read_text(path);
}

std::map<std::string, std::string> memory_states(const fsys::path& data) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(partition_dir(data) / "pellor/user/memories/records", ec)) {
    if (!e.is_regular_file() || is_temp_name(e.path().filename().string())) continue;
    if (auto v = parse(read_text(e.path()))) out[text_at(*v, {"content"})] = text_at(*v, {"state"});
  }
  return out;
}

// What the copy holds of each file and memory the workload wrote, against
// the calls: what the last call answered before the copy began left, or
// what a call sent before the copy ended and not answered before it began
// may have left instead.
void check_acknowledged(const Workload& w, const Cut& copy, const fsys::path& data, Verdict& v) {
  const std::vector<Call>& calls = w.calls();
  struct Expected {
    bool acknowledged = false;
    std::optional<std::string> state;
    double at = 0;
    std::vector<std::optional<std::string>> maybe;
  };
  std::map<std::string, Expected> expected;
  for (const Call& c : calls) {
    if (c.answered >= 0 && c.answered < copy.at) v.last_answer = c.what + " (" + seconds_text(c.answered) + " s)";
    const bool before = c.ok && c.answered >= 0 && c.answered < copy.at;
    const bool during = c.sent < copy.at + copy.took && (c.ok || c.answered < 0) && !before;
    for (const auto& [key, state] : c.effects) {
      Expected& e = expected[key];
      if (before) e = {true, state, c.answered, {}};
      if (during) e.maybe.push_back(state);
    }
  }
  const std::map<std::string, std::string> memories = memory_states(data);
  for (const auto& [key, e] : expected) {
    if (!e.acknowledged) continue;
    std::optional<std::string> seen;
    if (key.starts_with(kMemoryKey)) {
      auto found = memories.find(key.substr(std::strlen(kMemoryKey)));
      if (found != memories.end()) seen = found->second;
    } else {
      seen = file_at(data, key);
    }
    if (seen == e.state || std::find(e.maybe.begin(), e.maybe.end(), seen) != e.maybe.end()) continue;
    const std::string holds = !seen                        ? "lacks it"
                              : key.starts_with(kMemoryKey) ? "holds it " + *seen
                              : seen->empty()               ? "holds 0 bytes"
                                                            : "holds " + std::to_string(seen->size()) + " other bytes";
    std::string what = key;
    for (const Folder& f : w.folders()) {
      if (!f.resource_id.empty() && what.starts_with(mirror_uri(f.resource_id))) {
        what = "pellor://resources/<" + f.name + ">" + what.substr(mirror_uri(f.resource_id).size());
      }
    }
    (e.state ? v.lost : v.undone)
        .push_back(cut(what, 90) + " (answered at " + seconds_text(e.at) + " s): the copy " + holds);
  }
}

// The files of a mirror, each by its path below the mirror with whether its
// source folder holds a file of that path (the drivers' folders hold only
// text files, whose documents keep their file's path); the generated
// overviews and abstracts left out.
std::vector<std::pair<std::string, bool>> mirror_files(const fsys::path& data, const Resource& r) {
  std::vector<std::pair<std::string, bool>> out;
  const fsys::path mirror = mirror_dir(data, r.id);
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(mirror, ec); it != fsys::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_symlink() || !it->is_regular_file() || is_temp_name(name)) continue;
    if (name == ".overview.md" || name == ".abstract.md") continue;
    const std::string rel = fsys::relative(it->path(), mirror).string();
    out.emplace_back(rel, fsys::is_regular_file(fsys::path(r.path) / rel, ec));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Mirror documents of 0 bytes whose source file is not empty.
int empty_mirror_documents(const fsys::path& data) {
  int n = 0;
  for (const auto& [path, r] : resources_of(data)) {
    if (r.state == "removed") continue;
    for (const auto& [rel, from_source] : mirror_files(data, r)) {
      std::error_code ec, source_ec;
      const uintmax_t size = fsys::file_size(mirror_dir(data, r.id) / rel, ec);
      const uintmax_t source_size = fsys::file_size(fsys::path(path) / rel, source_ec);
      if (from_source && !ec && !source_ec && size == 0 && source_size > 0) ++n;
    }
  }
  return n;
}

// add_resource of every folder registered and not removed, as a user does
// after a restart: the answers counted by their status.
std::string add_every_folder(const Program& program, const fsys::path& data, const fsys::path& err) {
  Mcp mcp(program, data, {}, err);
  if (!mcp.ready()) return "no start";
  std::map<std::string, int> statuses;
  for (const auto& [path, r] : resources_of(data)) {
    if (r.state == "removed") continue;
    auto a = mcp.call("add_resource", R"({"path":)" + quoted(path) + "}");
    const std::optional<Value> v = a && !a->first ? parse(a->second) : std::nullopt;
    ++statuses[v ? text_at(*v, {"status"}) : "error"];
  }
  mcp.end();
  std::string out;
  for (const auto& [status, n] : statuses) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + status;
  return out.empty() ? "none" : out;
}

Verdict judge(const Program& program, const Places& places, const Round& round, const Cut& cut, bool keep_image) {
  Verdict v;
  const fsys::path err = places.log("judge.err");
  // 1 and 2: errors corrected (the journal replayed); 4 and above: left.
  v.fsck = run_command({"e2fsck", "-fy", cut.image.string()}, places.log("fsck.log"));
  if (v.fsck < 0 || v.fsck >= 4) v.trouble = "e2fsck answered " + std::to_string(v.fsck) + "; ";
  if (!mount_image(places, cut.image, "commit=30")) {
    v.trouble += "the copy does not mount";
    return v;
  }
  check_acknowledged(*round.workload, cut, places.data(), v);
  v.empty_at_start = empty_mirror_documents(places.data());
  v.readds = add_every_folder(program, places.data(), err);
  v.empty_after = empty_mirror_documents(places.data());
  const std::vector<Query> qs = round.workload->queries();
  Answers copy;
  {
    Serve serve(program, places.data(), {}, err);
    copy = answers_of(serve, places.data(), qs, err);
    serve.stop();
  }
  Answers fresh = fresh_answers_of(program, places.work / "fresh", stored_of(places.data()), qs, err);
  // What the fresh partition cannot take (an empty document, a write the
  // copy lost) is told beside the answers, not as one of them: the lost
  // write is counted already, and the answers tell what it changed.
  std::string refused;
  std::erase_if(fresh, [&](const auto& entry) {
    if (entry.first != "fresh input refused") return false;
    refused = entry.second.empty() ? "" : entry.second[0];
    return true;
  });
  v.difference = first_difference(copy, fresh);
  if (!v.difference.empty() && !refused.empty()) v.difference += "; a fresh partition refused " + refused;
  unmount(places);
  std::error_code ec;
  if (!keep_image) fsys::remove(cut.image, ec);
  return v;
}

// ---------------------------------------------------------------- the table

struct Options {
  int cuts = 36;
  int per_round = 6;
  double round_seconds = 20;
  int image_mib = 1024;
  uint64_t seed = 0;
  bool keep_images = false;  // for a look at a cut afterwards
};

struct Totals {
  int cuts = 0, with_empty = 0, empty = 0, lost = 0, with_lost = 0, undone = 0, lasting = 0, trouble = 0, errors = 0;
  int control_failed = 0;
  bool faulty() const { return with_empty > 0 || lost > 0 || lasting > 0 || trouble > 0 || control_failed > 0; }
};

void print_row(int number, const Cut& c, const Verdict& v) {
  std::printf("  %3d %5d %7.2f %6.3f %5d %6d %6d %5zu %6zu  %-22s %s\n", number, c.round, c.at, c.took,
              v.fsck, v.empty_at_start, v.empty_after, v.lost.size(), v.undone.size(), v.readds.c_str(),
              !v.trouble.empty() ? "TROUBLE" : v.difference.empty() ? "no" : "yes");
  std::printf("        last answer before the copy: %s\n", v.last_answer.empty() ? "none" : v.last_answer.c_str());
  if (!v.trouble.empty()) std::printf("        trouble: %s\n", v.trouble.c_str());
  for (size_t k = 0; k < v.lost.size() && k < 3; ++k) std::printf("        lost: %s\n", v.lost[k].c_str());
  if (v.lost.size() > 3) std::printf("        lost: and %zu more\n", v.lost.size() - 3);
  for (size_t k = 0; k < v.undone.size() && k < 2; ++k) std::printf("        undone: %s\n", v.undone[k].c_str());
  if (!v.difference.empty()) std::printf("        differs: %s\n", cut(v.difference, 400).c_str());
  std::fflush(stdout);
}

// Runs every round against one build and prints its table.
Totals run_build(const Program& program, const std::string& label, const Places& places, const Options& o) {
  std::printf("\npowercut: %s (%s): %d cuts, %d per round of %.0f s, seed %llu\n", label.c_str(),
              program.halvex.c_str(), o.cuts, o.per_round, o.round_seconds, static_cast<unsigned long long>(o.seed));
  std::printf("  %3s %5s %7s %6s %5s %6s %6s %5s %6s  %-22s %s\n", "cut", "round", "at s", "copy s", "fsck", "empty",
              "empty*", "lost", "undone", "add_resource again", "differs for good");
  std::fflush(stdout);
  Totals t;
  for (int round = 0; t.cuts < o.cuts; ++round) {
    const int cuts = std::min(o.per_round, o.cuts - t.cuts);
    const uint64_t seed = mix(o.seed + static_cast<uint64_t>(round));
    const Round r = run_round(program, label, places, round, cuts, o.round_seconds, o.image_mib, seed);
    t.errors += r.workload->errors();
    for (const Cut& c : r.cuts) {
      const Verdict v = judge(program, places, r, c, o.keep_images);
      print_row(++t.cuts, c, v);
      t.with_empty += v.empty_after > 0;
      t.empty += v.empty_after;
      t.lost += static_cast<int>(v.lost.size());
      t.with_lost += !v.lost.empty();
      t.undone += static_cast<int>(v.undone.size());
      t.lasting += !v.difference.empty();
      t.trouble += !v.trouble.empty();
    }
    const Verdict control = judge(program, places, r, r.control, o.keep_images);
    const bool equal = control.lost.empty() && control.undone.empty() && control.difference.empty() &&
                       control.trouble.empty() && control.empty_after == 0;
    std::printf("        round %d: %zu calls, %zu folders; its control %s\n", round, r.workload->calls().size(),
                r.workload->folders().size(), equal ? "holds every write and equals the fresh partition" : "DIFFERS:");
    if (!equal) {
      ++t.control_failed;
      print_row(0, r.control, control);
    }
  }
  std::printf("  empty: mirror documents of 0 bytes whose source file is not, as the cut left them; empty*: after a "
              "start and add_resource of every folder\n");
  std::printf("  lost: writes answered before the copy began that it lacks; undone: removals answered then that it "
              "undoes (removals are not flushed)\n");
  std::printf("  %s: %d of %d cuts left empty mirror documents after add_resource (%d in all); %d acknowledged writes "
              "lost in %d cuts; %d removals undone; %d of %d differ for good from a fresh partition",
              label.c_str(), t.with_empty, t.cuts, t.empty, t.lost, t.with_lost, t.undone, t.lasting, t.cuts);
  if (t.trouble > 0) std::printf("; %d cuts could not be judged", t.trouble);
  if (t.control_failed > 0) std::printf("; the control of %d rounds DIFFERS (rows 0 above)", t.control_failed);
  if (t.errors > 0) std::printf("; %d calls of the workload answered an error", t.errors);
  std::printf("\n");
  std::printf("SUMMARY|powercut: %s, %d cuts|%d with empty mirror documents (%d), %d acknowledged writes lost, %d "
              "differ for good\n",
              label.c_str(), t.cuts, t.with_empty, t.empty, t.lost, t.lasting);
  std::fflush(stdout);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  tool_name() = "powercut";
  Program program;
  std::vector<std::string> bases;
  Places places;
  Options o;
  bool seeded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--halvex") program.halvex = next();
    else if (a == "--base") bases.push_back(next());
    else if (a == "--xfs") places.xfs = next();
    else if (a == "--mount") places.mount = next();
    else if (a == "--work") places.work = next();
    else if (a == "--cuts") o.cuts = std::max(1, std::atoi(next().c_str()));
    else if (a == "--per-round") o.per_round = std::max(1, std::atoi(next().c_str()));
    else if (a == "--round-seconds") o.round_seconds = std::max(1.0, std::atof(next().c_str()));
    else if (a == "--image-mib") o.image_mib = std::max(64, std::atoi(next().c_str()));
    else if (a == "--seed") o.seed = std::strtoull(next().c_str(), nullptr, 10), seeded = true;
    else if (a == "--keep-images") o.keep_images = true;
    else if (a == "--call-timeout") program.call_timeout_ms = std::atoi(next().c_str()) * 1000;
    else die("unknown option " + a);
  }
  if (program.halvex.empty() || places.xfs.empty() || places.mount.empty() || places.work.empty()) {
    die("usage: powercut_driver --halvex PATH --xfs DIR --mount DIR --work DIR [options]; see bench/powercut.sh");
  }
  if (!seeded) o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000000;
  fsys::create_directories(places.work / "log");
  const auto started = Clock::now();
  std::printf("powercut: seed %llu (replay with --seed %llu)\n", static_cast<unsigned long long>(o.seed),
              static_cast<unsigned long long>(o.seed));
  std::vector<std::pair<std::string, Program>> builds = {{"ours", program}};
  for (size_t k = 0; k < bases.size(); ++k) {
    Program base = program;
    base.halvex = bases[k];
    builds.emplace_back(bases.size() == 1 ? "base" : "base " + std::to_string(k + 1), base);
  }
  bool faulty = false;
  for (auto& [label, p] : builds) {
    p.halvex = fsys::absolute(p.halvex).string();
    const Totals t = run_build(p, label, places, o);
    if (label == "ours") faulty = t.faulty();
  }
  std::printf("\npowercut: %.1f minutes\n", std::chrono::duration<double>(Clock::now() - started).count() / 60);
  return faulty ? 1 : 0;
}
