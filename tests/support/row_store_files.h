// The vector engine's row store files at rest, as tests look at them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/scratch_dir.h"

namespace halvex::testing {

// The name of the file a closed row store at `dir` keeps as `kind`: the
// manifest CURRENT names ("manifest"), its write-ahead log ("log"), or the
// file of that name.
inline std::string row_store_file(const std::string& dir, const std::string& kind) {
  if (kind == "manifest") {
    const std::string current = read_file(dir + "/CURRENT");
    return current.substr(0, current.find('\n'));
  }
  if (kind != "log") return kind;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".log") return e.path().filename().string();
  }
  return "no log";
}

// A file's bytes and modification time: whether anything wrote it.
inline std::string bytes_and_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return read_file(path) + " at " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace halvex::testing
