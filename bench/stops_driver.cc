// The table of stops: each write of a partition stopped halfway, by kill -9
// at a random moment of the call or by one refused write or flush, then the
// partition restarted and its answers compared with those of a fresh
// partition built from the files the stopped one holds. Run through
// bench/stops.sh.
//
//   stops_driver --halvex PATH --shim PATH [--trials N] [--fault-trials N]
//                [--seed N] [--ops a,b] [--faults a,b] [--jobs N]
//                [--timings N] [--new-files N] [--work DIR] [--keep]
//                [--call-timeout S]
//
// A trial starts from a copy of one partition (notes, memories, a synced
// folder), runs one operation and stops it: either kill -9 at a moment drawn
// uniformly over the call's duration (measured first, on the same copy), or
// one step refused by the preloaded shim (bench/stops_shim.c), armed by
// SIGUSR2 just before the call. The fresh partition is a new data directory
// where what the stopped one stores is applied again through the API: each
// note file under its pellor/ tree outside the mirror and the record
// directories (`write`), each memory record (`remember`, or a proposal for a
// candidate), each registered folder as it is now (`add_resource`). Both are
// asked the same searches (URIs and scores to 4 decimals, dense included),
// resource statuses and memory lists. A difference after the restart, after
// a second restart and, for the resource operations, after an
// `add_resource` of every folder is lasting. Each trial draws from the run's
// seed, so a seed printed by a failing run replays its trials.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "contract/json.h"
#include "file_io.h"

extern char** environ;

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;
using halvex::contract::Value;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "stops: %s\n", message.c_str());
  std::exit(2);
}

std::string quoted(const std::string& s) { return halvex::contract::to_json_compact(Value(s)); }

std::optional<Value> parse(const std::string& text) {
  auto v = halvex::contract::from_json_text<Value>(text);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

const Value* at(const Value& v, std::initializer_list<const char*> path) {
  const Value* cur = &v;
  for (const char* key : path) {
    if (cur == nullptr || !cur->is_object()) return nullptr;
    cur = cur->find(key);
  }
  return cur;
}

std::string text_at(const Value& v, std::initializer_list<const char*> path) {
  const Value* found = at(v, path);
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

std::string number_text(const Value* v) {
  if (v == nullptr || !v->is_number()) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", v->to_f64());
  // -0.0000 and 0.0000 are one score.
  return std::strcmp(buf, "-0.0000") == 0 ? "0.0000" : buf;
}

std::string count_text(const Value* v) {
  return v != nullptr && v->is_u64() ? std::to_string(v->as_u64()) : "-";
}

std::string read_text(const fsys::path& path) {
  std::string out;
  halvex::bench::read_file(path.string(), out);
  return out;
}

void write_text(const fsys::path& path, const std::string& text) {
  fsys::create_directories(path.parent_path());
  if (!halvex::bench::write_file(path.string(), text)) die("cannot write " + path.string());
}

std::string cut(const std::string& s, size_t n = 160) { return s.size() <= n ? s : s.substr(0, n) + "…"; }

// ---------------------------------------------------------------- processes

// A child with its standard input and output on pipes and its standard
// error in a file.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env_extra, const fsys::path& err_file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    for (const std::string& added : env_extra) {
      const std::string name = added.substr(0, added.find('=') + 1);
      std::erase_if(envs, [&](const std::string& e) { return e.starts_with(name); });
      envs.push_back(added);
    }
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err < 0) die("cannot open " + err_file.string());
    pid_ = ::fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    kill_now();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  bool send(const std::string& line) { return in_ >= 0 && halvex::bench::write_all(in_, line); }

  // The next line of standard output; nothing at its end or past the
  // timeout.
  std::optional<std::string> read_line(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
  }
  // Waits for the end; past the timeout the child is killed. Its wait
  // status, or -1 when it had to be killed.
  int wait(int timeout_ms) {
    if (reaped_) return status_;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return st;
      }
      if (Clock::now() >= deadline) {
        kill_now();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void kill_now() {
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    status_ = st;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  bool reaped_ = false;
  int status_ = 0;
};

// Sleeps until `t0 + seconds` on the monotonic clock, to the microsecond.
void sleep_until(Clock::time_point t0, double seconds) {
  const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (true) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    if (left > std::chrono::microseconds(200)) {
      std::this_thread::sleep_for(left - std::chrono::microseconds(100));
    }
  }
}

// ---------------------------------------------------------------- HTTP

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
};

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads a whole answer from a connection the server closes after it.
Reply read_reply(int fd, int timeout_ms) {
  Reply r;
  std::string raw;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    raw.append(chunk, static_cast<size_t>(got));
    // Done once the head and as many bytes as it announces are here.
    const size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    std::string head = raw.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t cl = head.find("content-length:");
    if (cl != std::string::npos && raw.size() - head_end - 4 >= std::stoul(head.substr(cl + 15))) break;
  }
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  r.body = raw.substr(head_end + 4);
  std::string head = raw.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  if (const size_t cl = head.find("content-length:"); cl != std::string::npos) {
    r.body.resize(std::min<size_t>(r.body.size(), std::stoul(head.substr(cl + 15))));
  }
  return r;
}

