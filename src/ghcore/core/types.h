// Result types of the file-system layer and their one-line debug texts. The
// MCP tools answer with these texts, so agents read them: they are produced
// exactly in Rust's `{:?}` form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/json_value.h"

namespace ghcore {

// A wall-clock instant: signed seconds and nanoseconds (0..999999999) since
// the Unix epoch.
struct SystemTime {
  int64_t tv_sec = 0;
  uint32_t tv_nsec = 0;
  friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

// Synthetic permission bits: the real ones are never reported.
inline constexpr uint32_t kDirMode = 0755;   // 493
inline constexpr uint32_t kFileMode = 0644;  // 420

struct FileInfo {
  std::string name;
  uint64_t size = 0;
  uint32_t mode = kFileMode;
  SystemTime mod_time;
  bool is_dir = false;
};

// One node of a recursive listing.
struct TreeEntry {
  std::string path;
  std::string rel_path;
  FileInfo info;
  std::map<std::string, halvex::contract::Value> extra;
};

struct GrepMatch {
  std::string file;
  uint64_t line = 0;
  std::string content;
};

struct GrepResult {
  std::vector<GrepMatch> matches;
  uint64_t count = 0;
  // Appends one match and counts it; limits are the callers' concern.
  void add_match(std::string file, uint64_t line, std::string content);
};

struct GlobEntry {
  std::string path;
  std::string rel_path;
  std::string name;
  bool is_dir = false;
};

struct GlobPage {
  std::vector<GlobEntry> entries;
  std::optional<std::string> next_token;
};

// How `FileSystem::write` opens its file.
enum class WriteMode : uint8_t {
  CreateOrTruncate = 0,
  CreateNew = 1,
  Append = 2,
  Truncate = 3,
  WriteAt = 4,
};

// Listing order by key; an absent key selects the default order.
enum class SortKey : uint8_t { Name = 0, ModTime = 1 };

// Rust `{:?}` texts.
std::string debug_text(const SystemTime& t);
std::string debug_text(const FileInfo& f);
std::string debug_text(const TreeEntry& e);
std::string debug_text(const GrepMatch& m);
std::string debug_text(const GrepResult& r);
std::string debug_text(const GlobEntry& e);
std::string debug_text(const GlobPage& p);
// A quoted text; bytes that are not UTF-8 are replaced by U+FFFD first.
std::string debug_string(std::string_view s);

}  // namespace ghcore
