// What the drivers that stop a partition share (bench/stops_driver.cc,
// bench/powercut_driver.cc): `halvex mcp` and `halvex serve` as children,
// the texts they write, what a partition stores on disk, the fresh partition
// built from it, and the comparison of the answers of both.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "contract/json.h"
#include "file_io.h"

extern char** environ;

namespace halvex::bench::partition {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;
using halvex::contract::Value;

// What the messages of die() start with: the driver's name.
inline std::string& tool_name() {
  static std::string name = "bench";
  return name;
}

[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", tool_name().c_str(), message.c_str());
  std::exit(2);
}

inline std::string quoted(const std::string& s) { return halvex::contract::to_json_compact(Value(s)); }

// A seed mixed (splitmix64), so that near seeds draw far apart.
inline uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

inline std::optional<Value> parse(const std::string& text) {
  auto v = halvex::contract::from_json_text<Value>(text);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

inline const Value* at(const Value& v, std::initializer_list<const char*> path) {
  const Value* cur = &v;
  for (const char* key : path) {
    if (cur == nullptr || !cur->is_object()) return nullptr;
    cur = cur->find(key);
  }
  return cur;
}

inline std::string text_at(const Value& v, std::initializer_list<const char*> path) {
  const Value* found = at(v, path);
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

inline std::string number_text(const Value* v) {
  if (v == nullptr || !v->is_number()) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", v->to_f64());
  // -0.0000 and 0.0000 are one score.
  return std::strcmp(buf, "-0.0000") == 0 ? "0.0000" : buf;
}

inline std::string count_text(const Value* v) {
  return v != nullptr && v->is_u64() ? std::to_string(v->as_u64()) : "-";
}

inline std::string read_text(const fsys::path& path) {
  std::string out;
  halvex::bench::read_file(path.string(), out);
  return out;
}

inline void write_text(const fsys::path& path, const std::string& text) {
  fsys::create_directories(path.parent_path());
  if (!halvex::bench::write_file(path.string(), text)) die("cannot write " + path.string());
}

inline std::string cut(const std::string& s, size_t n = 160) { return s.size() <= n ? s : s.substr(0, n) + "…"; }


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
inline void sleep_until(Clock::time_point t0, double seconds) {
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

inline int connect_loopback(int port) {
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
inline Reply read_reply(int fd, int timeout_ms) {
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

inline std::string http_request(const std::string& path, const std::string& token, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// ---------------------------------------------------------------- halvex

const char* const kIdentity = R"({"app_id":"a","principal_id":"p"})";

inline std::string meta(const std::string& id) { return R"({"request_id":")" + id + R"(","partition":)" + kIdentity + "}"; }

// The program the drivers start, and how long one call may take.
struct Program {
  std::string halvex;
  int call_timeout_ms = 300000;
};

inline std::vector<std::string> identity_args(const std::string& data) {
  return {"--data-dir", data, "--app-id", "a", "--principal-id", "p", "--test-provider", "deterministic"};
}

// A `halvex mcp` session.
class Mcp {
 public:
  Mcp(const Program& s, const fsys::path& data, const std::vector<std::string>& env, const fsys::path& err)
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
  static std::vector<std::string> args(const Program& s, const fsys::path& data) {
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
  Serve(const Program& s, const fsys::path& data, const std::vector<std::string>& env, const fsys::path& err)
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
  static std::vector<std::string> args(const Program& s, const fsys::path& data) {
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
inline std::string made_word(uint64_t n) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "vu", "xe",
                                           "zo", "bi", "du", "fa", "go", "hu", "je", "ky", "wa", "qi"};
  std::string w = "q";
  for (int i = 0; i < 4; ++i) {
    w += kSyllables[n % 20];
    n /= 20;
  }
  return w + "r";
}

inline uint64_t tag_number(const std::string& tag) {
  const std::string d = halvex::base::sha256_hex(tag);
  return std::stoull(d.substr(0, 12), nullptr, 16);
}

// The `i`-th word only texts tagged `tag` hold.
inline std::string unique_word(const std::string& tag, int i) { return made_word(tag_number(tag) * 7 + static_cast<uint64_t>(i)); }

// A text of `words` filler words and three words of its own.
inline std::string text_of(const std::string& tag, int words) {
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

struct Query {
  std::string label;
  std::string text;
};

// ---------------------------------------------------------------- partitions on disk

inline fsys::path partition_dir(const fsys::path& data) {
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(data / "partitions", ec)) {
    if (e.is_directory()) return e.path();
  }
  return data / "partitions" / "missing";
}

inline bool is_temp_name(const std::string& name) {
  return name.ends_with(".tmp") && (name.starts_with(".halvex-") || name.starts_with("."));
}

struct Resource {
  std::string id;
  std::string path;
  std::string state;
  Value spec;
};

// The resource records, by folder.
inline std::map<std::string, Resource> resources_of(const fsys::path& data) {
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
  std::vector<std::pair<std::string, std::string>> agent_documents;  // URI, text: written into a mirror
  std::string key;                   // all of it, and the folders' files, as one digest
};

// A resource's mirror, as a folder and as the URI of its root.
inline fsys::path mirror_dir(const fsys::path& data, const std::string& resource_id) {
  return partition_dir(data) / "pellor/resources" / ("resource-" + halvex::base::sha256_hex(resource_id));
}
inline std::string mirror_uri(const std::string& resource_id) {
  return "pellor://resources/resource-" + halvex::base::sha256_hex(resource_id);
}

inline std::string folder_digest(const fsys::path& folder) {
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

inline Stored stored_of(const fsys::path& data) {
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
  // What agents write into a mirror the drivers put under its agent/
  // folder, which none of their source folders holds; a resource's remove
  // leaves it.
  for (const auto& mirror : fsys::directory_iterator(pellor / "resources", ec)) {
    const fsys::path agent = mirror.path() / "agent";
    for (auto it = fsys::recursive_directory_iterator(agent, ec); it != fsys::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_symlink() || !it->is_regular_file() || is_temp_name(it->path().filename().string())) continue;
      s.agent_documents.emplace_back(
          "pellor://" + fsys::relative(it->path(), pellor).string(), read_text(it->path()));
    }
  }
  std::sort(s.agent_documents.begin(), s.agent_documents.end());
  std::string all;
  for (auto& [uri, text] : s.notes) all += "note " + uri + " " + halvex::base::sha256_hex(text) + "\n";
  for (auto& m : s.memories) all += "memory " + m.state + " " + m.kind + " " + m.scope + " " + m.subject + " " + m.content + "\n";
  for (auto& f : s.folders) {
    const std::string path = text_at(f, {"source", "external_path"});
    all += "folder " + halvex::contract::to_json_compact(f) + " " + folder_digest(path) + "\n";
  }
  for (auto& [uri, text] : s.agent_documents) all += "agent " + uri + " " + halvex::base::sha256_hex(text) + "\n";
  s.key = halvex::base::sha256_hex(all);
  return s;
}

// ---------------------------------------------------------------- answers

// What a partition answers, entry by entry in the order asked: a search's
// hits, a resource's status, the memories.
using Answers = std::vector<std::pair<std::string, std::vector<std::string>>>;

inline std::vector<std::string>& entry(Answers& a, std::string key) { return a.emplace_back(std::move(key), std::vector<std::string>()).second; }

inline std::string folder_label(const std::string& path) { return fsys::path(path).filename().string(); }

// A mirror URI names its resource by a digest of the resource's id, which
// differs between partitions: it is told by the folder's name instead.
inline std::string normalized_uri(const std::string& uri, const std::map<std::string, std::string>& mirror_labels) {
  static const std::string kPrefix = "pellor://resources/resource-";
  if (!uri.starts_with(kPrefix) || uri.size() < kPrefix.size() + 64) return uri;
  const std::string digest = uri.substr(kPrefix.size(), 64);
  auto found = mirror_labels.find(digest);
  const std::string label = found != mirror_labels.end() ? found->second : "unregistered-" + digest.substr(0, 8);
  return "pellor://resources/<" + label + ">" + uri.substr(kPrefix.size() + 64);
}

inline std::string hit_line(const Value& hit, const std::map<std::string, std::string>& mirror_labels) {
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

inline Answers answers_of(Serve& serve, const fsys::path& data, const std::vector<Query>& qs, const fsys::path& err) {
  Answers a;
  if (!serve.started()) {
    entry(a, "start").push_back("no ready line: " + cut(read_text(err), 300));
    return a;
  }
  const auto resources = resources_of(data);
  std::map<std::string, std::string> mirror_labels;
  // A removed resource's mirror is named by its digest, as in a partition
  // that never registered it.
  for (const auto& [path, r] : resources) {
    if (r.state != "removed") mirror_labels[halvex::base::sha256_hex(r.id)] = folder_label(path);
  }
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
inline std::pair<std::string, std::vector<double>> hit_parts(const std::string& line) {
  const size_t at = line.rfind(" total=");
  if (at == std::string::npos) return {line, {}};
  std::vector<double> scores;
  for (size_t eq = line.find('=', at); eq != std::string::npos; eq = line.find('=', eq + 1)) {
    scores.push_back(std::atof(line.c_str() + eq + 1));
  }
  return {line.substr(0, at), scores};
}

using Hits = std::vector<std::pair<std::string, std::vector<double>>>;

inline Hits hits_of(const std::vector<std::string>& lines) {
  Hits h;
  for (auto& l : lines) h.push_back(hit_parts(l));
  return h;
}

// The names one list of hits has and the other lacks, each with its place.
inline std::vector<std::pair<size_t, std::string>> lacking(const Hits& in, const Hits& from) {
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
inline std::pair<double, std::string> difference_of(const std::string& key, const std::vector<std::string>* r,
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
inline std::string first_difference(const Answers& restarted, const Answers& fresh) {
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


// ---------------------------------------------------------------- the fresh partition

// A new partition in `data` (emptied first) where what `stored` holds is
// applied again through the API, and its answers to `qs`: each note
// (`write`), each memory (`remember`, or a proposal for a candidate), each
// folder as it is now (`add_resource`'s register and sync), and then what
// agents wrote into the mirrors. What it refuses is an answer of its own.
inline Answers fresh_answers_of(const Program& s, const fsys::path& data, const Stored& stored,
                                const std::vector<Query>& qs, const fsys::path& err) {
  std::error_code ec;
  fsys::remove_all(data, ec);
  std::map<std::string, std::vector<std::string>> refused;
  auto write_all_of = [&](const std::vector<std::pair<std::string, std::string>>& files, bool memories) {
    Mcp mcp(s, data, {}, err);
    if (!mcp.ready()) die("mcp did not start on a fresh partition; see " + err.string());
    auto apply = [&](const std::string& what, const std::string& tool, const std::string& args) {
      auto r = mcp.call(tool, args);
      if (!r || r->first) refused["fresh input refused"].push_back(what + ": " + (r ? cut(r->second, 200) : "no answer"));
    };
    for (const auto& [uri, text] : files) {
      apply(uri, "write", R"({"uri":)" + quoted(uri) + R"(,"content":)" + quoted(text) + "}");
    }
    for (const Memory& m : stored.memories) {
      if (memories && m.state != "candidate") {
        apply("memory " + cut(m.content, 30), "remember", R"({"messages":)" + quoted(m.content) + "}");
      }
    }
    mcp.end();
  };
  write_all_of(stored.notes, true);
  std::optional<Serve> serve(std::in_place, s, data, std::vector<std::string>(), err);
  // Each folder under the stopped partition's own resource id, registered
  // and synced as add_resource does: the id names the mirror in every
  // overview and abstract the sync generates, so under another id their
  // texts, and with them the scores, would differ.
  for (const Value& spec : stored.folders) {
    const std::string id = text_at(spec, {"resource_id"});
    const std::string digest = text_at(spec, {"source", "content_digest"});
    Reply r = serve->post("/api/v1/resources/register",
                          R"({"meta":)" + meta("r") + R"(,"resource":)" + halvex::contract::to_json_compact(spec) + "}");
    if (r.status == 200) {
      r = serve->post("/api/v1/resources/" + id + "/sync", R"({"meta":)" + meta("y") + R"(,"content_digest":)" +
                                                              quoted(digest) + R"(,"revision":)" + quoted(digest) + "}");
    }
    if (r.status != 200) refused["fresh input refused"].push_back("folder " + id + ": " + cut(r.body, 200));
  }
  for (const Memory& m : stored.memories) {
    if (m.state != "candidate") continue;
    const Reply r = serve->post("/api/v1/memories/propose",
                                R"({"meta":)" + meta("p") + R"(,"kind":)" + quoted(m.kind) + R"(,"content":)" +
                                    quoted(m.content) + R"(,"scope":)" + quoted(m.scope) + R"(,"subject":)" +
                                    quoted(m.subject) + R"(,"activation":)" + quoted(m.activation) + "}");
    if (r.status != 200) refused["fresh input refused"].push_back("proposal " + cut(m.content, 30) + ": " + cut(r.body, 200));
  }
  // A memory deleted or archived there is remembered here, then deleted or
  // archived as it was.
  std::vector<const Memory*> ended;
  for (const Memory& m : stored.memories) {
    if (m.state == "tombstoned" || m.state == "archived") ended.push_back(&m);
  }
  if (!ended.empty()) {
    const Reply listed = serve->post("/api/v1/memories/list", meta("l"));
    const std::optional<Value> v = parse(listed.body);
    const Value::Array none;
    const Value::Array& memories = v && v->is_array() ? v->as_array() : none;
    for (const Memory* m : ended) {
      const Value* found = nullptr;
      for (const Value& f : memories) {
        if (text_at(f, {"content"}) == m->content && text_at(f, {"state"}) == "active") found = &f;
      }
      const Reply r = found == nullptr ? Reply{}
                      : serve->post("/api/v1/memories/" + text_at(*found, {"memory_id"}) +
                                        (m->state == "archived" ? "/archive" : "/delete"),
                                    R"({"meta":)" + meta("d") + R"(,"expected_revision":)" +
                                        count_text(found->find("revision")) + "}");
      if (r.status != 200) refused["fresh input refused"].push_back(m->state + " " + cut(m->content, 30) + ": " + cut(r.body, 200));
    }
  }
  // An agent's document in a mirror comes once its folder is synced, as it
  // came in the partition it copies.
  if (!stored.agent_documents.empty()) {
    serve->stop();
    serve.reset();
    write_all_of(stored.agent_documents, false);
    serve.emplace(s, data, std::vector<std::string>(), err);
  }
  Answers a = answers_of(*serve, data, qs, err);
  serve->stop();
  for (auto& [k, v] : refused) a.emplace_back(k, v);
  return a;
}


}  // namespace halvex::bench::partition