std::string http_request(const std::string& path, const std::string& token, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// ---------------------------------------------------------------- halvex

const char* const kIdentity = R"({"app_id":"a","principal_id":"p"})";

std::string meta(const std::string& id) { return R"({"request_id":")" + id + R"(","partition":)" + kIdentity + "}"; }

struct Setup {
  std::string halvex;
  std::string shim;
  int call_timeout_ms = 300000;
  int new_files = 300;  // in the folder of the first sync
};

std::vector<std::string> identity_args(const std::string& data) {
  return {"--data-dir", data, "--app-id", "a", "--principal-id", "p", "--test-provider", "deterministic"};
}

// A `halvex mcp` session.
class Mcp {
 public:
  Mcp(const Setup& s, const fsys::path& data, const std::vector<std::string>& env, const fsys::path& err)
      : child_(args(s, data), env, err), timeout_(s.call_timeout_ms) {}

  Child& child() { return child_; }
  // Whether the partition is open and the session answers.
  bool ready() {
    return child_.send(R"({"jsonrpc":"2.0","id":0,"method":"ping"})" "\n") && child_.read_line(timeout_).has_value();
  }
  static std::string request(int id, const std::string& tool, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + arguments + "}}\n";
  }
  // The tool's answer text, with whether it is an error; nothing when the
  // session ended or did not answer in time.
  std::optional<std::pair<bool, std::string>> call(const std::string& tool, const std::string& arguments) {
    if (!child_.send(request(++id_, tool, arguments))) return std::nullopt;
    return answer(child_.read_line(timeout_));
  }
  static std::optional<std::pair<bool, std::string>> answer(const std::optional<std::string>& line) {
    if (!line) return std::nullopt;
    auto v = parse(*line);
    if (!v) return std::make_pair(true, *line);
    const Value* content = at(*v, {"result", "content"});
    if (content == nullptr || !content->is_array() || content->as_array().empty()) return std::make_pair(true, *line);
    const Value* is_error = at(*v, {"result", "isError"});
    return std::make_pair(is_error != nullptr && is_error->is_bool() && is_error->as_bool(),
                          text_at(content->as_array()[0], {"text"}));
  }
  // Ends the session as a host does, by closing its input.
  void end() {
    child_.close_input();
    child_.wait(timeout_);
  }

 private:
  static std::vector<std::string> args(const Setup& s, const fsys::path& data) {
    std::vector<std::string> a = {s.halvex, "mcp"};
    for (auto& x : identity_args(data)) a.push_back(x);
    return a;
  }
  Child child_;
  int timeout_;
  int id_ = 0;
};

// A `halvex serve` on a free loopback port.
class Serve {
 public:
  Serve(const Setup& s, const fsys::path& data, const std::vector<std::string>& env, const fsys::path& err)
      : child_(args(s, data), env, err), timeout_(s.call_timeout_ms) {
    auto line = child_.read_line(timeout_);
    if (!line) return;
    auto v = parse(*line);
    const std::string address = v ? text_at(*v, {"address"}) : "";
    if (address.empty()) return;
    port_ = std::atoi(address.c_str() + address.rfind(':') + 1);
    token_ = read_text(data / "local-auth-token");
  }
  bool started() const { return port_ > 0; }
  Child& child() { return child_; }
  Reply post(const std::string& path, const std::string& body) {
    const int fd = send(path, body);
    if (fd < 0) return {};
    Reply r = read_reply(fd, timeout_);
    ::close(fd);
    return r;
  }
  // Sends a request and answers its connection, for a reply read later.
  int send(const std::string& path, const std::string& body) {
    const int fd = connect_loopback(port_);
    if (fd < 0) return -1;
    if (!halvex::bench::write_all(fd, http_request(path, token_, body))) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Drains and ends as an interrupt does.
  void stop() {
    child_.signal(SIGINT);
    child_.wait(timeout_);
  }
  int timeout() const { return timeout_; }

 private:
  static std::vector<std::string> args(const Setup& s, const fsys::path& data) {
    std::vector<std::string> a = {s.halvex, "serve", "--bind", "127.0.0.1:0"};
    for (auto& x : identity_args(data)) a.push_back(x);
    return a;
  }
  Child child_;
  int timeout_;
  int port_ = 0;
  std::string token_;
};

// ---------------------------------------------------------------- texts

const char* const kFiller[] = {
    "report", "budget",  "schedule", "review", "design",  "module",  "client",  "server",  "update", "config",
    "release", "branch", "team",     "meeting", "plan",   "project", "issue",   "draft",   "owner",  "deadline",
    "storage", "network", "cache",   "thread",  "parser", "index",   "query",   "window",  "backup", "license",
    "vendor",  "invoice", "customer", "ticket", "sprint", "roadmap", "metric",  "alert",   "policy", "archive"};

// A made word no other text holds by chance: syllables from the number.
std::string made_word(uint64_t n) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "vu", "xe",
                                           "zo", "bi", "du", "fa", "go", "hu", "je", "ky", "wa", "qi"};
  std::string w = "q";
  for (int i = 0; i < 4; ++i) {
    w += kSyllables[n % 20];
    n /= 20;
  }
  return w + "r";
}

uint64_t tag_number(const std::string& tag) {
  const std::string d = halvex::base::sha256_hex(tag);
  return std::stoull(d.substr(0, 12), nullptr, 16);
}

// The `i`-th word only texts tagged `tag` hold.
std::string unique_word(const std::string& tag, int i) { return made_word(tag_number(tag) * 7 + static_cast<uint64_t>(i)); }

// A text of `words` filler words and three words of its own.
std::string text_of(const std::string& tag, int words) {
  std::mt19937 rng(static_cast<uint32_t>(tag_number(tag)));
  std::string out = "# " + tag + "\n";
  for (int w = 0; w < words; ++w) {
    if (w == 3 || w == words / 2 || w == words - 2) {
      out += unique_word(tag, w == 3 ? 0 : (w == words / 2 ? 1 : 2));
    } else {
      out += kFiller[rng() % (sizeof kFiller / sizeof *kFiller)];
    }
    out += (w % 12 == 11) ? "\n" : " ";
  }
  return out + "\n";
}

struct Note {
  std::string uri;
  std::string tag;
};

// The partition every trial starts from, and what the operations change.
const Note kNotes[] = {{"pellor://user/notes/alpha.md", "note alpha"},
                       {"pellor://user/notes/beta.md", "note beta"},
                       {"pellor://user/notes/project/gamma.md", "note gamma"},
                       {"pellor://user/notes/delta.md", "note delta"}};
const char* const kMemories[] = {"The staging deploy window is Tuesday morning before the standup",
                                 "Release notes are drafted by the owner of the sprint",
                                 "Invoices from the storage vendor go to the finance archive"};
const std::string kNewNoteUri = "pellor://user/notes/project/epsilon.md";
const std::string kNewMemory = "Backups of the ticket database run every night at two";
const int kSourceFiles = 40;

std::string source_rel(int i) {
  char rel[64];
  std::snprintf(rel, sizeof rel, "part%d/file-%03d.md", i % 4, i);
  return rel;
}
std::string source_text(int i) { return text_of("source file " + std::to_string(i), 80); }
std::string new_source_text(int i) { return text_of("new source file " + std::to_string(i), 60); }

// The re-sync's changes to the synced folder: edits, deletions, renames and
// new files.
void change_source(const fsys::path& src) {
  for (int i = 0; i < 5; ++i) {
    const fsys::path p = src / source_rel(i);
    write_text(p, read_text(p) + text_of("edit of file " + std::to_string(i), 20));
  }
  for (int i = 5; i < 10; ++i) fsys::remove(src / source_rel(i));
  for (int i = 10; i < 15; ++i) {
    fsys::rename(src / source_rel(i), src / ("part" + std::to_string(i % 4)) / ("renamed-" + std::to_string(i) + ".md"));
  }
  for (int i = 0; i < 3; ++i) write_text(src / "added" / ("new-" + std::to_string(i) + ".md"), text_of("added file " + std::to_string(i), 50));
}

struct Query {
  std::string label;
  std::string text;
};

// The searches both partitions answer: each note's text whole, in every
// version an operation leaves (its dense score is 1 only against a vector
// of that very text, and its words rank it first), each memory, words of
// the synced files in every state the operations leave them (edited,
// deleted, renamed, added; the first sync's first, middle and last file),
// and broad ones.
std::vector<Query> queries(int new_files) {
  std::vector<Query> q;
  for (const Note& n : kNotes) q.push_back({n.tag, text_of(n.tag, 60)});
  q.push_back({"note alpha replaced", text_of("note alpha replaced", 60)});
  q.push_back({"note beta appended", text_of("note beta", 60) + text_of("note beta appended", 30)});
  std::string edited = text_of("note gamma", 60);
  edited.replace(edited.find(unique_word("note gamma", 1)), unique_word("note gamma", 1).size(),
                 unique_word("note gamma edited", 0));
  q.push_back({"note gamma edited", edited});
  q.push_back({"note epsilon", text_of("note epsilon", 60)});
  for (const char* m : kMemories) q.push_back({std::string("memory: ") + cut(m, 30), m});
  q.push_back({"memory: new", kNewMemory});
  for (int i : {2, 6, 12, 20, 33}) {
    q.push_back({"source file " + std::to_string(i), unique_word("source file " + std::to_string(i), 1)});
  }
  q.push_back({"source edit 2", unique_word("edit of file 2", 0)});
  q.push_back({"source added 1", unique_word("added file 1", 2)});
  for (int i : {0, new_files / 2, new_files - 1}) {
    q.push_back({"new source file " + std::to_string(i), unique_word("new source file " + std::to_string(i), 0)});
  }
  q.push_back({"broad: deploy storage", "storage vendor deploy backup"});
  q.push_back({"broad: project", "project release schedule"});
  return q;
}

