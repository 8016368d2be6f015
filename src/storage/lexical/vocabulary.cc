/*
 * Maps tokens to numbers in the terms table and finds the tokens matching a part of a word. Exact
 * parts use one lookup and prefixes a range query. Suffixes and infixes search an in-memory copy
 * of all tokens, each preceded by a newline, plus a list of the tokens added since the copy was
 * read. add takes the next number, reading it from the table only while it is unknown (0), and
 * also appends to the copy when one is loaded.
 */
#include "storage/lexical/vocabulary.h"

#include <algorithm>

#include "base/text.h"

namespace halvex::lexical_store {

Status Vocabulary::prepare(Database& db) {
  HALVEX_TRY_VOID(db.prepare(number_, "SELECT number FROM terms WHERE term = ?1"));
  HALVEX_TRY_VOID(db.prepare(insert_, "INSERT INTO terms(term, number) VALUES (?1, ?2)"));
  return db.prepare(from_, "SELECT number FROM terms WHERE term >= ?1 AND term < ?2");
}

Result<int64_t> Vocabulary::number(const Database& db, std::string_view term) const {
  Use q(number_);
  q.blob(1, term);
  const int rc = q.step();
  if (rc == SQLITE_ROW) return q.column_int(0);
  if (rc != SQLITE_DONE) return Err{db.fail("term").error()};
  // 0 can mark absence because numbering starts at 1.
  return int64_t{0};
}

Result<int64_t> Vocabulary::add(Database& db, std::string_view term) {
  HALVEX_TRY_VOID(read_next(db));
  // The number is taken before the insert, so a failed insert has already used it.
  const int64_t number = next_++;
  Use q(insert_);
  q.blob(1, term).integer(2, number);
  if (q.step() != SQLITE_DONE) return Err{db.fail("insert term").error()};
  if (copy_) copy_->added.emplace_back(term, number);
  return number;
}

Status Vocabulary::read_next(const Database& db) {
  // Only a next_ of 0 (set through set_next) makes this read the table.
  if (next_ != 0) return {};
  Query max;
  HALVEX_TRY_VOID(db.prepare_once(max, "SELECT max(number) FROM terms"));
  Use q(max);
  if (q.step() != SQLITE_ROW) return db.fail("counts");
  // For example, a maximum of 41 gives a next number of 42.
  next_ = q.column_int(0) + 1;
  return {};
}

Status Vocabulary::read_copy(const Database& db) const {
  auto v = std::make_unique<Copy>();
  Query all;
  HALVEX_TRY_VOID(db.prepare_once(all, "SELECT term, number FROM terms"));
  Use q(all);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    // The text begins with "\n", so each token starts after a newline. Tokens "ab" and "cd" give
    // "\nab\ncd\n" with starts {1, 4}.
    v->starts.push_back(static_cast<uint32_t>(v->text.size()));
    v->text += q.column_blob(0);
    v->text += '\n';
    v->numbers.push_back(q.column_int(1));
  }
  if (rc != SQLITE_DONE) return db.fail("vocabulary");
  // The copy is installed only after a full read, so a failure leaves none.
  copy_ = std::move(v);
  return {};
}

Result<std::optional<std::vector<int64_t>>> Vocabulary::matching(const Database& db, std::string_view part,
                                                                 Affix affix, size_t limit) const {
  using Found = std::optional<std::vector<int64_t>>;
  std::vector<int64_t> numbers;
  if (affix == Affix::Exact) {
    HALVEX_TRY(int64_t n, number(db, part));
    // An unknown token gives an empty list, not nullopt.
    if (n != 0) numbers.push_back(n);
    return Found(std::move(numbers));
  }
  if (affix == Affix::Prefix) {
    // The tokens from `part` up to the first one past every extension of it
    // (`part` is ASCII: its last byte has a successor).
    std::string end(part);
    // For example, "ab" gives the range ["ab", "ac"), which holds every token beginning with "ab".
    ++end.back();
    Use q(from_);
    q.blob(1, part).blob(2, end);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      // A row beyond `limit` gives nullopt, meaning too many tokens match.
      if (numbers.size() == limit) return Found();
      numbers.push_back(q.column_int(0));
    }
    if (rc != SQLITE_DONE) return Err{db.fail("terms").error()};
    return Found(std::move(numbers));
  }
  if (!copy_) HALVEX_TRY_VOID(read_copy(db));
  const Copy& v = *copy_;
  std::string pattern(part);
  // Adding "\n" to a suffix pattern forces the hit to end at a token's end. An infix pattern holds
  // no newline, so any hit lies inside one token.
  if (affix == Affix::Suffix) pattern += '\n';
  const std::string_view text = v.text;
  for (size_t at = 0; at < text.size();) {
    const size_t hit = base::find(text.substr(at), pattern);
    if (hit == std::string_view::npos) break;
    const auto offset = static_cast<uint32_t>(at + hit);
    // The token the hit lies in; the search goes on past its end.
    const size_t k =
        static_cast<size_t>(std::upper_bound(v.starts.begin(), v.starts.end(), offset) - v.starts.begin()) - 1;
    if (numbers.size() == limit) return Found();
    numbers.push_back(v.numbers[k]);
    // The search resumes at the next token, so a token is counted once however many hits it holds.
    at = k + 1 < v.starts.size() ? v.starts[k + 1] : text.size();
  }
  // Tokens added since the copy was read are not in its text, so each is tested on its own.
  for (const auto& [term, number] : v.added) {
    const bool holds =
        affix == Affix::Suffix ? std::string_view(term).ends_with(part) : term.find(part) != std::string::npos;
    if (!holds) continue;
    if (numbers.size() == limit) return Found();
    numbers.push_back(number);
  }
  // This transaction's tokens not yet stored are found by the caller.
  return Found(std::move(numbers));
}

}  // namespace halvex::lexical_store
