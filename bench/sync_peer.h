// The least a sync with a lexical index must do, as a peer for ours: walk the
// tree taking the files a resource sync takes, read and SHA-256-hash each,
// write its copy atomically as the store writes documents (an exclusive
// temporary file beside it, then a rename; the store flushes neither), and
// insert its text into an FTS5 unicode61 table, committing once with
// synchronous=FULL in WAL mode. Also the floor under any sync (read and hash
// only), the generated tree's writer and the byte counts of directories.
// Shared by bench_sync and bench_index_cost_driver.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "file_io.h"
#include "realistic_corpus.h"

namespace halvex::bench {

namespace fsys = std::filesystem;

// The files a resource sync takes: regular files with a text extension, not
// hidden, not under a hidden or excluded directory, reached without links,
// at most 16 MiB. Paths relative to the root, sorted.
inline std::vector<std::string> sync_files(const std::string& root) {
  static constexpr std::array<std::string_view, 6> kText = {"txt", "md", "py", "rs", "go", "ts"};
  static constexpr std::array<std::string_view, 5> kExcluded = {".git", "dist", "target", "vendor", "node_modules"};
  std::vector<std::string> out;
  std::vector<std::string> stack = {""};
  while (!stack.empty()) {
    const std::string rel = stack.back();
    stack.pop_back();
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name.front() == '.') continue;
      const std::string child = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::lstat((root + "/" + child).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (std::find(kExcluded.begin(), kExcluded.end(), name) == kExcluded.end()) stack.push_back(child);
        continue;
      }
      if (!S_ISREG(st.st_mode) || st.st_size > (16 << 20)) continue;
      const size_t dot = name.rfind('.');
      const std::string_view ext = dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1);
      if (std::find(kText.begin(), kText.end(), ext) != kText.end()) out.push_back(child);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writes `count` generated notes under `root` (100 to a directory).
inline bool write_tree(const std::string& root, size_t count) {
  const RealisticCorpus corpus;
  for (size_t i = 0; i < count; ++i) {
    const std::string path = root + "/" + RealisticCorpus::note_path(i);
    if (i % 100 == 0) {
      std::error_code ec;
      fsys::create_directories(fsys::path(path).parent_path(), ec);
    }
    if (!write_file(path, corpus.note(i))) return false;
  }
  return true;
}

struct TreeStats {
  size_t files = 0;
  uint64_t bytes = 0;
};

// Reads and hashes every file: what any sync of the tree costs at least.
inline TreeStats read_and_hash(const std::string& root, const std::vector<std::string>& files) {
  TreeStats stats;
  std::string buf;
  for (const std::string& rel : files) {
    if (!read_file(root + "/" + rel, buf)) continue;
    volatile char sink = base::sha256_hex(buf)[0];
    (void)sink;
    ++stats.files;
    stats.bytes += buf.size();
  }
  return stats;
}

// The peer sync of `files` under `root` into `out` (copies under
// out/resources, the database at out/fts5.sqlite). Answers an empty text or
// what failed.
inline std::string peer_sync(const std::string& root, const std::vector<std::string>& files, const std::string& out,
                             TreeStats* stats = nullptr) {
  sqlite3* db = nullptr;
  const std::string db_path = out + "/fts5.sqlite";
  std::string failure;
  auto exec = [&](const char* sql) {
    char* msg = nullptr;
    if (failure.empty() && sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      failure = std::string(sql) + ": " + (msg ? msg : "?");
    }
    sqlite3_free(msg);
  };
  std::error_code ec;
  fsys::create_directories(out + "/resources", ec);
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return "open " + db_path;
  }
  // The commit is the durable point; a checkpoint at close is not needed.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec("CREATE VIRTUAL TABLE docs USING fts5(uri UNINDEXED, body, tokenize='unicode61')");
  exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  if (failure.empty() && sqlite3_prepare_v2(db, "INSERT INTO docs(uri, body) VALUES (?1, ?2)", -1, &insert,
                                            nullptr) != SQLITE_OK) {
    failure = sqlite3_errmsg(db);
  }
  std::string buf, made_dir;
  TreeStats local;
  for (size_t i = 0; failure.empty() && i < files.size(); ++i) {
    const std::string& rel = files[i];
    if (!read_file(root + "/" + rel, buf)) continue;
    volatile char sink = base::sha256_hex(buf)[0];
    (void)sink;
    const size_t slash = rel.rfind('/');
    const std::string dir = out + "/resources" + (slash == std::string::npos ? "" : "/" + rel.substr(0, slash));
    if (dir != made_dir) {
      fsys::create_directories(dir, ec);
      made_dir = dir;
    }
    const std::string target = out + "/resources/" + rel;
    const std::string temp = dir + "/." + rel.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
    if (!write_file(temp, buf, O_EXCL) || ::rename(temp.c_str(), target.c_str()) != 0) {
      failure = "write " + target;
      break;
    }
    const std::string uri = "pellor://resources/bench/" + rel;
    sqlite3_bind_text(insert, 1, uri.data(), static_cast<int>(uri.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, buf.data(), static_cast<int>(buf.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) failure = std::string("insert: ") + sqlite3_errmsg(db);
    sqlite3_reset(insert);
    ++local.files;
    local.bytes += buf.size();
  }
  sqlite3_finalize(insert);
  exec("COMMIT");
  sqlite3_close(db);
  if (stats) *stats = local;
  return failure;
}

// The size of the peer's database with its log folded in (outside any
// timing): the FTS5 database of the same texts.
inline uint64_t fts5_database_bytes(const std::string& out) {
  const std::string db_path = out + "/fts5.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  std::error_code ec;
  uint64_t bytes = fsys::file_size(db_path, ec);
  if (ec) bytes = 0;
  const uintmax_t wal = fsys::file_size(db_path + "-wal", ec);
  if (!ec) bytes += wal;
  return bytes;
}

struct DirBytes {
  uint64_t total = 0;  // allocated, as du counts
  uint64_t index = 0;  // the lexical index's files (indexes/lexical*)
};

inline DirBytes dir_bytes(const std::string& root) {
  DirBytes out;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(root, fsys::directory_options::skip_permission_denied, ec);
       it != fsys::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512;
    out.total += bytes;
    if (S_ISREG(st.st_mode) && it->path().parent_path().filename() == "indexes" &&
        it->path().filename().string().rfind("lexical", 0) == 0) {
      out.index += bytes;
    }
  }
  return out;
}

// Removes the lexical index's files of every partition under `root`, so the
// next open rebuilds them from the stored documents.
inline size_t remove_lexical_index(const std::string& root) {
  std::vector<fsys::path> doomed;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(root, ec); it != fsys::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->path().parent_path().filename() == "indexes" && it->path().filename().string().rfind("lexical", 0) == 0) {
      doomed.push_back(it->path());
    }
  }
  for (const auto& p : doomed) fsys::remove_all(p, ec);
  return doomed.size();
}

// The newest Python standard library on the machine: a real source tree of
// several hundred files that every machine of this kind has.
inline std::string default_real_tree() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator("/usr/lib", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("python3.", 0) == 0 && fsys::exists(e.path() / "os.py", ec)) found.push_back(e.path().string());
  }
  std::sort(found.begin(), found.end());
  return found.empty() ? std::string() : found.back();
}

inline double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The least, middle and largest of some runs' figures.
struct Spread {
  double min, median, max;
};
inline Spread spread(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  const size_t n = xs.size();
  return {xs.front(), n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2, xs.back()};
}

}  // namespace halvex::bench