// ---------------------------------------------------------------- partitions on disk

fsys::path partition_dir(const fsys::path& data) {
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(data / "partitions", ec)) {
    if (e.is_directory()) return e.path();
  }
  return data / "partitions" / "missing";
}

bool is_temp_name(const std::string& name) {
  return name.ends_with(".tmp") && (name.starts_with(".halvex-") || name.starts_with("."));
}

struct Resource {
  std::string id;
  std::string path;
  std::string state;
  Value spec;
};

// The resource records, by folder.
std::map<std::string, Resource> resources_of(const fsys::path& data) {
  std::map<std::string, Resource> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(partition_dir(data) / "pellor/queue/resources", ec)) {
    if (!e.is_regular_file() || is_temp_name(e.path().filename().string())) continue;
    auto v = parse(read_text(e.path()));
    if (!v) continue;
    Resource r{text_at(*v, {"spec", "resource_id"}), text_at(*v, {"spec", "source", "external_path"}),
               text_at(*v, {"status", "state"}), v->find("spec") != nullptr ? *v->find("spec") : Value()};
    auto [it, added] = out.try_emplace(r.path, r);
    // Of two records of one folder, the one not removed speaks for it.
    if (!added && it->second.state == "removed") it->second = r;
  }
  return out;
}

struct Memory {
  std::string state, kind, content, scope, subject, activation;
  uint64_t created = 0;
};

// What a partition stores that the fresh one is built from.
struct Stored {
  std::vector<std::pair<std::string, std::string>> notes;  // URI, text
  std::vector<Memory> memories;
  std::vector<Value> folders;  // the records' specs, registered and not removed
  std::string key;                   // all of it, and the folders' files, as one digest
};

std::string folder_digest(const fsys::path& folder) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(folder, ec); it != fsys::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) {
      lines.push_back(fsys::relative(it->path(), folder).string() + " " + halvex::base::sha256_hex(read_text(it->path())));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (auto& l : lines) all += l + "\n";
  return halvex::base::sha256_hex(all);
}

Stored stored_of(const fsys::path& data) {
  Stored s;
  const fsys::path pellor = partition_dir(data) / "pellor";
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(pellor, ec); it != fsys::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fsys::relative(it->path(), pellor).string();
    if (it->is_directory() && !it->is_symlink()) {
      // The mirror, the server's own records and the governed records.
      static const char* const kSkipped[] = {"resources", "queue", "session", "user/memories/records",
                                             "agent/skills/candidates", "agent/skills/evaluations",
                                             "agent/skills/projections"};
      if (std::any_of(std::begin(kSkipped), std::end(kSkipped), [&](const char* d) { return rel == d; })) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (!it->is_regular_file() || it->is_symlink() || is_temp_name(it->path().filename().string())) continue;
    s.notes.emplace_back("pellor://" + rel, read_text(it->path()));
  }
  std::sort(s.notes.begin(), s.notes.end());
  for (const auto& e : fsys::directory_iterator(pellor / "user/memories/records", ec)) {
    if (!e.is_regular_file() || is_temp_name(e.path().filename().string())) continue;
    auto v = parse(read_text(e.path()));
    if (!v) continue;
    Memory m{text_at(*v, {"state"}), text_at(*v, {"kind"}), text_at(*v, {"content"}), text_at(*v, {"scope"}),
             text_at(*v, {"subject"}), text_at(*v, {"activation"})};
    const Value* created = v->find("created_at_unix_ms");
    m.created = created != nullptr && created->is_u64() ? created->as_u64() : 0;
    s.memories.push_back(m);
  }
  std::sort(s.memories.begin(), s.memories.end(),
            [](const Memory& a, const Memory& b) { return std::tie(a.created, a.content) < std::tie(b.created, b.content); });
  for (const auto& [path, r] : resources_of(data)) {
    if (r.state != "removed") s.folders.push_back(r.spec);
  }
  std::string all;
  for (auto& [uri, text] : s.notes) all += "note " + uri + " " + halvex::base::sha256_hex(text) + "\n";
  for (auto& m : s.memories) all += "memory " + m.state + " " + m.kind + " " + m.scope + " " + m.subject + " " + m.content + "\n";
  for (auto& f : s.folders) {
    const std::string path = text_at(f, {"source", "external_path"});
    all += "folder " + halvex::contract::to_json_compact(f) + " " + folder_digest(path) + "\n";
  }
  s.key = halvex::base::sha256_hex(all);
  return s;
}

// ---------------------------------------------------------------- answers

// What a partition answers, entry by entry in the order asked: a search's
// hits, a resource's status, the memories.
using Answers = std::vector<std::pair<std::string, std::vector<std::string>>>;

std::vector<std::string>& entry(Answers& a, std::string key) { return a.emplace_back(std::move(key), std::vector<std::string>()).second; }

std::string folder_label(const std::string& path) { return fsys::path(path).filename().string(); }

// A mirror URI names its resource by a digest of the resource's id, which
// differs between partitions: it is told by the folder's name instead.
std::string normalized_uri(const std::string& uri, const std::map<std::string, std::string>& mirror_labels) {
  static const std::string kPrefix = "pellor://resources/resource-";
  if (!uri.starts_with(kPrefix) || uri.size() < kPrefix.size() + 64) return uri;
  const std::string digest = uri.substr(kPrefix.size(), 64);
  auto found = mirror_labels.find(digest);
  const std::string label = found != mirror_labels.end() ? found->second : "unregistered-" + digest.substr(0, 8);
  return "pellor://resources/<" + label + ">" + uri.substr(kPrefix.size() + 64);
}

std::string hit_line(const Value& hit, const std::map<std::string, std::string>& mirror_labels) {
  const std::string domain = text_at(hit, {"domain"});
  std::string who;
  if (domain == "memory") {
    who = "memory \"" + cut(text_at(hit, {"content"}), 40) + "\"";
  } else {
    who = normalized_uri(text_at(hit, {"source", "locator"}), mirror_labels);
    if (domain != "knowledge") who = domain + " " + who;
  }
  const Value* score = hit.find("score");
  std::string line = who;
  for (const char* part : {"total", "lexical", "dense"}) {
    line += std::string(" ") + part + "=" + number_text(score != nullptr ? score->find(part) : nullptr);
  }
  return line;
}

