#include "storage/index_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "contract/json.h"
#include "ghcore/plugins/localfs/localfs.h"
#include "storage/data_root.h"

namespace halvex::index_files {

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kRequired = "vector index dimension and model identity are required";
// The vector manifest is a line of JSON: anything near this is not one.
constexpr size_t kManifestLimit = size_t{1} << 20;

// What stands at `name` in `dir_fd`, not following a link: its type bits,
// or 0 when that cannot be learnt.
mode_t type_at(int dir_fd, const std::string& name) {
  struct ::stat st;
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// The open directory that holds a partition file.
struct HeldDir {
  base::UniqueFd fd;
};

// Why the directories of a file were not opened. `outside`: the directory
// above the checked ones failed, which may be reached through links and is
// left to the caller (made, or taken as missing), as it was before.
struct DirFailure {
  int errnum = 0;
  std::string why;
  bool outside = false;
};

// Opens the directories `names` (outermost first), each from the one before
// it with O_NOFOLLOW, the first from `anchor` (open at the path
// `anchor_path`): a link or anything else put in place of one is refused.
Result<HeldDir, DirFailure> open_dirs_below(int anchor, const std::string& anchor_path,
                                            const std::vector<std::string>& names) {
  base::UniqueFd fd(::fcntl(anchor, F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0) return Err{DirFailure{errno, base::os_error_text(errno), true}};
  std::string at = anchor_path;
  for (const std::string& name : names) {
    at = base::path_join(at, name);
    base::UniqueFd next(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int e = errno;
      const mode_t type = e == ENOTDIR || e == ELOOP ? type_at(fd.get(), name) : 0;
      if (type == S_IFLNK) return Err{DirFailure{0, at + std::string(partition::kIsALink)}};
      if (type != 0 && type != S_IFDIR) return Err{DirFailure{0, at + std::string(partition::kNotADirectory)}};
      return Err{DirFailure{e, at + ": " + base::os_error_text(e)}};
    }
    fd = std::move(next);
  }
  return HeldDir{std::move(fd)};
}

// Opens the directory holding `path` and the `levels - 1` above it, each
// from its parent with O_NOFOLLOW: a link or anything else put in place of
// one is refused. The directory above them is opened as any path.
Result<HeldDir, DirFailure> open_holding_dirs(const std::string& path, int levels) {
  std::vector<std::string> names;  // innermost first
  std::string anchor = ghcore::localfs::path_parent(path).value_or("");
  for (int i = 0; i < levels; ++i) {
    auto name = ghcore::localfs::path_file_name(anchor);
    auto up = ghcore::localfs::path_parent(anchor);
    if (!name || !up) break;
    names.push_back(*name);
    anchor = *up;
  }
  // A relative target in the working directory has the empty text as parent.
  const std::string at = anchor.empty() ? "." : anchor;
  base::UniqueFd fd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Err{DirFailure{errno, base::os_error_text(errno), true}};
  std::reverse(names.begin(), names.end());
  return open_dirs_below(fd.get(), anchor, names);
}

// The names of the directories of `below` (a file's path below a folder),
// outermost first, and the file's own name.
std::pair<std::vector<std::string>, std::string> split_below(std::string_view below) {
  std::vector<std::string> dirs;
  for (size_t slash; (slash = below.find('/')) != std::string_view::npos; below.remove_prefix(slash + 1)) {
    if (slash > 0) dirs.emplace_back(below.substr(0, slash));
  }
  return {std::move(dirs), std::string(below)};
}

// A write of one of these files that failed: the server's trouble whatever
// the cause (no request names them), a full disk when the system says so.
base::Failure write_failure(std::string text, int errnum) {
  const bool full = base::storage_failure_of(errnum) == base::FailureKind::StorageFull;
  return {full ? base::FailureKind::StorageFull : base::FailureKind::StorageFault, std::move(text)};
}

// The directories of `path` for a write: made when they or the directory
// above them are missing (mkdir follows no link either), as they always were.
Result<HeldDir, base::Failure> dirs_for_write(const std::string& path, int levels) {
  auto parent = ghcore::localfs::path_parent(path);
  if (!parent) return Err{write_failure("path " + path + " has no parent", 0)};
  auto dirs = open_holding_dirs(path, levels);
  if (!dirs.ok() && (dirs.error().outside || dirs.error().errnum == ENOENT)) {
    if (int e = ghcore::localfs::create_dir_all(*parent); e != 0) {
      return Err{write_failure("create repository " + *parent + ": " + base::os_error_text(e), e)};
    }
    dirs = open_holding_dirs(path, levels);
  }
  if (!dirs.ok()) return Err{write_failure("persist " + path + ": " + dirs.error().why, dirs.error().errnum)};
  return std::move(dirs).value();
}

// Writes `json` and a newline to a temporary file in `dir`, flushed to disk,
// renamed over `path`'s name there, and flushes the directory.
Result<void, base::Failure> persist_atomic(const HeldDir& dir, const std::string& path, const std::string& json) {
  const std::string temp = temporary_path(path);
  const std::string temp_name = ghcore::localfs::path_file_name(temp).value_or(temp);
  const std::string name = ghcore::localfs::path_file_name(path).value_or(path);
  base::UniqueFd fd(
      ::openat(dir.fd.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    const int e = errno;
    return Err{write_failure("create " + temp + ": " + base::os_error_text(e), e)};
  }
  int e = base::write_all(fd.get(), json);
  if (e == 0) e = base::write_all(fd.get(), "\n");
  if (e == 0) e = base::sync_to_disk(fd.get());
  if (e == 0 && ::renameat(dir.fd.get(), temp_name.c_str(), dir.fd.get(), name.c_str()) != 0) e = errno;
  if (e == 0) e = base::sync_to_disk(dir.fd.get());
  if (e != 0) {
    ::unlinkat(dir.fd.get(), temp_name.c_str(), 0);
    return Err{write_failure("persist " + path + ": " + base::os_error_text(e), e)};
  }
  return {};
}

Result<void, base::Failure> persist_atomic(const std::string& path, const std::string& json) {
  HALVEX_TRY(HeldDir dir, dirs_for_write(path, 1));
  return persist_atomic(dir, path, json);
}

// The directories of `file` for a write, below its folder: a missing one is
// made (mkdirat, which follows no link either), as dirs_for_write makes
// them.
Result<HeldDir, base::Failure> dirs_for_write(const Below& file) {
  const auto [names, name] = split_below(file.below);
  const std::string path = file.path();
  auto dirs = open_dirs_below(file.folder, file.folder_path, names);
  if (!dirs.ok() && dirs.error().errnum == ENOENT) {
    std::string at = file.folder_path;
    base::UniqueFd held(::fcntl(file.folder, F_DUPFD_CLOEXEC, 0));
    for (const std::string& dir : names) {
      at = base::path_join(at, dir);
      if (held.get() < 0) break;
      if (::mkdirat(held.get(), dir.c_str(), 0777) != 0 && errno != EEXIST) {
        const int e = errno;
        return Err{write_failure("create repository " + at + ": " + base::os_error_text(e), e)};
      }
      held.reset(::openat(held.get(), dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    dirs = open_dirs_below(file.folder, file.folder_path, names);
  }
  if (!dirs.ok()) return Err{write_failure("persist " + path + ": " + dirs.error().why, dirs.error().errnum)};
  return std::move(dirs).value();
}

std::string compact(const std::vector<const std::pair<const std::string, std::string>*>& entries) {
  std::string out;
  contract::TextWriter w(out, contract::TextWriter::Style::Compact);
  w.begin_object();
  for (const auto* kv : entries) {
    w.key(kv->first);
    w.string(kv->second);
  }
  w.end_object();
  return out;
}

// The bytes of the file `name` in `dir`, or nullopt when it is missing.
Result<std::optional<std::string>> read_in(const HeldDir& dir, const std::string& path, std::string_view label,
                                           size_t limit, bool* too_large = nullptr) {
  const std::string name = ghcore::localfs::path_file_name(path).value_or(path);
  const std::string what = "read " + std::string(label) + " at " + path + ": ";
  auto fd = open_regular_file(dir.fd.get(), name);
  if (!fd.ok()) {
    if (fd.error().errnum == ENOENT) return std::optional<std::string>();
    return err(what + fd.error().why);
  }
  auto bytes = read_bounded(fd->get(), limit);
  if (!bytes.ok()) {
    if (too_large != nullptr) *too_large = bytes.error().errnum == EFBIG;
    return err(what + bytes.error().why);
  }
  return std::optional<std::string>(std::move(bytes).value());
}

std::string too_large(size_t limit, const std::string& found) {
  return "larger than " + std::to_string(limit) + " bytes (" + found + ")";
}

std::string quoted(std::string_view s) {
  return base::debug_quote(base::is_valid_utf8(s) ? std::string(s) : base::from_utf8_lossy(s));
}

bool blank(std::string_view s) { return base::is_valid_utf8(s) ? base::trim(s).empty() : false; }

}  // namespace

Result<base::UniqueFd, OpenFailure> open_regular_file(int dir_fd, const std::string& name) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  base::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    if (e == ELOOP && type_at(dir_fd, name) == S_IFLNK) return Err{OpenFailure{0, std::string(kSymbolicLinkText)}};
    return Err{OpenFailure{e, base::os_error_text(e)}};
  }
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return Err{OpenFailure{errno, base::os_error_text(errno)}};
  if (S_ISDIR(st.st_mode)) return Err{OpenFailure{EISDIR, base::os_error_text(EISDIR)}};
  if (!S_ISREG(st.st_mode)) return Err{OpenFailure{0, std::string(kNotRegularText)}};
  return fd;
}

Result<std::string, OpenFailure> read_bounded(int fd, size_t limit) {
  struct ::stat st;
  if (::fstat(fd, &st) != 0) return Err{OpenFailure{errno, base::os_error_text(errno)}};
  const size_t size = static_cast<size_t>(st.st_size);
  // Refused before any of it is read: a file far larger than what it may
  // hold would take the memory and the time of the whole open.
  if (size > limit) return Err{OpenFailure{EFBIG, too_large(limit, std::to_string(size) + " bytes")}};
  std::string out(std::min(size, limit) + 1, '\0');
  size_t len = 0;
  // One byte past the limit tells a file that grew beyond it while read.
  while (len < out.size()) {
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{OpenFailure{errno, base::os_error_text(errno)}};
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len == out.size() && len <= limit) out.resize(std::min(out.size() * 2, limit + 1));
  }
  if (len > limit) return Err{OpenFailure{EFBIG, too_large(limit, "grew while read")}};
  out.resize(len);
  return out;
}

std::string temporary_path(const std::string& path) {
  auto name = ghcore::localfs::path_file_name(path);
  std::string file = name && base::is_valid_utf8(*name) ? *name : std::string("repository");
  std::string dir = ghcore::localfs::path_parent(path).value_or("");
  return base::path_join(dir, "." + file + "." + base::u128_to_string(base::system_clock().now_unix_ns()) + ".tmp");
}

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= 1 + kSuffix.size() || !name.starts_with('.') || !name.ends_with(kSuffix)) return false;
  const std::string_view middle = name.substr(1, name.size() - 1 - kSuffix.size());
  const size_t dot = middle.rfind('.');
  return dot != std::string_view::npos && dot > 0 && base::is_decimal_digits(middle.substr(dot + 1));
}

Result<void, base::Failure> write_json_atomic(const std::string& path, const std::map<std::string, std::string>& map) {
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(map.size());
  for (const auto& kv : map) entries.push_back(&kv);
  return persist_atomic(path, compact(entries));
}

Result<void, base::Failure> write_json_atomic(const std::string& path,
                                              const std::unordered_map<std::string, std::string>& map) {
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(map.size());
  for (const auto& kv : map) entries.push_back(&kv);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return persist_atomic(path, compact(entries));
}

namespace {

// The map in `path`, read from its directory as `dir` was opened.
Result<std::map<std::string, std::string>> read_map(Result<HeldDir, DirFailure> dir, const std::string& path,
                                                    std::string_view label, size_t limit, bool* too_large) {
  if (!dir.ok()) {
    if (dir.error().errnum == ENOENT) return std::map<std::string, std::string>{};
    return err("read " + std::string(label) + " at " + path + ": " + dir.error().why);
  }
  HALVEX_TRY(std::optional<std::string> bytes, read_in(*dir, path, label, limit, too_large));
  if (!bytes) return std::map<std::string, std::string>{};
  auto parsed = contract::from_json_text<std::map<std::string, std::string>>(*bytes);
  if (!parsed.ok()) return err("corrupt " + std::string(label) + " at " + path + ": " + parsed.error().text());
  return std::move(parsed).value();
}

}  // namespace

Result<std::map<std::string, std::string>> read_optional_json(const std::string& path, std::string_view label,
                                                              size_t limit, bool* too_large) {
  return read_map(open_holding_dirs(path, 1), path, label, limit, too_large);
}

Result<std::map<std::string, std::string>> read_optional_json(const Below& file, std::string_view label, size_t limit,
                                                              bool* too_large) {
  return read_map(open_dirs_below(file.folder, file.folder_path, split_below(file.below).first), file.path(), label,
                  limit, too_large);
}

Result<void, base::Failure> write_json_atomic(const Below& file, const std::map<std::string, std::string>& map) {
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(map.size());
  for (const auto& kv : map) entries.push_back(&kv);
  HALVEX_TRY(HeldDir dir, dirs_for_write(file));
  return persist_atomic(dir, file.path(), compact(entries));
}

Result<void, base::Failure> write_json_atomic(const Below& file,
                                              const std::unordered_map<std::string, std::string>& map) {
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(map.size());
  for (const auto& kv : map) entries.push_back(&kv);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  HALVEX_TRY(HeldDir dir, dirs_for_write(file));
  return persist_atomic(dir, file.path(), compact(entries));
}

namespace {

Status ensure_vector_manifest_in(Result<HeldDir, base::Failure> held, const std::string& path, uint64_t dimension,
                                 std::string_view model_id) {
  if (!held.ok()) return err(std::move(held).error().text);
  HALVEX_TRY(std::optional<std::string> bytes, read_in(*held, path, kVectorManifestLabel, kManifestLimit));
  if (!bytes) {
    VectorManifest fresh{1, dimension, std::string(model_id), 1};
    if (auto written = persist_atomic(*held, path, contract::to_json_compact(fresh)); !written.ok()) {
      // A flush of the directory that failed after the rename leaves the
      // manifest in place, which the next open would take as written.
      ::unlinkat(held->fd.get(), std::string(kManifestName).c_str(), 0);
      return err(std::move(written).error().text);
    }
    return {};
  }
  auto parsed = contract::from_json_text<VectorManifest>(*bytes);
  if (!parsed.ok()) {
    return err("corrupt " + std::string(kVectorManifestLabel) + " at " + path + ": " + parsed.error().text());
  }
  const VectorManifest& stored = parsed.value();
  if (stored.schema_version != 1 || stored.dimension != dimension || stored.model_id != model_id) {
    return err("vector index migration required: stored model=" + quoted(stored.model_id) +
               " dimension=" + std::to_string(stored.dimension) + ", requested model=" + quoted(model_id) +
               " dimension=" + std::to_string(dimension));
  }
  return {};
}

}  // namespace

Status ensure_vector_manifest(const std::string& dir, uint64_t dimension, std::string_view model_id) {
  if (dimension == 0 || blank(model_id)) return err(std::string(kRequired));
  const std::string path = base::path_join(dir, kManifestName);
  return ensure_vector_manifest_in(dirs_for_write(path, 2), path, dimension, model_id);
}

Status ensure_vector_manifest(int folder, const std::string& folder_path, std::string_view dir_below,
                              uint64_t dimension, std::string_view model_id) {
  if (dimension == 0 || blank(model_id)) return err(std::string(kRequired));
  const Below file{folder, folder_path, std::string(dir_below) + "/" + std::string(kManifestName)};
  return ensure_vector_manifest_in(dirs_for_write(file), file.path(), dimension, model_id);
}

}  // namespace halvex::index_files
