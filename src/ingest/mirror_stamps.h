// What a sync knows of the files it left in a resource's mirror, so that the
// next sync need not read them back: for each file, its identity, size and
// times as they stood right after the sync wrote the file or read it, and
// the hex SHA-256 of what it held then.
//
// A file that still has the same device, inode, size, modification and
// change time is taken to hold the same bytes, as build tools take it: the
// Store replaces a file by renaming a new one over it (a new inode), and a
// write in place moves the change time, which no program can set back. What
// this cannot see is a write in place that keeps the size and lands within
// the clock tick of the stamp.
//
// The stamps of one resource live in one file under kStampsDir, written at
// the end of each sync. They are a cache: a missing, unreadable or damaged
// file only means that every document is read back again.
//
// Locks: load, save and remove go through the partition's PellorFs and
// REQUIRE the Store lock (ContextRuntime::with_store), or sole ownership of
// the Store; a MirrorStamps is one sync's, used on the thread that runs it.
// stamp_of and stamp_at touch only the file they name and need none (a
// walk's reader threads call stamp_at); stamp_of a URI reads through the
// PellorFs as its const reads do.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "storage/pellor_fs.h"

namespace halvex::stamps {

inline constexpr std::string_view kStampsDir = "pellor://queue/stamps";

struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the regular file at `path` (not followed if it is a link);
// none for anything else.
std::optional<FileStamp> stamp_of(const std::string& path);
// The same for the file at `uri` of the context file system `fs`, reached
// below its root (no link at the file itself followed).
std::optional<FileStamp> stamp_of(const pellor::PellorFs& fs, const std::string& uri);
// The same for the entry `name` of the directory open as `dirfd`.
std::optional<FileStamp> stamp_at(int dirfd, const std::string& name);
// The same for what a look at a file found.
std::optional<FileStamp> stamp_from(const struct ::stat& st);

// "pellor://queue/stamps/{sha256 hex of the id}"
std::string stamps_uri(std::string_view resource_id);

class MirrorStamps {
 public:
  struct Entry {
    FileStamp stamp;
    std::string digest;
  };
  // The stamps of the files of one directory, by name: a walk looks up its
  // directory once and then its files among a few.
  using Directory = std::unordered_map<std::string, Entry>;

  // Stamps of the files of a resource whose documents lie below `root_uri`
  // (their URIs are stored relative to it).
  explicit MirrorStamps(std::string root_uri) : root_(std::move(root_uri)) {}

  // The stamps left by the resource's last sync; none when there are none
  // or they cannot be read.
  static MirrorStamps load(const pellor::PellorFs& fs, std::string_view resource_id, std::string root_uri);

  // The digest the file at `uri` held when it was stamped, if it stands as
  // it was then: its stamp now is `now`.
  const std::string* unchanged(const std::string& uri, const std::optional<FileStamp>& now) const;
  // The stamps of the files right in the directory `dir_uri` (no "/" at the
  // end), if any; valid until retain().
  const Directory* directory(std::string_view dir_uri) const;
  // The digest the file `name` of `dir` held when it was stamped, if its
  // stamp is `now`.
  static const std::string* unchanged(const Directory* dir, const std::string& name,
                                      const std::optional<FileStamp>& now);
  // The stamp of the file at `uri` taken after what `digest` (64 hex
  // digits) names was written or read there. URIs holding a line feed are
  // not kept.
  void set(const std::string& uri, const FileStamp& stamp, std::string digest);
  void erase(const std::string& uri);
  // Drops the stamps of the URIs `keep` refuses.
  void retain(const std::function<bool(const std::string& uri)>& keep);
  size_t size() const;

  // Replaces the resource's stamps file, unless it was loaded whole and
  // nothing changed since.
  Status save(pellor::PellorFs& fs, std::string_view resource_id) const;
  // Deletes it; none there is no error.
  static Status remove(pellor::PellorFs& fs, std::string_view resource_id);

  // The stored text, and its reading: empty when it is not a stamps text.
  std::string text() const;
  static MirrorStamps parse(std::string root_uri, std::string_view text);

 private:
  bool below_root(const std::string& uri) const;
  std::string root_;
  std::unordered_map<std::string, Directory> dirs_;  // by directory URI
  bool loaded_ = false;   // read whole from a stamps text
  bool changed_ = false;  // since then
};

}  // namespace halvex::stamps