Answers answers_of(Serve& serve, const fsys::path& data, const std::vector<Query>& qs, const fsys::path& err) {
  Answers a;
  if (!serve.started()) {
    entry(a, "start").push_back("no ready line: " + cut(read_text(err), 300));
    return a;
  }
  const auto resources = resources_of(data);
  std::map<std::string, std::string> mirror_labels;
  for (const auto& [path, r] : resources) mirror_labels[halvex::base::sha256_hex(r.id)] = folder_label(path);
  int n = 0;
  for (const Query& q : qs) {
    const Reply r = serve.post("/api/v1/search", R"({"meta":)" + meta("q" + std::to_string(++n)) +
                                                     R"(,"query":)" + quoted(q.text) + R"(,"limit":10})");
    std::vector<std::string>& hits = entry(a, "search \"" + q.label + "\"");
    auto v = parse(r.body);
    const Value* list = v ? v->find("hits") : nullptr;
    if (r.status != 200 || list == nullptr || !list->is_array()) {
      hits.push_back("answer " + std::to_string(r.status) + " " + cut(r.body, 200));
      continue;
    }
    for (const Value& hit : list->as_array()) hits.push_back(hit_line(hit, mirror_labels));
  }
  for (const auto& [path, r] : resources) {
    const Reply reply = serve.post("/api/v1/resources/" + r.id + "/status", R"({"meta":)" + meta("s") + "}");
    auto v = parse(reply.body);
    // A removed resource is as good as none.
    if (reply.status == 404 || (v && text_at(*v, {"state"}) == "removed")) continue;
    std::vector<std::string>& line = entry(a, "status of folder " + folder_label(path));
    if (reply.status != 200 || !v) {
      line.push_back("answer " + std::to_string(reply.status) + " " + cut(reply.body, 200));
      continue;
    }
    line.push_back("state=" + text_at(*v, {"state"}) + " total=" + count_text(v->find("total")) +
                   " indexed=" + count_text(v->find("indexed")));
  }
  const Reply listed = serve.post("/api/v1/memories/list", meta("m"));
  std::vector<std::string>& memories = entry(a, "memories");
  auto v = parse(listed.body);
  const Value* list = v ? (v->is_array() ? &*v : v->find("memories")) : nullptr;
  if (listed.status != 200 || list == nullptr || !list->is_array()) {
    memories.push_back("answer " + std::to_string(listed.status) + " " + cut(listed.body, 200));
  } else {
    for (const Value& m : list->as_array()) {
      memories.push_back(text_at(m, {"state"}) + " \"" + text_at(m, {"content"}) + "\"");
    }
    std::sort(memories.begin(), memories.end());
  }
  return a;
}

// A hit line's name, and its scores.
std::pair<std::string, std::vector<double>> hit_parts(const std::string& line) {
  const size_t at = line.rfind(" total=");
  if (at == std::string::npos) return {line, {}};
  std::vector<double> scores;
  for (size_t eq = line.find('=', at); eq != std::string::npos; eq = line.find('=', eq + 1)) {
    scores.push_back(std::atof(line.c_str() + eq + 1));
  }
  return {line.substr(0, at), scores};
}

using Hits = std::vector<std::pair<std::string, std::vector<double>>>;

Hits hits_of(const std::vector<std::string>& lines) {
  Hits h;
  for (auto& l : lines) h.push_back(hit_parts(l));
  return h;
}

// The names one list of hits has and the other lacks, each with its place.
std::vector<std::pair<size_t, std::string>> lacking(const Hits& in, const Hits& from) {
  std::vector<std::pair<size_t, std::string>> out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (std::none_of(from.begin(), from.end(), [&](auto& h) { return h.first == in[i].first; })) {
      out.emplace_back(i, in[i].first);
    }
  }
  return out;
}

// One differing entry: how much it tells, and in words. An entry one side
// lacks, a status or the memories outweigh any search; a search whose hits
// are not the same documents outweighs one whose scores differ, the more
// the higher the first such hit ranks; then the largest score apart.
std::pair<double, std::string> difference_of(const std::string& key, const std::vector<std::string>* r,
                                             const std::vector<std::string>* f) {
  auto first = [](const std::vector<std::string>* v) { return v->empty() ? std::string("[]") : (*v)[0]; };
  if (r == nullptr) return {1000, key + ": restarted has none, fresh " + first(f)};
  if (f == nullptr) return {1000, key + ": fresh has none, restarted " + first(r)};
  if (!key.starts_with("search ")) {
    for (size_t i = 0; i < std::max(r->size(), f->size()); ++i) {
      const std::string rv = i < r->size() ? (*r)[i] : "(none)";
      const std::string fv = i < f->size() ? (*f)[i] : "(none)";
      if (rv != fv) return {1000, key + ": restarted " + rv + " | fresh " + fv};
    }
  }
  const Hits rh = hits_of(*r), fh = hits_of(*f);
  const auto missing = lacking(fh, rh), extra = lacking(rh, fh);
  if (!missing.empty() || !extra.empty()) {
    size_t top = 10;
    std::string told = key + ":";
    auto list = [&](const char* what, const std::vector<std::pair<size_t, std::string>>& names) {
      if (names.empty()) return;
      told += std::string(" ") + what;
      for (size_t i = 0; i < names.size() && i < 3; ++i) {
        told += (i ? ", " : " ") + names[i].second + " (#" + std::to_string(names[i].first + 1) + ")";
        top = std::min(top, names[i].first);
      }
      if (names.size() > 3) told += " and " + std::to_string(names.size() - 3) + " more";
      told += ";";
    };
    list("restarted lacks", missing);
    list("restarted has besides", extra);
    return {100 + 10 - static_cast<double>(top), told + " (" + std::to_string(r->size()) + " hits against " +
                                                     std::to_string(f->size()) + ")"};
  }
  double apart = 0;
  std::string told = key + ": the same hits in another order";
  for (size_t i = 0; i < rh.size(); ++i) {
    auto other = std::find_if(fh.begin(), fh.end(), [&](auto& h) { return h.first == rh[i].first; });
    for (size_t k = 0; k < rh[i].second.size() && k < other->second.size(); ++k) {
      const double d = std::fabs(rh[i].second[k] - other->second[k]);
      if (d <= apart) continue;
      apart = d;
      told = key + " #" + std::to_string(i + 1) + ": restarted " + (*r)[i] + " | fresh " +
             (*f)[static_cast<size_t>(other - fh.begin())];
    }
  }
  return {apart, told};
}

