// Whether the lexical index's database can be trusted: damage met by a read
// or write, or a change of the file by another program. Either ends in a
// rebuild, which the index runs only between operations (LexicalIndex::heal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::lexical_store {

// Between a rebuild's first cause and the failure of that rebuild, in a
// damage reason.
inline constexpr std::string_view kRebuildFailed = "; rebuild failed: ";

class Health {
 public:
  explicit Health(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  bool damaged() const { return !damage_.empty(); }
  // Why the database is damaged, empty while it is not.
  const std::string& damage() const { return damage_; }
  // Marks the database damaged, saying why, and removes its files at once:
  // a process that stops before healing rebuilds at its next open instead
  // of trusting what is left. The first reason stays.
  void note_damage(std::string_view message);
  // Sets the reason outright (a failed rebuild, or none after one).
  void set_damage(std::string reason) { damage_ = std::move(reason); }
  // Whether the last rebuild failed (and the next heal tries again).
  bool rebuild_failed() const { return damage_.find(kRebuildFailed) != std::string::npos; }
  // What a read answers while damaged, saying that the operation can be run
  // again.
  std::string damage_error() const;
  // Takes the file's identity after our own writes, to tell a change by
  // another program.
  void note_file() { file_ = identity(); }
  // Why the index must be rebuilt: its damage, or the file no longer
  // standing as our last write left it; empty when sound.
  std::string doubt() const;

 private:
  struct FileIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  // The database file's identity now; nullopt when it is gone.
  std::optional<FileIdentity> identity() const;

  std::string path_;
  std::string damage_;
  std::optional<FileIdentity> file_;
};

// Removes the database and its journals.
void remove_database_files(const std::string& path);

}  // namespace halvex::lexical_store
