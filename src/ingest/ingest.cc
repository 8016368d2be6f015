#include "ingest/ingest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/fd_io.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "base/parallel.h"
#include "base/text.h"
#include "convert/binary_office.h"
#include "convert/office.h"
#include "ingest/overview_files.h"
#include "storage/ids.h"
#include "storage/pellor_fs.h"

namespace halvex::ingest {

namespace {

constexpr std::array<std::string_view, 6> kTextExtensions = {"txt", "md", "py", "rs", "go", "ts"};
constexpr size_t kChunk = 8192;
// Entry texts kept from the walk for the overview files, in total; beyond it
// the builder reads the files back.
constexpr size_t kEntryTextBudget = 64u << 20;
// Stored texts kept for the relation rebuild, in total.
constexpr size_t kWrittenTextBudget = 64u << 20;

struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// A file's content taken ahead of its turn: read and hashed on a worker
// thread, or the problem it gives.
struct Loaded {
  bool failed = false;
  std::string_view reason;
  std::optional<std::string> detail;
  std::string uri;
  bool converted = false;
  base::UniqueFd fd;  // open when the read waits for the file's turn (a large file)
  size_t size = 0;
  std::string bytes;
  std::string hash;
  bool valid_utf8 = false;
  std::optional<std::string> entry;  // overview entry text of a text file
};

// One entry of a directory, in walk order: a problem found while listing, a
// file to take, or a failure that ends the ingest.
struct Step {
  enum class Kind : uint8_t { Problem, Take, Fail } kind = Kind::Problem;
  std::string rel;
  std::string name;
  std::string_view reason;
  std::optional<std::string> detail;
  std::string error;
  bool loaded = false;
  Loaded content;
};

// Files up to this size are read ahead, this many at a time on a few
// threads; larger ones are read in their turn, one at a time.
constexpr size_t kReadAheadBytes = 256u << 10;
constexpr size_t kReadAheadFiles = 128;
constexpr size_t kReadAheadPerThread = 32;

struct PendingDir {
  std::string path;  // local path
  std::string rel;   // relative to the source, as text; empty for the source
};

bool is_excluded(std::string_view name) {
  return std::find(kExcludedDirs.begin(), kExcludedDirs.end(), name) != kExcludedDirs.end();
}

bool is_text(std::string_view name) {
  std::string_view ext = extension(name);
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

std::string join_rel(const std::string& rel, std::string_view name) {
  return rel.empty() ? base::from_utf8_lossy(name) : rel + "/" + base::from_utf8_lossy(name);
}

// Reads the open file to its end, at most kMaxBytes + 1 bytes.
int read_capped(int fd, size_t size_hint, std::string& out) {
  out.clear();
  out.reserve(std::min<size_t>(size_hint, kMaxBytes) + 1);
  char buf[kChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxBytes) return 0;
  }
}

class Walk {
 public:
  Walk(Store& store, const std::string& source_dir, const std::string& storage_name, const WriteGate& gate)
      : store_(store), source_(source_dir), root_uri_("pellor://resources/" + storage_name), gate_(gate) {}

  Result<IngestReport> run() {
    struct ::stat st;
    if (::stat(source_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return err(std::string(kNotADirectory) + source_);
    }
    std::string top = source_;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    std::vector<PendingDir> stack{{top, ""}};
    while (!stack.empty()) {
      PendingDir dir = std::move(stack.back());
      stack.pop_back();
      HALVEX_TRY_VOID(visit(dir, stack));
    }
    std::vector<std::string> documents = report_.uris;
    if (!report_.uris.empty()) {
      HALVEX_TRY_VOID(overview::build_sidecars(store_, root_uri_, source_, gate_, &entry_texts_));
    }
    add_sidecar_uris(documents);
    sort_unique(report_.uris);
    sort_unique(report_.indexed_uris);
    std::stable_sort(report_.file_problems.begin(), report_.file_problems.end(),
                     [](const contract::FileProblem& a, const contract::FileProblem& b) { return a.path < b.path; });
    return std::move(report_);
  }

 private:
  static void sort_unique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }

  // The overview and abstract URIs of every directory from each document's
  // directory up to the root.
  void add_sidecar_uris(const std::vector<std::string>& documents) {
    std::unordered_set<std::string> seen;
    for (const std::string& uri : documents) {
      size_t slash = uri.rfind('/');
      if (slash == std::string::npos) continue;
      std::string part = uri.substr(0, slash);
      while (part.compare(0, root_uri_.size(), root_uri_) == 0) {
        // Its ancestors were added with it.
        if (!seen.insert(part).second) break;
        report_.uris.push_back(part + "/" + std::string(overview::kOverviewName));
        report_.uris.push_back(part + "/" + std::string(overview::kAbstractName));
        if (part == root_uri_) break;
        slash = part.rfind('/');
        if (slash == std::string::npos) break;
        part.resize(slash);
      }
    }
  }

  Status visit(const PendingDir& dir, std::vector<PendingDir>& stack) {
    // The source itself may be reached through a link; the directories below
    // it were found as directories, and a link swapped in since is refused.
    const int nofollow = dir.rel.empty() ? 0 : O_NOFOLLOW;
    base::UniqueFd dfd(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC));
    if (dfd.get() < 0) return err(base::os_error_text(errno));
    HALVEX_TRY(std::vector<DirEntry> entries, read_entries(dfd.get()));
    std::vector<Step> steps;
    auto problem = [&](const std::string& rel, std::string_view reason, std::optional<std::string> detail = {}) {
      Step& step = steps.emplace_back();
      step.rel = rel;
      step.reason = reason;
      step.detail = std::move(detail);
    };
    for (DirEntry& e : entries) {
      const std::string path = (dir.path == "/" ? "" : dir.path) + "/" + e.name;
      const bool utf8_name = base::is_valid_utf8(e.name);
      struct ::stat st;
      bool have_stat = false;
      if (e.type == DT_UNKNOWN) {
        if (::fstatat(dfd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          Step& step = steps.emplace_back();
          step.kind = Step::Kind::Fail;
          step.error = std::string(kInspectEntry) + path + ": " + base::os_error_text(errno);
          break;
        }
        have_stat = true;
        e.type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      const std::string rel = join_rel(dir.rel, e.name);
      if (e.type == DT_LNK) {
        problem(rel, kSymlinkExcluded);
        continue;
      }
      if (e.type == DT_DIR) {
        if (utf8_name && !e.name.empty()) {
          if (is_excluded(e.name)) {
            problem(rel, kExcludedDirectory);
            continue;
          }
          if (e.name.front() == '.') {
            problem(rel, kHidden);
            continue;
          }
        }
        stack.push_back({path, rel});
        continue;
      }
      if (!utf8_name || e.name.empty()) continue;
      if (e.name.front() == '.') {
        problem(rel, kHidden);
        continue;
      }
      if (!office_or_text(e.name)) {
        problem(rel, kUnsupportedExtension);
        continue;
      }
      // A regular file is measured on the opened descriptor; anything else
      // is looked at without being opened.
      if (e.type != DT_REG || have_stat) {
        if (!have_stat && ::fstatat(dfd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          problem(rel, kReadFailed, "stat: " + base::os_error_text(errno));
          continue;
        }
        if (static_cast<uint64_t>(st.st_size) > kMaxBytes) {
          problem(rel, kExceedsMaxBytes, too_large_detail(static_cast<uint64_t>(st.st_size)));
          continue;
        }
        if (!S_ISREG(st.st_mode)) {
          problem(rel, kReadFailed, std::string(kNotRegular));
          continue;
        }
      }
      Step& step = steps.emplace_back();
      step.kind = Step::Kind::Take;
      step.rel = rel;
      step.name = e.name;
    }
    return run_steps(dfd.get(), steps);
  }

  // Reports and takes the steps in order; the files are read ahead in
  // batches, and nothing is written before its turn.
  Status run_steps(int dfd, std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      Step& step = steps[i];
      switch (step.kind) {
        case Step::Kind::Problem:
          report_.problem(step.rel, step.reason, std::move(step.detail));
          break;
        case Step::Kind::Fail:
          return err(std::move(step.error));
        case Step::Kind::Take:
          if (!step.loaded) read_ahead(dfd, steps, i);
          HALVEX_TRY_VOID(take(step.name, step.rel, step.content));
          step.content = Loaded{};
          break;
      }
    }
    return {};
  }

  void read_ahead(int dfd, std::vector<Step>& steps, size_t from) {
    std::vector<Step*> batch;
    for (size_t i = from; i < steps.size() && batch.size() < kReadAheadFiles; ++i) {
      if (steps[i].kind == Step::Kind::Take) batch.push_back(&steps[i]);
    }
    base::parallel_parts(batch.size(), kReadAheadPerThread, [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        batch[k]->content = load(dfd, batch[k]->name, batch[k]->rel);
        batch[k]->loaded = true;
      }
    });
  }