// The most telling difference, with how many answers differ; empty when
// none.
std::string first_difference(const Answers& restarted, const Answers& fresh) {
  auto find = [](const Answers& a, const std::string& key) -> const std::vector<std::string>* {
    for (auto& [k, v] : a) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  std::vector<std::string> keys;
  for (auto& [k, v] : restarted) keys.push_back(k);
  for (auto& [k, v] : fresh) {
    if (find(restarted, k) == nullptr) keys.push_back(k);
  }
  int differing = 0;
  std::pair<double, std::string> best{-1, ""};
  for (const std::string& k : keys) {
    const auto* r = find(restarted, k);
    const auto* f = find(fresh, k);
    if (r != nullptr && f != nullptr && *r == *f) continue;
    ++differing;
    auto d = difference_of(k, r, f);
    if (d.first > best.first) best = std::move(d);
  }
  if (differing == 0) return {};
  return best.second + (differing > 1 ? "; " + std::to_string(differing) + " of " + std::to_string(keys.size()) +
                                            " answers differ"
                                      : "");
}

// ---------------------------------------------------------------- operations and stops

enum class Op { WriteCreate, WriteReplace, WriteAppend, Edit, Forget, Remember, FirstSync, Resync, Remove };
const std::vector<std::pair<Op, std::string>> kOps = {
    {Op::WriteCreate, "write-create"}, {Op::WriteReplace, "write-replace"}, {Op::WriteAppend, "write-append"},
    {Op::Edit, "edit"},                {Op::Forget, "forget"},              {Op::Remember, "remember"},
    {Op::FirstSync, "first-sync"},     {Op::Resync, "resync"},              {Op::Remove, "remove"}};

const std::string& op_name(Op op) {
  return std::find_if(kOps.begin(), kOps.end(), [&](auto& o) { return o.first == op; })->second;
}

bool resource_op(Op op) { return op == Op::FirstSync || op == Op::Resync || op == Op::Remove; }

struct Fault {
  std::string name;
  std::string spec;  // for the shim: class:errno:path text
};
const std::vector<Fault> kFaults = {
    {"id-map write ENOSPC", "write:28:id-map.json"},
    {"id-map flush EIO", "sync:5:id-map.json"},
    {"content-hashes write ENOSPC", "write:28:content-hashes.json"},
    {"content-hashes flush EIO", "sync:5:content-hashes.json"},
    {"lexical write ENOSPC", "write:28:indexes/lexical.sqlite"},
    {"lexical flush EIO", "sync:5:indexes/lexical.sqlite"},
    {"row store write ENOSPC", "write:28:indexes/vector/"},
    {"row store flush EIO", "sync:5:indexes/vector"},
    {"pellor file write ENOSPC", "write:28:/pellor/"},
    {"pellor file flush EIO", "sync:5:/pellor/"},
};

// One worker's folders: its own base partition and source folders, so
// workers run side by side.
struct Lane {
  fsys::path root;
  fsys::path src() const { return root / "src"; }
  fsys::path pristine() const { return root / "src.pristine"; }
  fsys::path newsrc() const { return root / "newsrc"; }
  fsys::path base() const { return root / "base"; }
  fsys::path victim() const { return root / "victim"; }
  fsys::path log() const { return root / "log"; }
  std::string source_id;
  std::map<std::string, Answers> fresh;  // by Stored::key
  int fresh_builds = 0;
};

void copy_tree(const fsys::path& from, const fsys::path& to) {
  std::error_code ec;
  fsys::remove_all(to, ec);
  fsys::copy(from, to, fsys::copy_options::recursive | fsys::copy_options::copy_symlinks, ec);
  if (ec) die("copy " + from.string() + " to " + to.string() + ": " + ec.message());
}

void build_base(const Setup& s, Lane& lane) {
  std::error_code ec;
  fsys::remove_all(lane.root, ec);
  fsys::create_directories(lane.log());
  for (int i = 0; i < kSourceFiles; ++i) write_text(lane.pristine() / source_rel(i), source_text(i));
  for (int i = 0; i < s.new_files; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "dir%02d/new-%03d.md", i % 12, i);
    write_text(lane.newsrc() / rel, new_source_text(i));
  }
  copy_tree(lane.pristine(), lane.src());
  Mcp mcp(s, lane.base(), {}, lane.log() / "base.err");
  if (!mcp.ready()) die("halvex mcp did not start; see " + (lane.log() / "base.err").string());
  auto must = [&](const std::string& tool, const std::string& args) {
    auto r = mcp.call(tool, args);
    if (!r || r->first) die("setting up: " + tool + " answered " + (r ? cut(r->second, 300) : "nothing"));
    return r->second;
  };
  for (const Note& n : kNotes) {
    must("write", R"({"uri":)" + quoted(n.uri) + R"(,"content":)" + quoted(text_of(n.tag, 60)) + "}");
  }
  for (const char* m : kMemories) must("remember", R"({"messages":)" + quoted(m) + "}");
  must("add_resource", R"({"path":)" + quoted(lane.src().string()) + "}");
  mcp.end();
  lane.source_id = resources_of(lane.base()).at(lane.src().string()).id;
}

// The operation's request: an MCP line, or an HTTP request for the remove.
std::string op_request(Op op, const Lane& lane) {
  switch (op) {
    case Op::WriteCreate:
      return Mcp::request(1, "write", R"({"uri":)" + quoted(kNewNoteUri) + R"(,"content":)" +
                                          quoted(text_of("note epsilon", 60)) + R"(,"mode":"create"})");
    case Op::WriteReplace:
      return Mcp::request(1, "write", R"({"uri":)" + quoted(kNotes[0].uri) + R"(,"content":)" +
                                          quoted(text_of("note alpha replaced", 60)) + R"(,"mode":"replace"})");
    case Op::WriteAppend:
      return Mcp::request(1, "write", R"({"uri":)" + quoted(kNotes[1].uri) + R"(,"content":)" +
                                          quoted(text_of("note beta appended", 30)) + R"(,"mode":"append"})");
    case Op::Edit:
      return Mcp::request(1, "edit", R"({"uri":)" + quoted(kNotes[2].uri) + R"(,"old_string":)" +
                                         quoted(unique_word("note gamma", 1)) + R"(,"new_string":)" +
                                         quoted(unique_word("note gamma edited", 0)) + "}");
    case Op::Forget: return Mcp::request(1, "forget", R"({"uri":)" + quoted(kNotes[3].uri) + "}");
    case Op::Remember: return Mcp::request(1, "remember", R"({"messages":)" + quoted(kNewMemory) + "}");
    case Op::FirstSync: return Mcp::request(1, "add_resource", R"({"path":)" + quoted(lane.newsrc().string()) + "}");
    case Op::Resync: return Mcp::request(1, "add_resource", R"({"path":)" + quoted(lane.src().string()) + "}");
    case Op::Remove: return "/api/v1/resources/" + lane.source_id + "/remove";
  }
  return {};
}

// The victim as the operation finds it: a copy of the base partition, the
// synced folder as it was, changed for a re-sync.
void prepare_victim(Lane& lane, Op op) {
  copy_tree(lane.base(), lane.victim());
  copy_tree(lane.pristine(), lane.src());
  if (op == Op::Resync) change_source(lane.src());
}

struct Run {
  double seconds = 0;      // from the request sent to its answer, or to the kill
  bool answered = false;
  bool answer_error = false;
  std::string answer;
  bool fired = true;       // a fault: whether the shim refused a call
  std::string fired_call;
};

