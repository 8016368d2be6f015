// A folder of small notes for tests that search: each of different length
// and mix of a few words, so that a search ranks them apart. Queries that
// read the index in different ways: a word too short for the phrase test, a
// phrase some notes hold, and an anchor.
#pragma once

#include <cstdint>
#include <string>

#include "support/scratch_dir.h"

namespace halvex::testing {

inline constexpr const char* kNoteQueries[] = {"elm", "amber lantern", "`Store::open`"};

inline std::string note_name(size_t i) { return "n" + std::to_string(i) + ".md"; }

inline std::string note_text(size_t i) {
  static const char* words[] = {"alpha", "beta",    "gamma", "delta",  "river",  "stone",
                                "amber", "lantern", "cedar", "harbor", "quartz", "meadow"};
  std::string t = "# Note " + std::to_string(i) + "\n";
  uint64_t x = i + 1;
  for (size_t k = 0; k < 60 + i % 50; ++k) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    t += std::string(words[(x >> 33) % 12]) + " ";
  }
  if (i % 6 == 1) {
    for (size_t k = 0; k <= i % 5; ++k) t += "elm ";
  }
  if (i % 10 == 3) t += "calls Store::open here\n";
  return t;
}

// Notes 0 to n - 1 under `rel` of `dir`.
inline void write_notes(const ScratchDir& dir, const std::string& rel, size_t n) {
  for (size_t i = 0; i < n; ++i) dir.write(rel + "/" + note_name(i), note_text(i));
}

}  // namespace halvex::testing
