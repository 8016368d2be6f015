// The source digest of a resource: what a client states when it asks for a
// sync, so that an unchanged source is not walked again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/fd_io.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "base/text.h"
#include "ingest/ingest.h"
#include "ingest/resource.h"

namespace halvex::resource {

namespace {

constexpr std::string_view kReadSource = "read source ";
constexpr std::string_view kReadResource = "read resource ";
constexpr std::string_view kInspectSource = "inspect source ";
// A file that shrank between its size being hashed and its bytes being read.
constexpr std::string_view kShortRead = "failed to fill whole buffer";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr size_t kChunk = 65536;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A failure of the source's, or the process's when it is for want of
// descriptors or memory.
base::Failure failure(std::string text, int errnum) {
  const bool process = ingest::for_want_of_process(errnum);
  return {process ? base::FailureKind::StorageFault : base::FailureKind::Unknown, std::move(text)};
}

Err<base::Failure> read_error(const std::string& path, int errnum) {
  return Err{failure(std::string(kReadSource) + path + ": " + base::os_error_text(errnum), errnum)};
}

Err<base::Failure> read_error(const std::string& path, std::string_view what) {
  return Err{base::Failure{{}, std::string(kReadSource) + path + ": " + std::string(what)}};
}

// Checks the file just opened as `fd` (-1 when the open failed) is a
// regular file, taking its size.
Result<base::UniqueFd, base::Failure> regular(int fd, const std::string& path, struct ::stat& st) {
  base::UniqueFd held(fd);
  if (fd < 0) return read_error(path, errno);
  if (::fstat(fd, &st) != 0) return read_error(path, errno);
  if (!S_ISREG(st.st_mode)) return read_error(path, kNotRegular);
  return held;
}

// Feeds exactly `size` bytes of the file, failing when it ends sooner.
Result<void, base::Failure> hash_exactly(int fd, uint64_t size, base::Sha256& sha, const std::string& path) {
  std::string buf(kChunk, '\0');
  uint64_t left = size;
  while (left > 0) {
    ssize_t n = base::read_some(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(path, errno);
    }
    if (n == 0) return read_error(path, kShortRead);
    sha.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    left -= static_cast<uint64_t>(n);
  }
  return {};
}

// A supported file of the source: its path as text relative to the source,
// and the names that reach it from the source's descriptor.
struct SourceFile {
  std::string rel;
  std::string below;
};

// Reads a source's folders from its descriptor, each opened below it
// without following a link, so that a link changed meanwhile leads nowhere
// else; a folder met again below itself (a bind mount) is passed over.
class Collector {
 public:
  Collector(int root, std::string top) : root_(root), top_(std::move(top)) {}

  Result<void, base::Failure> run(ingest::FolderIdentity source) {
    lineage_.push_back(source);
    return collect(base::UniqueFd(), "", "");
  }
  std::vector<SourceFile>& files() { return files_; }

 private:
  struct Entry {
    std::string name;
    bool directory = false;
    ingest::FolderIdentity identity;
  };

  std::string path_of(const std::string& below) const { return below.empty() ? top_ : top_ + "/" + below; }

  // The folder's files and folders worth reading, in name order.
  Result<std::vector<Entry>, base::Failure> list(int dfd, const std::string& below) {
    const std::string dir = path_of(below);
    const int dup = ::dup(dfd);
    std::unique_ptr<DIR, DirCloser> d(dup < 0 ? nullptr : ::fdopendir(dup));
    if (!d) {
      const int e = errno;
      if (dup >= 0) ::close(dup);
      return Err{failure(std::string(kReadResource) + dir + ": " + base::os_error_text(e), e)};
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d.get());
      if (!e) {
        if (errno != 0) return Err{failure(std::string(kReadResource) + dir + ": " + base::os_error_text(errno), errno)};
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(std::string(name), e->d_type);
    }
    std::sort(names.begin(), names.end());
    std::vector<Entry> out;
    for (auto& [name, type] : names) {
      struct ::stat st;
      // A folder is looked at for what it is, whatever is mounted there.
      if (type == DT_UNKNOWN || type == DT_DIR) {
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return Err{failure(std::string(kInspectSource) + base::path_join(dir, name) + ": " + base::os_error_text(errno),
                             errno)};
        }
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
      }
      if (type == DT_DIR) {
        const bool excluded =
            std::find(ingest::kExcludedDirs.begin(), ingest::kExcludedDirs.end(), name) != ingest::kExcludedDirs.end();
        if (excluded || ingest::holds_service_manifest(dfd, name)) continue;
        out.push_back({std::move(name), true, {st.st_dev, st.st_ino}});
      } else if (type == DT_REG && base::is_valid_utf8(name) && ingest::office_or_text(name)) {
        out.push_back({std::move(name), false, {}});
      }
      // Links, pipes, sockets and devices are not part of a source.
    }
    return out;
  }

