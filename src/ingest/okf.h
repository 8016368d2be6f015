// The front matter of a directory's generated overview and abstract files.
// No lock: it touches only its own fields.
#pragma once

#include <cstdint>
#include <string>

namespace halvex {

struct Okf {
  struct Source {
    std::string kind;
    std::string uri;
  };
  struct GeneratedBy {
    std::string component;
    std::string trigger;
  };
  struct Freshness {
    uint64_t total_entries = 0;
    uint64_t sampled_entries = 0;
    uint64_t unsampled_entries = 0;
    uint64_t pending_child_changes = 0;
  };

  std::string directory;
  Source source;
  GeneratedBy generated_by;
  Freshness freshness;

  // The block between two "---" lines, every line ended by LF; values are
  // written as they are, without quoting.
  std::string render() const;
};

}  // namespace halvex
