// The folder that holds the lexical index's files, held open from the
// index's first open for as long as the index lives. The index names,
// checks, copies and removes its files through it, never by their path: a
// link put in place of the partition's folder, or a data directory moved
// with a link left behind, would lead the path into another partition's
// files. SQLite opens by path, so it is given the path only while the path
// still leads into this folder.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/fd_io.h"
#include "base/held_folder.h"
#include "base/result.h"

namespace halvex::lexical_store {

// After the path that leads elsewhere, in why nothing of the index is
// opened, written or removed by its path.
inline constexpr std::string_view kLeadsElsewhere =
    " no longer leads to the folder the index was opened in; nothing is opened, written or removed there";

class Folder {
 public:
  // `path`: the database's. Nothing is opened until hold().
  explicit Folder(const std::string& path);

  // Where hold() takes the folder the first time: by its name below the
  // folder open as `above` (taken; the partition's, which its writer lock
  // holds), following no link, rather than by its path.
  void take_from(base::UniqueFd above) { above_ = std::move(above); }

  // Takes the folder the database's path leads to now (links above it
  // followed), the first time it is there; after that, answers whether the
  // path still leads to it (an error naming the path that leads
  // elsewhere). No other folder is ever held.
  Status hold();
  bool held() const { return fd_.get() >= 0; }
  // The held folder, -1 until held (while the folder is not there, nor is
  // any file of the index).
  int fd() const { return fd_.get(); }
  // The database's path, the folder's, and the database's name in it.
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  const std::string& file() const { return file_; }
  // Why the path no longer leads into the held folder, naming the deepest
  // symbolic link on the way (else the folder's path); empty while it does,
  // or while nothing is held.
  std::string elsewhere() const;
  // What hold() answers when the path leads elsewhere: elsewhere(), or the
  // folder's path when the path led elsewhere only for a moment.
  std::string refusal() const;
  // Whether `st` is the regular file the database's name stands for in the
  // held folder.
  bool holds(const struct stat& st) const;
  // What stands at the database's name, a link there not followed: reached
  // from the partition's folder when one was given (take_from), the index's
  // folder opened by its name without following a link, so that a change
  // of that folder shows and a move of those above does not; else by the
  // path. False when nothing can be measured there.
  bool measure(struct stat& st) const;

 private:
  // The folder's own name, in the partition's folder.
  std::string name() const;

  std::string path_, dir_, file_;
  base::UniqueFd above_;
  base::UniqueFd fd_;
  base::FolderIdentity identity_;
};

}  // namespace halvex::lexical_store
