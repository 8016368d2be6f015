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

std::string read_error(const std::string& path, std::string_view what) {
  return std::string(kReadSource) + path + ": " + std::string(what);
}

// Opens a regular file without blocking (a pipe would wait for a writer).
Result<int> open_regular(const std::string& path, int extra_flags, struct ::stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags);
  if (fd < 0) return err(read_error(path, base::os_error_text(errno)));
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(read_error(path, base::os_error_text(e)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(read_error(path, kNotRegular));
  }
  return fd;
}

// Feeds exactly `size` bytes of the file, failing when it ends sooner.
Status hash_exactly(int fd, uint64_t size, base::Sha256& sha, const std::string& path) {
  std::string buf(kChunk, '\0');
  uint64_t left = size;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(read_error(path, base::os_error_text(errno)));
    }
    if (n == 0) return err(read_error(path, kShortRead));
    sha.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    left -= static_cast<uint64_t>(n);
  }
  return {};
}

Status collect(const std::string& dir, const std::string& rel, std::vector<std::pair<std::string, std::string>>& out) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return err(std::string(kReadResource) + dir + ": " + base::os_error_text(errno));
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return err(std::string(ingest::kReadEntry) + base::os_error_text(errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), e->d_type);
  }
  std::sort(entries.begin(), entries.end());
  const int dfd = ::dirfd(d.get());
  for (auto& [name, type] : entries) {
    const std::string path = base::path_join(dir, name);
    if (type == DT_UNKNOWN) {
      struct ::stat st;
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return err(std::string(kInspectSource) + path + ": " + base::os_error_text(errno));
      }
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }
    // The name as text; "\" stays as it is, as in the ingest.
    const std::string child_rel = rel.empty() ? base::from_utf8_lossy(name) : rel + "/" + base::from_utf8_lossy(name);
    if (type == DT_DIR) {
      if (std::find(ingest::kExcludedDirs.begin(), ingest::kExcludedDirs.end(), name) != ingest::kExcludedDirs.end() ||
          ingest::holds_service_manifest(dfd, name)) {
        continue;
      }
      HALVEX_TRY_VOID(collect(path, child_rel, out));
    } else if (type == DT_REG) {
      if (base::is_valid_utf8(name) && ingest::office_or_text(name)) out.emplace_back(child_rel, path);
    }
    // Links, pipes, sockets and devices are not part of a source.
  }
  return {};
}

}  // namespace

Status collect_source_files(const std::string& root, const std::string& dir,
                            std::vector<std::pair<std::string, std::string>>& out) {
  std::string rel;
  if (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0) {
    rel = base::from_utf8_lossy(std::string_view(dir).substr(root.size()));
    while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  }
  return collect(dir, rel, out);
}

Result<std::string> source_digest(const std::string& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    struct ::stat opened;
    HALVEX_TRY(int raw, open_regular(path, 0, opened));
    base::UniqueFd fd(raw);
    base::Sha256 sha;
    std::string buf(kChunk, '\0');
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(read_error(path, base::os_error_text(errno)));
      }
      if (n == 0) break;
      sha.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    return "sha256:" + sha.finish_hex();
  }
  std::vector<std::pair<std::string, std::string>> files;
  HALVEX_TRY_VOID(collect_source_files(path, path, files));
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  base::Sha256 sha;
  for (const auto& [rel, local] : files) {
    struct ::stat opened;
    HALVEX_TRY(int raw, open_regular(local, O_NOFOLLOW, opened));
    base::UniqueFd fd(raw);
    const auto size = static_cast<uint64_t>(opened.st_size);
    sha.update_u64_be(rel.size());
    sha.update(rel);
    sha.update_u64_be(size);
    HALVEX_TRY_VOID(hash_exactly(fd.get(), size, sha, local));
  }
  return "sha256:" + sha.finish_hex();
}

}  // namespace halvex::resource