  // Opens, measures and (up to kReadAheadBytes) reads and hashes one file;
  // touches nothing but its result, so it runs on any thread.
  Loaded load(int dfd, const std::string& name, const std::string& rel) const {
    Loaded out;
    auto fail = [&](std::string_view reason, std::optional<std::string> detail) {
      out.failed = true;
      out.reason = reason;
      out.detail = std::move(detail);
      out.fd = base::UniqueFd();
      return std::move(out);
    };
    out.fd = base::UniqueFd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (out.fd.get() < 0) return fail(kReadFailed, "open: " + base::os_error_text(errno));
    struct ::stat opened;
    if (::fstat(out.fd.get(), &opened) != 0) return fail(kReadFailed, "open: " + base::os_error_text(errno));
    if (!S_ISREG(opened.st_mode)) return fail(kReadFailed, std::string(kNotRegular));
    if (static_cast<uint64_t>(opened.st_size) > kMaxBytes) {
      return fail(kExceedsMaxBytes, too_large_detail(static_cast<uint64_t>(opened.st_size)));
    }
    out.converted = !is_text(name);
    out.uri = root_uri_ + "/" + (out.converted ? office_stem(rel, name) + ".md" : rel);
    if (auto parsed = pellor::PellorUri::parse(out.uri); !parsed.ok()) return fail(kReadFailed, parsed.error());
    out.size = static_cast<size_t>(opened.st_size);
    if (out.size > kReadAheadBytes) return out;
    if (!read_open_file(out)) return out;
    if (!out.converted && out.valid_utf8) out.entry = overview::file_entry_text(name, out.bytes);
    return out;
  }

  // Reads and hashes the file open in `l` and closes it; false when that
  // gave a problem (recorded in `l`).
  static bool read_open_file(Loaded& l) {
    // One read serves both the hash and the conversion, so the text stored
    // is always the content whose hash is recorded.
    int e = read_capped(l.fd.get(), l.size, l.bytes);
    l.fd = base::UniqueFd();
    if (e != 0) {
      l.failed = true;
      l.reason = kReadFailed;
      l.detail = "read: " + base::os_error_text(e);
      return false;
    }
    if (l.bytes.size() > kMaxBytes) {
      l.failed = true;
      l.reason = kExceedsMaxBytes;
      l.detail = too_large_detail(l.bytes.size());
      return false;
    }
    l.hash = base::sha256_hex(l.bytes);
    l.valid_utf8 = base::is_valid_utf8(l.bytes);
    return true;
  }

  Result<std::vector<DirEntry>> read_entries(int dfd) {
    int dup = ::dup(dfd);
    if (dup < 0) return err(base::os_error_text(errno));
    DIR* d = ::fdopendir(dup);
    if (!d) {
      int e = errno;
      ::close(dup);
      return err(base::os_error_text(e));
    }
    std::vector<DirEntry> out;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        int code = errno;
        ::closedir(d);
        if (code != 0) return err(std::string(kReadEntry) + base::os_error_text(code));
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      out.push_back({std::string(name), e->d_type});
    }
    // The platform's order is arbitrary; name order keeps reports and the
    // winner of two files mapped to one URI stable.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  static std::string too_large_detail(uint64_t size) {
    return std::to_string(size) + " > " + std::to_string(kMaxBytes);
  }

