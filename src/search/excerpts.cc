/*
 * Reads each document a request may see, cuts its text to a query-centred excerpt of at most
 * kExcerptTokenLimit tokens, and shares the results among threads through ExcerptSlots.
 * DocumentExcerpts numbers the visible documents into slots by ordinal. ExcerptsBesideSearch fills
 * those slots on pool workers while the search runs, and read_answered names the ranked hits'
 * slots so they are taken first. ScoredExcerpts maps each scored hit to a document slot or to a
 * slot of its own, answers ranked hits' excerpts, and reports the first failure in hit order once
 * every slot is worked out.
 */
#include "search/excerpts.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "storage/pellor_fs.h"
#include "tokens/token_budget.h"

namespace halvex::context_assembly {
namespace {

// A thread's read buffer is kept up to this size.
constexpr size_t kKeptBufferBytes = size_t{4} << 20;

}  // namespace

Result<Excerpt> excerpt(std::string_view tokenizer, std::string_view content, const scoring::QueryAnalysis& analysis) {
  Excerpt out;
  out.text = scoring::matching_excerpt(content, analysis);
  // count_within gives how many bytes fit in the limit and their token count, so resizing to
  // cut.bytes truncates the text there and leaves a shorter excerpt whole.
  HALVEX_TRY(const token_budget::Cut cut, token_budget::count_within(tokenizer, out.text, kExcerptTokenLimit));
  out.text.resize(cut.bytes);
  out.tokens = cut.tokens;
  return out;
}

Excerpted excerpt_document(const Store& store, const IndexedDocument& doc, std::string_view tokenizer,
                           const scoring::QueryAnalysis& analysis) {
  thread_local std::string buffer;
  // Runs on every exit, after the return value is built: a buffer that a large file grew past
  // kKeptBufferBytes is freed rather than kept for this thread's next read.
  const struct Trim {
    ~Trim() {
      if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
    }
  } trim;
  Excerpted out;
  std::string_view text;
  std::string lossy;
  // On success `bytes` views the thread-local buffer, so `text` may point into it only until this
  // function returns.
  auto bytes = store.fs().read_document_into(doc.uri, buffer);
  if (!bytes.ok()) {
    // A file gone since it was indexed has no text, nor has a path that
    // holds no regular file any more: read again as the Store reads a
    // document, which tells those from a failure.
    auto again = store.answer_reader()(doc.uri);
    if (!again.ok()) {
      out.read_failure = std::move(again).error();
      return out;
    }
    // An empty answer means the path no longer holds the document: the excerpt is then made of
    // empty text and marked missing.
    if (*again) {
      lossy = std::move(**again);
      text = lossy;
    } else {
      out.missing = true;
    }
  } else if (base::is_valid_utf8(*bytes)) {
    text = *bytes;
  } else {
    lossy = base::from_utf8_lossy(*bytes);
    text = lossy;
  }
  // A missing document's empty text must not count as equal to its URI.
  out.is_uri = !out.missing && text == doc.uri;
  // Every outcome but a read failure gets an excerpt result, which failure() relies on when it
  // dereferences excerpt.
  out.excerpt.emplace(excerpt(tokenizer, text, analysis));
  return out;
}

DocumentExcerpts::DocumentExcerpts(const Store& store, const contract::ContextRequest& request)
    : view_(store.lexical()) {
  // A scope the partition does not pass leaves no slots, so slot_of never answers a slot.
  if (!retrieval::partition_scope_allowed(store, request.scopes)) return;
  const IdMapDocuments& documents = store.id_map_documents();
  docs_.reserve(documents.docs.size());
  for (size_t i = 0; i < documents.docs.size(); ++i) {
    if (!retrieval::domain_allowed(documents.briefs[i].domain, request.domains)) continue;
    const IndexedDocument* doc = documents.docs[i];
    // Grows on demand with holes of kNone: ordinals 7 then 2 give size 8, with slot_of_[7] = 0 and
    // slot_of_[2] = 1.
    if (doc->ordinal >= slot_of_.size()) slot_of_.resize(size_t{doc->ordinal} + 1, kNone);
    slot_of_[doc->ordinal] = static_cast<uint32_t>(docs_.size());
    docs_.push_back(doc);
  }
}

// slots_ and is_ranked_ are sized through size(), which reads documents_; this works only because
// documents_ is declared before them.
ExcerptsBesideSearch::ExcerptsBesideSearch(const Store& store, std::string_view tokenizer,
                                           const scoring::QueryAnalysis& analysis, DocumentExcerpts* documents)
    : store_(store),
      tokenizer_(tokenizer),
      analysis_(analysis),
      documents_(documents),
      slots_(size()),
      is_ranked_(size(), 0) {}

void ExcerptsBesideSearch::take_part(size_t begin, size_t end) {
  take_ranked();
  // take_ranked runs only at the start, so ranked slots named later are left to read_answered;
  // stop() is checked between slots, not within one.
  for (size_t s = begin; s < end && !stopped_.load(std::memory_order_relaxed); ++s) take(s);
}

void ExcerptsBesideSearch::take_ranked() {
  if (!ranked_known_.load(std::memory_order_acquire)) return;
  // fetch_add hands each index of ranked_slots_ to one thread; take still skips a slot that
  // another path already holds.
  for (size_t k; (k = next_ranked_.fetch_add(1, std::memory_order_relaxed)) < ranked_slots_.size();) {
    take(ranked_slots_[k]);
  }
}

std::vector<std::optional<Result<retrieval::DocumentProbe>>> ExcerptsBesideSearch::read_answered(
    const std::vector<const IndexedDocument*>& answered) {
  // An answered document without a slot (null, or outside the request's domains) keeps an empty
  // entry in the answer.
  std::vector<std::optional<size_t>> slots(answered.size());
  for (size_t i = 0; i < answered.size(); ++i) {
    slots[i] = documents_->slot_of(answered[i]);
    if (slots[i]) {
      ranked_slots_.push_back(*slots[i]);
      is_ranked_[*slots[i]] = 1;
    }
  }
  // The release store publishes ranked_slots_ and is_ranked_ to any worker whose acquire load sees
  // it; neither changes afterwards.
  ranked_known_.store(true, std::memory_order_release);
  take_ranked();
  std::vector<std::optional<Result<retrieval::DocumentProbe>>> out(answered.size());
  for (size_t i = 0; i < answered.size(); ++i) {
    if (!slots[i]) continue;
    // get works the slot out on this thread when nobody took it, and otherwise waits for the
    // worker holding it.
    const Excerpted& x = slots_.get(*slots[i], [&] { return make(*slots[i]); });
    if (x.read_failure) {
      out[i].emplace(err(*x.read_failure));
    } else {
      out[i].emplace(retrieval::DocumentProbe{!x.missing, x.is_uri});
    }
  }
  return out;
}

// An excerpt made before read_answered keeps its text, since which slots are ranked is not yet
// known.
Excerpted ExcerptsBesideSearch::make(size_t s) const {
  Excerpted x = excerpt_document(store_, documents_->doc(s), tokenizer_, analysis_);
  // Only a ranked hit's text is read again: the others keep their count.
  if (ranked_known_.load(std::memory_order_acquire) && !is_ranked_[s] && x.excerpt && x.excerpt->ok()) {
    std::string().swap(x.excerpt->value().text);
  }
  return x;
}

void ExcerptsBesideSearch::take(size_t s) {
  slots_.take(s, [&] { return make(s); });
}

ScoredExcerpts::ScoredExcerpts(const Store& store, std::string_view tokenizer, const scoring::QueryAnalysis& analysis,
                               DocumentExcerpts* documents, ExcerptSlots* document_slots,
                               const retrieval::SearchOutcome& outcome)
    : store_(store),
      tokenizer_(tokenizer),
      analysis_(analysis),
      outcome_(outcome),
      documents_(documents),
      document_slots_(document_slots) {
  const std::vector<contract::SearchHit>& scored = outcome.scored_hits;
  const size_t n = scored.size();
  place_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const std::optional<size_t> s = documents == nullptr ? std::nullopt : documents->slot_of(unread(i));
    // Own slots are numbered in scored-hit order: if only hits 1 and 3 lack a document slot, own_
    // is [1, 3] and they take own slots 0 and 1.
    place_[i] = s ? Place{true, *s} : Place{false, own_.size()};
    if (!s) own_.push_back(i);
  }
  own_slots_.emplace(own_.size());
  // A search answers its scored hits in id order, each id once; another
  // pipeline may not.
  ordered_ = std::adjacent_find(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
               return !(a.id < b.id);
             }) == scored.end();
  last_with_id_.resize(n);
  if (ordered_) {
    for (size_t i = 0; i < n; ++i) last_with_id_[i] = i;
  } else {
    // Later hits overwrite earlier ones: ids [b, a, b] give last_ {b: 2, a: 1} and last_with_id_
    // [2, 1, 2].
    for (size_t i = 0; i < n; ++i) last_[scored[i].id] = i;
    for (size_t i = 0; i < n; ++i) last_with_id_[i] = last_[scored[i].id];
  }
}