  // The files of the folder `below` (open as `folder`, the source itself
  // when none is), and of the folders below it.
  Result<void, base::Failure> collect(base::UniqueFd folder, const std::string& below, const std::string& rel) {
    auto listed = list(folder.get() >= 0 ? folder.get() : root_, below);
    // Listed: no folder is held open while those below it are read.
    folder.reset();
    if (!listed.ok()) return Err{std::move(listed).error()};
    for (Entry& entry : listed.value()) {
      // The name as text; "\" stays as it is, as in the ingest.
      const std::string text = base::from_utf8_lossy(entry.name);
      const std::string child_rel = rel.empty() ? text : rel + "/" + text;
      const std::string child_below = below.empty() ? entry.name : below + "/" + entry.name;
      if (!entry.directory) {
        files_.push_back({child_rel, child_below});
        continue;
      }
      if (std::find(lineage_.begin(), lineage_.end(), entry.identity) != lineage_.end()) continue;
      base::UniqueFd child(base::open_below(root_, child_below, O_RDONLY | O_DIRECTORY));
      struct ::stat st;
      if (child.get() < 0 || ::fstat(child.get(), &st) != 0) {
        const int e = errno;
        return Err{failure(std::string(kReadResource) + path_of(child_below) + ": " + base::os_error_text(e), e)};
      }
      const ingest::FolderIdentity found{st.st_dev, st.st_ino};
      if (std::find(lineage_.begin(), lineage_.end(), found) != lineage_.end()) continue;
      lineage_.push_back(found);
      auto walked = collect(std::move(child), child_below, child_rel);
      lineage_.pop_back();
      if (!walked.ok()) return walked;
    }
    return {};
  }

  const int root_;
  const std::string top_;
  std::vector<ingest::FolderIdentity> lineage_;  // the folder being read and those above it
  std::vector<SourceFile> files_;
};

Result<std::string, base::Failure> file_digest(const std::string& path) {
  struct ::stat opened;
  auto fd = regular(base::open_file(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), path, opened);
  if (!fd.ok()) return Err{std::move(fd).error()};
  base::Sha256 sha;
  std::string buf(kChunk, '\0');
  for (;;) {
    ssize_t n = base::read_some(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(path, errno);
    }
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return "sha256:" + sha.finish_hex();
}

}  // namespace

Result<std::string, base::Failure> source_digest(const std::string& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return file_digest(path);
  // Held to the folder that was checked, as a sync's walk is.
  auto source = open_source(path);
  if (!source.ok()) return Err{std::move(source).error()};
  std::string top = path;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  Collector collector(source->fd.get(), top);
  if (auto collected = collector.run(source->identity); !collected.ok()) return Err{std::move(collected).error()};
  std::vector<SourceFile>& files = collector.files();
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
  base::Sha256 sha;
  for (const SourceFile& file : files) {
    const std::string local = top + "/" + file.below;
    struct ::stat opened;
    auto fd = regular(base::open_below(source->fd.get(), file.below, O_RDONLY | O_NONBLOCK | O_NOCTTY), local, opened);
    if (!fd.ok()) return Err{std::move(fd).error()};
    const auto size = static_cast<uint64_t>(opened.st_size);
    sha.update_u64_be(file.rel.size());
    sha.update(file.rel);
    sha.update_u64_be(size);
    if (auto hashed = hash_exactly(fd->get(), size, sha, local); !hashed.ok()) return Err{std::move(hashed).error()};
  }
  return "sha256:" + sha.finish_hex();
}

}  // namespace halvex::resource