  Status take(const std::string& name, const std::string& rel, Loaded& file) {
    if (!file.failed && file.fd.get() >= 0) read_open_file(file);
    if (file.failed) {
      report_.problem(rel, file.reason, std::move(file.detail));
      return {};
    }
    std::string& uri = file.uri;
    std::string& bytes = file.bytes;
    const bool converted = file.converted;
    if (store_.content_hash_known(uri, file.hash)) {
      // A text file is stored as it is, so these are the mirror's bytes.
      if (!converted && file.valid_utf8) remember(uri, bytes, std::move(file.entry));
      report_.uris.push_back(uri);
      report_.indexed_uris.push_back(std::move(uri));
      ++report_.unchanged;
      return {};
    }
    std::string text;
    if (converted) {
      auto md = office::is_office(name) ? office::to_markdown(name, bytes) : binary_office::to_markdown(name, bytes);
      if (!md.ok()) {
        report_.problem(rel, kParseFailed, md.error());
        return {};
      }
      text = std::move(md).value();
    } else {
      if (!file.valid_utf8) {
        report_.problem(rel, kReadFailed, std::string(office::kInvalidUtf8));
        return {};
      }
      text = std::move(bytes);
    }
    HALVEX_TRY_VOID(gate_.check(uri));
    HALVEX_TRY_VOID(store_.put_document(uri, text, std::string(kContextType), ids::kDocumentLevel));
    HALVEX_TRY_VOID(gate_.check("hash " + uri));
    HALVEX_TRY_VOID(store_.record_content_hash(uri, file.hash));
    remember(uri, text, converted ? std::nullopt : std::move(file.entry));
    keep_written(uri, std::move(text));
    report_.uris.push_back(uri);
    report_.indexed_uris.push_back(std::move(uri));
    ++report_.indexed;
    return {};
  }

  // `entry` is the text's entry when it was made ahead.
  void remember(const std::string& uri, std::string_view text, std::optional<std::string> made = std::nullopt) {
    std::string entry = made ? std::move(*made) : overview::file_entry_text(uri.substr(uri.rfind('/') + 1), text);
    auto [it, added] = entry_texts_.try_emplace(uri);
    if (!added) entry_bytes_ -= it->second.size();
    if (entry_bytes_ + entry.size() > kEntryTextBudget) {
      entry_texts_.erase(it);
      return;
    }
    entry_bytes_ += entry.size();
    it->second = std::move(entry);
  }

  // A URI written twice keeps its last text; one that no longer fits is
  // dropped, so whatever is kept is what the file holds.
  void keep_written(const std::string& uri, std::string text) {
    auto [it, added] = report_.written_texts.try_emplace(uri);
    if (!added) written_bytes_ -= it->second.size();
    if (written_bytes_ + text.size() > kWrittenTextBudget) {
      report_.written_texts.erase(it);
      return;
    }
    written_bytes_ += text.size();
    it->second = std::move(text);
  }

  Store& store_;
  const std::string source_;
  const std::string root_uri_;
  const WriteGate& gate_;
  IngestReport report_;
  overview::EntryTexts entry_texts_;
  size_t entry_bytes_ = 0;
  size_t written_bytes_ = 0;
};

}  // namespace

void IngestReport::problem(std::string path, std::string_view reason, std::optional<std::string> detail) {
  std::string message = std::string(reason) + ": " + path;
  if (detail) message += ": " + *detail;
  problems.push_back(std::move(message));
  file_problems.push_back(contract::FileProblem{std::move(path), std::string(reason), std::move(detail)});
}

std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

bool office_or_text(std::string_view name) { return is_text(name) || office::is_office(name) || office::is_legacy(name); }

std::string office_stem(std::string_view rel, std::string_view name) {
  std::string suffix = "." + std::string(extension(name));
  if (rel.size() >= suffix.size() && rel.substr(rel.size() - suffix.size()) == suffix) {
    return std::string(rel.substr(0, rel.size() - suffix.size()));
  }
  return std::string(rel);
}

Result<IngestReport> ingest_local_dir_with_report(Store& store, const std::string& source_dir,
                                                  const std::string& storage_name, const WriteGate& gate) {
  return Walk(store, source_dir, storage_name, gate).run();
}

}  // namespace halvex::ingest