// Runs the operation on the victim; `kill_after` stops it by kill -9 that
// many seconds after the request is sent, `fault` arms the shim instead.
Run run_op(const Setup& s, Lane& lane, Op op, std::optional<double> kill_after, const Fault* fault) {
  std::vector<std::string> env;
  const fsys::path report = lane.root / "shim.report";
  if (fault != nullptr) {
    std::error_code ec;
    fsys::remove(report, ec);
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    env = {"LD_PRELOAD=" + s.shim, "STOPS_FAULT=" + fault->spec, "STOPS_REPORT=" + report.string(),
           "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
  }
  const fsys::path err = lane.log() / "victim.err";
  Run run;
  auto arm = [&](Child& child) {
    if (fault == nullptr) return true;
    child.signal(SIGUSR2);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (read_text(report).find("armed") == std::string::npos) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  };
  auto stop_or_wait = [&](Child& child, const std::function<bool()>& wait_answer) {
    const auto t0 = Clock::now();
    if (kill_after) {
      sleep_until(t0, *kill_after);
      child.kill_now();
    } else {
      run.answered = wait_answer();
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  };
  const std::string request = op_request(op, lane);
  if (op == Op::Remove) {
    Serve serve(s, lane.victim(), env, err);
    if (!serve.started()) die("serve did not start on the victim; see " + err.string());
    if (!arm(serve.child())) die("the shim was not armed");
    const int fd = serve.send(request, R"({"meta":)" + meta("remove") + "}");
    if (fd < 0) die("remove: no connection");
    stop_or_wait(serve.child(), [&] {
      const Reply r = read_reply(fd, serve.timeout());
      run.answer = std::to_string(r.status) + " " + r.body;
      run.answer_error = r.status != 200;
      return r.status != 0;
    });
    ::close(fd);
    serve.stop();
  } else {
    Mcp mcp(s, lane.victim(), env, err);
    if (!mcp.ready()) die("mcp did not start on the victim; see " + err.string());
    if (!arm(mcp.child())) die("the shim was not armed");
    if (!mcp.child().send(request)) die("mcp: cannot send");
    stop_or_wait(mcp.child(), [&] {
      auto r = Mcp::answer(mcp.child().read_line(s.call_timeout_ms));
      if (!r) return false;
      run.answer_error = r->first;
      run.answer = r->second;
      return true;
    });
    mcp.end();
  }
  if (fault != nullptr) {
    const std::string lines = read_text(report);
    const size_t fired = lines.find("fired ");
    run.fired = fired != std::string::npos;
    if (run.fired) {
      // "CALL PATH", the path from the partition's folder on.
      run.fired_call = lines.substr(fired + 6, lines.find('\n', fired) - fired - 6);
      const size_t partition = run.fired_call.find("/partitions/p-");
      const size_t inside = partition == std::string::npos ? partition : run.fired_call.find('/', partition + 14);
      if (inside != std::string::npos) {
        run.fired_call = run.fired_call.substr(0, run.fired_call.find(' ') + 1) + run.fired_call.substr(inside + 1);
      }
    }
  }
  return run;
}

// Where a run's time goes, summed over the workers, in seconds.
struct Spent {
  std::mutex mutex;
  double operations = 0, restarts = 0, fresh = 0;
  void add(double Spent::*what, Clock::time_point since) {
    std::lock_guard<std::mutex> hold(mutex);
    this->*what += std::chrono::duration<double>(Clock::now() - since).count();
  }
};
Spent g_spent;

// Asks a restarted partition its answers.
Answers restart_and_ask(const Setup& s, Lane& lane, const std::vector<Query>& qs) {
  const fsys::path err = lane.log() / "restart.err";
  const auto t0 = Clock::now();
  Serve serve(s, lane.victim(), {}, err);
  Answers a = answers_of(serve, lane.victim(), qs, err);
  serve.stop();
  g_spent.add(&Spent::restarts, t0);
  return a;
}

// The fresh partition of what `stored` holds, built once per distinct
// content and asked the same questions.
const Answers& fresh_answers(const Setup& s, Lane& lane, const Stored& stored, const std::vector<Query>& qs) {
  if (auto found = lane.fresh.find(stored.key); found != lane.fresh.end()) return found->second;
  ++lane.fresh_builds;
  const auto t0 = Clock::now();
  const fsys::path data = lane.root / "fresh";
  std::error_code ec;
  fsys::remove_all(data, ec);
  std::map<std::string, std::vector<std::string>> refused;
  {
    Mcp mcp(s, data, {}, lane.log() / "fresh.err");
    if (!mcp.ready()) die("mcp did not start on a fresh partition");
    auto apply = [&](const std::string& what, const std::string& tool, const std::string& args) {
      auto r = mcp.call(tool, args);
      if (!r || r->first) refused["fresh input refused"].push_back(what + ": " + (r ? cut(r->second, 200) : "no answer"));
    };
    for (const auto& [uri, text] : stored.notes) {
      apply(uri, "write", R"({"uri":)" + quoted(uri) + R"(,"content":)" + quoted(text) + "}");
    }
    for (const Memory& m : stored.memories) {
      if (m.state != "candidate") apply("memory " + cut(m.content, 30), "remember", R"({"messages":)" + quoted(m.content) + "}");
    }
    mcp.end();
  }
  Serve serve(s, data, {}, lane.log() / "fresh.err");
  // Each folder under the stopped partition's own resource id, registered
  // and synced as add_resource does: the id names the mirror in every
  // overview and abstract the sync generates, so under another id their
  // texts, and with them the scores, would differ.
  for (const Value& spec : stored.folders) {
    const std::string id = text_at(spec, {"resource_id"});
    const std::string digest = text_at(spec, {"source", "content_digest"});
    Reply r = serve.post("/api/v1/resources/register",
                         R"({"meta":)" + meta("r") + R"(,"resource":)" + halvex::contract::to_json_compact(spec) + "}");
    if (r.status == 200) {
      r = serve.post("/api/v1/resources/" + id + "/sync", R"({"meta":)" + meta("y") + R"(,"content_digest":)" +
                                                             quoted(digest) + R"(,"revision":)" + quoted(digest) + "}");
    }
    if (r.status != 200) refused["fresh input refused"].push_back("folder " + id + ": " + cut(r.body, 200));
  }
  for (const Memory& m : stored.memories) {
    if (m.state != "candidate") continue;
    const Reply r = serve.post("/api/v1/memories/propose",
                               R"({"meta":)" + meta("p") + R"(,"kind":)" + quoted(m.kind) + R"(,"content":)" +
                                   quoted(m.content) + R"(,"scope":)" + quoted(m.scope) + R"(,"subject":)" +
                                   quoted(m.subject) + R"(,"activation":)" + quoted(m.activation) + "}");
    if (r.status != 200) refused["fresh input refused"].push_back("proposal " + cut(m.content, 30) + ": " + cut(r.body, 200));
  }
  Answers a = answers_of(serve, data, qs, lane.log() / "fresh.err");
  serve.stop();
  for (auto& [k, v] : refused) a.emplace_back(k, v);
  g_spent.add(&Spent::fresh, t0);
  return lane.fresh.emplace(stored.key, std::move(a)).first->second;
}

// A sanitizer's report in what the processes of a trial wrote to standard
// error (a sanitizer build); the logs are emptied for the next trial.
std::string sanitizer_report(const Lane& lane) {
  std::string found;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(lane.log(), ec)) {
    const std::string text = read_text(e.path());
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
      const size_t at = text.find(mark);
      if (at != std::string::npos && found.empty()) found = e.path().filename().string() + ": " + cut(text.substr(at), 300);
    }
    fsys::resize_file(e.path(), 0, ec);
  }
  return found;
}

