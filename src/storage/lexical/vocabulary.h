// The tokens the lexical index has ever stored, each with a number of its
// own (the `terms` table), and the tokens holding a part of a word, for the
// substring tests. Those ending with or holding a part are found in a copy
// of every token in memory, read by the first test that needs it and kept
// in step with the writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "storage/lexical/database.h"

namespace halvex::lexical_store {

enum class Affix { Exact, Prefix, Suffix, Infix };

class Vocabulary {
 public:
  Status prepare(Database& db);
  // The number of `term`, or 0 when it has none (never stored).
  Result<int64_t> number(const Database& db, std::string_view term) const;
  // Stores `term` with the next number, answered.
  Result<int64_t> add(Database& db, std::string_view term);
  // The next number, 0 while unknown (read_next() reads it).
  int64_t next() const { return next_; }
  void set_next(int64_t next) { next_ = next; }
  Status read_next(const Database& db);
  // The numbers of the tokens that are, begin with, end with or hold `part`;
  // nullopt when more than `limit` do.
  Result<std::optional<std::vector<int64_t>>> matching(const Database& db, std::string_view part, Affix affix,
                                                       size_t limit) const;
  // Whether the copy in memory is there (a test that may do without it
  // does not read it).
  bool in_memory() const { return copy_ != nullptr; }
  // Drops the copy in memory (a rolled back transaction may have added to it).
  void drop_copy() { copy_.reset(); }

 private:
  // The tokens, sorted, each between two newlines (no token holds one), so a
  // token beginning, ending or holding a part is found with one search of
  // the whole text; and those added since, in the order they came.
  struct Copy {
    std::string text = "\n";
    std::vector<uint32_t> starts;
    std::vector<int64_t> numbers;
    std::vector<std::pair<std::string, int64_t>> added;
  };
  Status read_copy(const Database& db) const;

  Query number_, from_;
  Statement insert_;
  int64_t next_ = 1;
  // A cache: reads fill it.
  mutable std::unique_ptr<Copy> copy_;
};

}  // namespace halvex::lexical_store
