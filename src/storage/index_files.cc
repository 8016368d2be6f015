#include "storage/index_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/clock.h"
#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "contract/json.h"
#include "ghcore/plugins/localfs/localfs.h"

namespace halvex::index_files {

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kRequired = "vector index dimension and model identity are required";

// An owned file descriptor.

// Creates the parent, then writes `json` and a newline through a temporary
// file flushed to disk, renamed over `path`, and flushes the directory.
Status persist_atomic(const std::string& path, const std::string& json) {
  auto parent = ghcore::localfs::path_parent(path);
  if (!parent) return err("path " + path + " has no parent");
  if (int e = ghcore::localfs::create_dir_all(*parent); e != 0) {
    return err("create repository " + *parent + ": " + base::os_error_text(e));
  }
  const std::string temp = temporary_path(path);
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return err("create " + temp + ": " + base::os_error_text(errno));
  int e = base::write_all(fd.get(), json);
  if (e == 0) e = base::write_all(fd.get(), "\n");
  if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
  if (e == 0 && ::rename(temp.c_str(), path.c_str()) != 0) e = errno;
  // A relative target in the working directory has the empty text as parent.
  if (e == 0) e = sync_parent_dir(parent->empty() ? "." : *parent);
  if (e != 0) {
    ::unlink(temp.c_str());
    return err("persist " + path + ": " + base::os_error_text(e));
  }
  return {};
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

// Reads a whole file: 0 or an errno, or the not-a-regular-file code.
Result<std::string> read_file(const std::string& path, std::string_view label, bool missing_is_empty,
                              bool& missing) {
  std::string bytes;
  int e = ghcore::localfs::read_regular_file(path, bytes);
  missing = e == ENOENT && missing_is_empty;
  if (e == 0 || missing) return bytes;
  std::string why = e == ghcore::localfs::kNotRegularFile ? ghcore::localfs::kNotRegularFileText
                                                          : base::os_error_text(e);
  return err("read " + std::string(label) + " at " + path + ": " + why);
}

std::string quoted(std::string_view s) {
  return base::debug_quote(base::is_valid_utf8(s) ? std::string(s) : base::from_utf8_lossy(s));
}

bool blank(std::string_view s) { return base::is_valid_utf8(s) ? base::trim(s).empty() : false; }

}  // namespace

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

int sync_parent_dir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

Status write_json_atomic(const std::string& path, const std::map<std::string, std::string>& map) {
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(map.size());
  for (const auto& kv : map) entries.push_back(&kv);
  return persist_atomic(path, compact(entries));
}

Status write_json_atomic(const std::string& path, const std::unordered_map<std::string, std::string>& map) {
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(map.size());
  for (const auto& kv : map) entries.push_back(&kv);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return persist_atomic(path, compact(entries));
}

Result<std::map<std::string, std::string>> read_optional_json(const std::string& path, std::string_view label) {
  bool missing = false;
  HALVEX_TRY(std::string bytes, read_file(path, label, true, missing));
  if (missing) return std::map<std::string, std::string>{};
  auto parsed = contract::from_json_text<std::map<std::string, std::string>>(bytes);
  if (!parsed.ok()) return err("corrupt " + std::string(label) + " at " + path + ": " + parsed.error().text());
  return std::move(parsed).value();
}

Status ensure_vector_manifest(const std::string& dir, uint64_t dimension, std::string_view model_id) {
  if (dimension == 0 || blank(model_id)) return err(std::string(kRequired));
  const std::string path = base::path_join(dir, kManifestName);
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0) {
    VectorManifest fresh{1, dimension, std::string(model_id), 1};
    return persist_atomic(path, contract::to_json_compact(fresh));
  }
  bool missing = false;
  HALVEX_TRY(std::string bytes, read_file(path, kVectorManifestLabel, false, missing));
  auto parsed = contract::from_json_text<VectorManifest>(bytes);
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

}  // namespace halvex::index_files