struct Outcome {
  bool fired = true;
  bool differed = false;
  bool lasting = false;
  std::string difference;  // the first, after the restart or, when lasting, at the end
  std::string sanitizer;   // a sanitizer's report met meanwhile
};

// Compares the victim with a fresh partition after a restart, a second
// restart and, for a resource operation, an add_resource of every folder.
Outcome judge(const Setup& s, Lane& lane, Op op, const std::vector<Query>& qs) {
  Outcome o;
  const Stored stored = stored_of(lane.victim());
  const Answers& fresh = fresh_answers(s, lane, stored, qs);
  std::string diff = first_difference(restart_and_ask(s, lane, qs), fresh);
  if (diff.empty()) return o;
  o.differed = true;
  o.difference = diff;
  diff = first_difference(restart_and_ask(s, lane, qs), fresh);
  if (!diff.empty() && resource_op(op)) {
    Mcp mcp(s, lane.victim(), {}, lane.log() / "victim.err");
    if (mcp.ready()) {
      for (const Value& spec : stored.folders) {
        mcp.call("add_resource", R"({"path":)" + quoted(text_at(spec, {"source", "external_path"})) + "}");
      }
    }
    mcp.end();
    diff = first_difference(restart_and_ask(s, lane, qs), fresh);
  }
  if (!diff.empty()) {
    o.lasting = true;
    o.difference = diff;
  }
  return o;
}

// ---------------------------------------------------------------- the run