std::optional<Result<Excerpt>> ScoredExcerpts::ranked(size_t j) {
  const IndexedDocument* document = unread_ranked(j);
  // A null unread document means the search kept this hit's content, which is excerpted here and
  // shared with no slot.
  if (document == nullptr) return excerpt(tokenizer_, outcome_.response.hits[j].content, analysis_);
  const std::optional<size_t> i = scored_of_ranked(j);
  const std::optional<size_t> slot = documents_ == nullptr ? std::nullopt : documents_->slot_of(document);
  // Another candidate of its id may be the scored hit: its text is then
  // read for it alone.
  std::optional<Excerpted> alone;
  // Prefers the document's shared slot, then the scored hit's own slot, then a read of its own
  // held in `alone`, which outlives the reference.
  const Excerpted& x = slot ? document_slots_->get(*slot, [&] { return read_document(*slot); })
                       : i  ? get(*i)
                            : alone.emplace(excerpt_document(store_, *document, tokenizer_, analysis_));
  if (x.read_failure) {
    // When a scored hit shares this text, failure() answers its error in hit order, so it is not
    // reported here as well.
    if (i) return std::nullopt;
    return Result<Excerpt>(err(*x.read_failure));
  }
  if (!x.excerpt->ok() && i) return std::nullopt;
  return *x.excerpt;
}

