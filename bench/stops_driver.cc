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
#include <signal.h>
#include <sys/stat.h>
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
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "partition_compare.h"

namespace {

using namespace halvex::bench::partition;

struct Setup : Program {
  std::string shim;
  int new_files = 300;  // in the folder of the first sync
};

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
  Answers a = fresh_answers_of(s, lane.root / "fresh", stored, qs, lane.log() / "fresh.err");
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
  tool_name() = "stops";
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