struct Trial {
  Op op;
  const Fault* fault;  // null: a kill
  int index;
  uint64_t seed;
  Outcome outcome;
  std::string stop;         // where it stopped, for the log
  bool refused_ok = false;  // a refused step, and the call answered success
};

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::mutex g_print;
void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_print);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  int trials = 60, fault_trials = 1, jobs = 1, timings = 3;
  uint64_t seed = 0;
  bool seeded = false, keep = false;
  std::string work, only_ops, only_faults;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--halvex") s.halvex = next();
    else if (a == "--shim") s.shim = next();
    else if (a == "--trials") trials = std::atoi(next().c_str());
    else if (a == "--fault-trials") fault_trials = std::atoi(next().c_str());
    else if (a == "--seed") seed = std::strtoull(next().c_str(), nullptr, 10), seeded = true;
    else if (a == "--ops") only_ops = next();
    else if (a == "--faults") only_faults = next();
    else if (a == "--jobs") jobs = std::max(1, std::atoi(next().c_str()));
    else if (a == "--timings") timings = std::max(1, std::atoi(next().c_str()));
    else if (a == "--work") work = next();
    else if (a == "--keep") keep = true;
    else if (a == "--call-timeout") s.call_timeout_ms = std::atoi(next().c_str()) * 1000;
    else if (a == "--new-files") s.new_files = std::max(2, std::atoi(next().c_str()));
    else die("unknown option " + a);
  }
  if (s.halvex.empty() || s.shim.empty()) die("usage: stops_driver --halvex PATH --shim PATH [options]; see bench/stops.sh");
  if (!seeded) seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000000;
  s.halvex = fsys::absolute(s.halvex).string();
  s.shim = fsys::absolute(s.shim).string();

  // Named on the command line: operations by name, faults by their name
  // without the errno and with dashes ("row-store-write"); "none" is none.
  auto slug = [](const Fault& f) {
    std::string n = f.name.substr(0, f.name.rfind(' '));
    std::replace(n.begin(), n.end(), ' ', '-');
    return n;
  };
  for (const std::string& name : split(only_ops)) {
    if (std::none_of(kOps.begin(), kOps.end(), [&](auto& o) { return o.second == name; })) die("no operation " + name);
  }
  for (const std::string& name : split(only_faults)) {
    if (name != "none" && std::none_of(kFaults.begin(), kFaults.end(), [&](auto& f) { return slug(f) == name; })) {
      die("no fault " + name);
    }
  }
  std::vector<std::pair<Op, std::string>> ops;
  for (const auto& op : kOps) {
    if (only_ops.empty() || std::ranges::count(split(only_ops), op.second) > 0) ops.push_back(op);
  }
  std::vector<const Fault*> faults;
  for (const Fault& f : kFaults) {
    if (only_faults.empty() || std::ranges::count(split(only_faults), slug(f)) > 0) faults.push_back(&f);
  }
  if (ops.empty()) die("no operation selected");

  bool made_work = false;
  if (work.empty()) {
    char tmpl[] = "/tmp/halvex-stops-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    work = tmpl;
    made_work = true;
  }
  const auto started = Clock::now();
  std::printf("stops: seed %llu (replay with --seed %llu), %d kill trials and %d per fault per operation, %d jobs, "
              "a first sync of %d files, in %s\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), trials, fault_trials, jobs,
              s.new_files, work.c_str());
  std::fflush(stdout);

  const std::vector<Query> qs = queries(s.new_files);
  std::vector<Lane> lanes(static_cast<size_t>(jobs));
  {
    std::vector<std::thread> builders;
    for (int j = 0; j < jobs; ++j) {
      lanes[static_cast<size_t>(j)].root = fsys::path(work) / ("lane" + std::to_string(j));
      builders.emplace_back([&, j] { build_base(s, lanes[static_cast<size_t>(j)]); });
    }
    for (auto& b : builders) b.join();
  }

  // Each operation's duration, the median of `timings` whole calls on the
  // base partition, and a control: the operation run whole must leave answers equal to the fresh
  // partition's, or the table below measures the harness.
  std::map<Op, double> duration;
  std::map<Op, std::string> control;
  for (const auto& [op, name] : ops) {
    std::vector<double> seconds;
    for (int r = 0; r < timings; ++r) {
      prepare_victim(lanes[0], op);
      const Run run = run_op(s, lanes[0], op, std::nullopt, nullptr);
      if (!run.answered || run.answer_error) die(name + " did not succeed on the base partition: " + cut(run.answer, 300));
      seconds.push_back(run.seconds);
      if (r == 0) {
        const Outcome o = judge(s, lanes[0], op, qs);
        control[op] = o.differed ? o.difference : "";
      }
      if (const std::string report = sanitizer_report(lanes[0]); !report.empty()) control[op] += " SANITIZER " + report;
    }
    std::sort(seconds.begin(), seconds.end());
    duration[op] = seconds[seconds.size() / 2];
    say("  " + name + ": the call takes " + std::to_string(static_cast<int>(duration[op] * 1e6)) + " us" +
        (control[op].empty() ? "" : "; CONTROL DIFFERS: " + control[op]));
  }

  std::vector<Trial> all;
  for (const auto& [op, name] : ops) {
    for (int t = 0; t < trials; ++t) all.push_back({op, nullptr, t, 0, {}, {}});
    for (const Fault* f : faults) {
      for (int t = 0; t < fault_trials; ++t) all.push_back({op, f, t, 0, {}, {}});
    }
  }
  for (Trial& t : all) {
    t.seed = mix(seed ^ mix(static_cast<uint64_t>(t.op) * 1000003 +
                            (t.fault ? static_cast<uint64_t>(t.fault - kFaults.data()) + 1 : 0) * 10007 +
                            static_cast<uint64_t>(t.index)));
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int j = 0; j < jobs; ++j) {
    workers.emplace_back([&, j] {
      Lane& lane = lanes[static_cast<size_t>(j)];
      for (size_t i = next++; i < all.size(); i = next++) {
        Trial& t = all[i];
        std::mt19937_64 rng(t.seed);
        prepare_victim(lane, t.op);
        std::optional<double> kill_after;
        if (t.fault == nullptr) {
          const double share = std::uniform_real_distribution<double>(0, 1)(rng);
          kill_after = share * duration[t.op];
          char at[96];
          std::snprintf(at, sizeof at, "trial %d, kill -9 at %.0f us (%.3f of the call)", t.index, *kill_after * 1e6, share);
          t.stop = at;
        }
        const auto t0 = Clock::now();
        const Run run = run_op(s, lane, t.op, kill_after, t.fault);
        g_spent.add(&Spent::operations, t0);
        if (t.fault != nullptr) {
          t.refused_ok = run.fired && run.answered && !run.answer_error;
          t.stop = t.fault->name + (run.fired ? " at " + run.fired_call : " not fired") +
                   (run.answered ? ", answered " + cut(run.answer, 120) : ", no answer");
          if (!run.fired) {
            t.outcome.fired = false;
            t.outcome.sanitizer = sanitizer_report(lane);
            say("    " + op_name(t.op) + ", " + t.stop);
            continue;
          }
        }
        t.outcome = judge(s, lane, t.op, qs);
        t.outcome.sanitizer = sanitizer_report(lane);
        if (!t.outcome.sanitizer.empty()) say("    SANITIZER " + t.stop + ": " + t.outcome.sanitizer);
        // Every refused step is told, each kill that left a difference.
        if (t.outcome.differed || t.fault != nullptr) {
          say(std::string("    ") + (t.outcome.lasting ? "LASTING" : t.outcome.differed ? "healed" : "equal") + " " +
              op_name(t.op) + ", " + t.stop + (t.outcome.differed ? ": " + t.outcome.difference : ""));
        }
      }
    });
  }
  for (auto& w : workers) w.join();

  // The table: per operation and kind.
  const double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60;
  std::printf("\nstops: kill -9 at a uniform moment of the call, or one refused step; then restarts\n");
  std::printf("  %-14s %-6s %7s %9s %9s %8s\n", "operation", "kind", "trials", "not fired", "differing", "lasting");
  int lasting_total = 0;
  std::vector<std::string> firsts;
  for (const auto& [op, name] : ops) {
    for (const char* kind : {"kill", "fault"}) {
      const bool kill = std::strcmp(kind, "kill") == 0;
      int n = 0, not_fired = 0, differing = 0, lasting = 0;
      std::string first;
      for (const Trial& t : all) {
        if (t.op != op || (t.fault == nullptr) != kill) continue;
        ++n;
        if (!t.outcome.fired) ++not_fired;
        if (t.outcome.differed) ++differing;
        if (t.outcome.lasting) {
          ++lasting;
          if (first.empty()) first = name + " " + kind + " (" + t.stop + "): " + t.outcome.difference;
        }
      }
      if (n == 0) continue;
      lasting_total += lasting;
      std::printf("  %-14s %-6s %7d %9s %9d %8d\n", name.c_str(), kind, n, kill ? "-" : std::to_string(not_fired).c_str(),
                  differing, lasting);
      std::printf("SUMMARY|stops: %s, %s|%d lasting of %d (%d differing after a restart%s)\n", name.c_str(), kind, lasting,
                  n, differing, kill ? "" : (", " + std::to_string(not_fired) + " not fired").c_str());
      if (!first.empty()) firsts.push_back(first);
    }
  }
  if (!faults.empty()) {
    // Which fault met what, per operation: . equal, h healed by a restart,
    // L lasting, - not fired (the operation makes no such call).
    std::printf("\n  refused steps: . equal after the restart, h differing then healed, L lasting, - not fired\n");
    const int width = std::max(2, fault_trials);
    std::printf("  %-14s", "");
    for (size_t f = 0; f < faults.size(); ++f) std::printf(" %*zu", width, f + 1);
    std::printf("\n");
    for (const auto& [op, name] : ops) {
      std::printf("  %-14s", name.c_str());
      for (const Fault* f : faults) {
        std::string cell;
        for (const Trial& t : all) {
          if (t.op != op || t.fault != f) continue;
          cell += !t.outcome.fired ? "-" : t.outcome.lasting ? "L" : t.outcome.differed ? "h" : ".";
        }
        std::printf(" %*s", width, cell.c_str());
      }
      std::printf("\n");
    }
    for (size_t f = 0; f < faults.size(); ++f) std::printf("  %2zu %s\n", f + 1, faults[f]->name.c_str());
    std::string ok;
    for (const Trial& t : all) {
      if (t.refused_ok && ok.find(t.fault->name + " in " + op_name(t.op)) == std::string::npos) {
        ok += (ok.empty() ? "" : ", ") + t.fault->name + " in " + op_name(t.op);
      }
    }
    // The shim refuses once: a call may have tried again and succeeded.
    if (!ok.empty()) std::printf("  answered success though one step was refused: %s\n", ok.c_str());
  }
  for (const auto& [op, name] : ops) {
    if (!control[op].empty()) std::printf("  control %s differs: %s\n", name.c_str(), control[op].c_str());
  }
  if (!firsts.empty()) std::printf("\n  first lasting difference of each row:\n");
  for (const auto& f : firsts) std::printf("  - %s\n", f.c_str());
  int fresh_builds = 0;
  for (const Lane& l : lanes) fresh_builds += l.fresh_builds;
  std::printf("\nstops: %zu trials, %d fresh partitions built, %.1f minutes, seed %llu\n", all.size(), fresh_builds, minutes,
              static_cast<unsigned long long>(seed));
  std::printf("  time over all workers: operations stopped %.0f s, restarts asked %.0f s, fresh partitions %.0f s\n",
              g_spent.operations, g_spent.restarts, g_spent.fresh);
  if (made_work && !keep) {
    std::error_code ec;
    fsys::remove_all(work, ec);
  }
  bool control_failed = std::any_of(control.begin(), control.end(), [](auto& c) { return !c.second.empty(); });
  const bool sanitized = std::any_of(all.begin(), all.end(), [](const Trial& t) { return !t.outcome.sanitizer.empty(); });
  if (sanitized) std::printf("stops: a sanitizer reported an error (lines SANITIZER above)\n");
  return lasting_total > 0 || control_failed || sanitized ? 1 : 0;
}