Status ScoredExcerpts::failure() {
  // A read failure leaves excerpt empty; the count loop below runs only when no slot failed to
  // read.
  for (size_t i = 0; i < place_.size(); ++i) {
    if (const auto& f = at(i).read_failure) return err(*f);
  }
  for (size_t i = 0; i < place_.size(); ++i) {
    if (!at(i).excerpt->ok()) return err(at(i).excerpt->error());
  }
  return {};
}

std::optional<size_t> ScoredExcerpts::scored_of_ranked(size_t j) const {
  const IndexedDocument* document = unread_ranked(j);
  if (document == nullptr) return std::nullopt;
  const std::optional<size_t> i = scored_with_id(outcome_.response.hits[j].id);
  // The same id may name another document; only a scored hit with this very document shares its
  // text.
  if (!i || unread(*i) != document) return std::nullopt;
  return i;
}

Excerpted ScoredExcerpts::excerpt_own(size_t i) const {
  if (const IndexedDocument* doc = unread(i)) return excerpt_document(store_, *doc, tokenizer_, analysis_);
  Excerpted out;
  out.excerpt.emplace(excerpt(tokenizer_, outcome_.scored_hits[i].content, analysis_));
  return out;
}

const Excerpted& ScoredExcerpts::get(size_t i) {
  const Place p = place_[i];
  if (p.document) {
    return document_slots_->get(p.slot, [&] { return read_document(p.slot); });
  }
  return own_slots_->get(p.slot, [&] { return excerpt_own(i); });
}

std::optional<size_t> ScoredExcerpts::scored_with_id(std::string_view id) const {
  const std::vector<contract::SearchHit>& scored = outcome_.scored_hits;
  if (!ordered_) {
    const auto found = last_.find(id);
    return found == last_.end() ? std::nullopt : std::optional<size_t>(found->second);
  }
  // With strictly increasing ids a binary search finds the single match; otherwise the map of last
  // positions answers.
  const auto at = std::lower_bound(scored.begin(), scored.end(), id,
                                   [](const contract::SearchHit& h, std::string_view v) { return h.id < v; });
  if (at == scored.end() || at->id != id) return std::nullopt;
  return static_cast<size_t>(at - scored.begin());
}

}  // namespace halvex::context_assembly
