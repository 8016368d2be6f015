#include "storage/lexical/substring.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "tokens/lexical.h"

namespace halvex::lexical_store {

namespace {

// A substring test asks for the tokens of at most this many of the needle's
// words, and gives a word up when more tokens than this hold it.
constexpr size_t kMaxWords = 8;
constexpr size_t kMaxTermsPerWord = 256;

// Whether some stop word, whose word the index holds no token for, could
// hold `part` where the affix says.
bool stopword_may_hold(std::string_view part, bool at_start, bool at_end) {
  for (std::string_view w : lexical::kStopwords) {
    if (at_start && at_end ? w == part
        : at_start         ? w.starts_with(part)
        : at_end           ? w.ends_with(part)
                           : w.find(part) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool term_holds(std::string_view term, std::string_view part, Affix affix) {
  return affix == Affix::Exact    ? term == part
         : affix == Affix::Prefix ? term.starts_with(part)
         : affix == Affix::Suffix ? term.ends_with(part)
                                  : term.find(part) != std::string_view::npos;
}

// The candidates for holding `lowered`, by ordinal, into `candidates`:
// false when the tokens narrow nothing; `exact` is set when they are the
// answer.
Result<bool> narrowed(const SubstringParts& p, std::string_view lowered, std::vector<uint8_t>& candidates,
                      bool& exact) {
  exact = false;
  // The needle's words: runs of ASCII word characters. Within a text that
  // holds the needle, a word bounded on a side by an ASCII character (which
  // is then no word character) ends there in the text's word too; a word at
  // the needle's end, or beside a character outside ASCII, may go on. The
  // text's word is then a token that is, begins with, ends with or holds the
  // needle's word, unless the text's word is a stop word.
  struct Word {
    std::string_view part;
    Affix affix;
  };
  std::vector<Word> words;
  const auto* b = reinterpret_cast<const unsigned char*>(lowered.data());
  const auto word_byte = [&](size_t i) { return b[i] < 0x80 && lexical::is_ascii_word_byte(b[i]); };
  for (size_t i = 0; i < lowered.size();) {
    if (!word_byte(i)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < lowered.size() && word_byte(j)) ++j;
    const bool starts = i > 0 && b[i - 1] < 0x80;
    const bool ends = j < lowered.size() && b[j] < 0x80;
    const std::string_view part = lowered.substr(i, j - i);
    i = j;
    if (stopword_may_hold(part, starts, ends)) continue;
    const Affix affix = starts && ends ? Affix::Exact : starts ? Affix::Prefix : ends ? Affix::Suffix : Affix::Infix;
    // Short parts inside tokens match too many of them to narrow anything.
    if (affix != Affix::Exact && part.size() < (affix == Affix::Prefix ? 2u : 3u)) continue;
    words.push_back(Word{part, affix});
  }
  if (words.empty()) return false;
  // The needle is one word and nothing else: the tokens holding it are the
  // answer (a token is a piece of its text's lowercased text).
  const bool whole = words.size() == 1 && words[0].part.size() == lowered.size();
  // Whole tokens first (one list each), then the parts whose tokens the
  // terms table finds in order, then those only the vocabulary's copy finds;
  // the longest first within each.
  const auto rank = [](const Word& w) { return w.affix == Affix::Exact ? 0 : w.affix == Affix::Prefix ? 1 : 2; };
  std::stable_sort(words.begin(), words.end(), [&](const Word& x, const Word& y) {
    if (rank(x) != rank(y)) return rank(x) < rank(y);
    return x.part.size() > y.part.size();
  });
  if (words.size() > kMaxWords) words.resize(kMaxWords);
  candidates.clear();
  std::vector<uint8_t> holding(p.docs.ordinal_limit(), 0);
  bool narrowed_any = false;
  for (const Word& w : words) {
    // Reading the copy (every token) costs a first search more than the
    // candidates another word left cost to test.
    if (rank(w) == 2 && narrowed_any && !p.vocabulary.in_memory()) continue;
    HALVEX_TRY(std::optional<std::vector<int64_t>> numbers,
               p.vocabulary.matching(p.db, w.part, w.affix, kMaxTermsPerWord));
    if (!numbers) continue;
    std::fill(holding.begin(), holding.end(), 0);
    const auto mark = [&](const IndexedDocument& d, uint32_t) { holding[d.ordinal] = 1; };
    for (int64_t number : *numbers) HALVEX_TRY_VOID(p.lists.each(p.db, p.docs, number, mark));
    // This transaction's postings, stored or not.
    for (const auto& [term, waiting] : p.waiting) {
      if (!term_holds(term, w.part, w.affix)) continue;
      decode_list(waiting.list, waiting.first, [&](int64_t row, uint32_t n) {
        if (const IndexedDocument* d = p.docs.at_row(row)) mark(*d, n);
      });
    }
    if (!narrowed_any) {
      candidates = holding;
      narrowed_any = true;
    } else {
      for (size_t k = 0; k < candidates.size(); ++k) candidates[k] &= holding[k];
    }
    if (std::find(candidates.begin(), candidates.end(), 1) == candidates.end()) break;
  }
  if (!narrowed_any) return false;
  exact = whole;
  return true;
}

}  // namespace

Result<std::vector<const IndexedDocument*>> containing(const SubstringParts& p, std::string_view lowered, bool common,
                                                       const Reader& read) {
  std::vector<const IndexedDocument*> out;
  if (lowered.empty()) {
    p.docs.each([&](const IndexedDocument& d) { out.push_back(&d); });
    return out;
  }
  bool exact = false;
  std::vector<uint8_t> narrowed_to;
  HALVEX_TRY(const bool narrows, narrowed(p, lowered, narrowed_to, exact));
  const std::vector<uint8_t>* candidates = narrows ? &narrowed_to : nullptr;
  if (candidates) {
    size_t count = 0;
    for (size_t k = 0; k < candidates->size(); ++k) {
      if ((*candidates)[k] == 0) continue;
      ++count;
      if (exact) out.push_back(p.docs.at_ordinal(static_cast<uint32_t>(k)));
    }
    if (exact || count == 0) return out;
  }
  // The texts too large to be kept come from their files, lowered on other
  // threads while this one tests the kept texts.
  std::vector<const IndexedDocument*> large;
  p.docs.each([&](const IndexedDocument& d) {
    if (d.bytes > kKeptTextMax && (!candidates || (*candidates)[d.ordinal] != 0)) large.push_back(&d);
  });
  std::vector<const IndexedDocument*> kept;
  Status kept_status, lowered_status;
  {
    std::unique_ptr<TextCache::Lowering> lowering = p.large_texts.start(large, read);
    kept_status = p.texts.holding(p.db, p.docs, lowered, candidates, common, kept);
    lowered_status = p.large_texts.finish(std::move(lowering));
  }
  HALVEX_TRY_VOID(kept_status);
  HALVEX_TRY_VOID(lowered_status);
  for (const IndexedDocument* d : large) {
    HALVEX_TRY(const bool holds, p.large_texts.holds(*d, lowered, read));
    if (holds) out.push_back(d);
  }
  out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

}  // namespace halvex::lexical_store
