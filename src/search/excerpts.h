// The excerpts of an assembly: each scored hit's text cut to at most
// kExcerptTokenLimit tokens around what the query asks, and counted. Every
// document the request may see is excerpted on the pool's workers while the
// request thread searches; each excerpt is worked out once, by whichever
// thread takes it first, and the ranked hits' come first.
//
// Runs under the partition's Store lock, held by the caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "contract/context.h"
#include "contract/search.h"
#include "search/retrieval.h"
#include "search/scoring.h"
#include "storage/store.h"

namespace halvex::context_assembly {

// An excerpt of this many tokens stays whole; a longer one is truncated.
inline constexpr uint32_t kExcerptTokenLimit = 384;

// The excerpt of a hit's content and its token count, cut to at most
// kExcerptTokenLimit tokens.
struct Excerpt {
  std::string text;
  uint32_t tokens = 0;
};
Result<Excerpt> excerpt(std::string_view tokenizer, std::string_view content, const scoring::QueryAnalysis& analysis);

// What excerpting one scored hit's text came to: a failure to read it, or
// the excerpt (or the failure to count it), with what the search asks of an
// answered document.
struct Excerpted {
  std::optional<std::string> read_failure;
  std::optional<Result<Excerpt>> excerpt;
  bool missing = false;  // the file is gone
  bool is_uri = false;   // the text is the document's URI
};

// Reads `doc`'s text, each thread into one buffer kept from one text to the
// next (unless a very large file grew it), and excerpts it.
Excerpted excerpt_document(const Store& store, const IndexedDocument& doc, std::string_view tokenizer,
                           const scoring::QueryAnalysis& analysis);

// Excerpts each worked out once, by whichever thread takes its slot first:
// the request thread waits for a slot another thread holds only when it
// needs that excerpt before the others.
class ExcerptSlots {
 public:
  explicit ExcerptSlots(size_t n) : state_(n), done_(n) {
    for (auto& s : state_) s.store(kFree, std::memory_order_relaxed);
  }
  // Works out slot `s` with `make` unless another thread took it.
  template <class Make>
  void take(size_t s, Make&& make) {
    uint32_t free = kFree;
    if (!state_[s].compare_exchange_strong(free, kTaken, std::memory_order_acq_rel)) return;
    try {
      done_[s] = make();
    } catch (...) {
      // (A bad_alloc.) A thread waiting for the slot goes on as after a
      // failure to read; the loop answers the exception.
      done_[s].read_failure.emplace("interrupted");
      finish(s);
      throw;
    }
    finish(s);
  }
  // Slot `s` once worked out, here when nobody had taken it.
  template <class Make>
  const Excerpted& get(size_t s, Make&& make) {
    take(s, make);
    for (uint32_t v = state_[s].load(std::memory_order_acquire); v != kDone;
         v = state_[s].load(std::memory_order_acquire)) {
      if (v == kTaken && !state_[s].compare_exchange_strong(v, kAwaited, std::memory_order_acq_rel)) continue;
      state_[s].wait(kAwaited, std::memory_order_acquire);
    }
    return done_[s];
  }
  // Once every thread that took a slot has ended.
  Excerpted& at(size_t s) { return done_[s]; }

 private:
  void finish(size_t s) {
    if (state_[s].exchange(kDone, std::memory_order_acq_rel) == kAwaited) state_[s].notify_all();
  }

  static constexpr uint32_t kFree = 0, kTaken = 1, kAwaited = 2, kDone = 3;
  std::vector<std::atomic<uint32_t>> state_;
  std::vector<Excerpted> done_;
};

// Every indexed document the request may see is a scored hit, whatever its
// score, so their excerpts need no search: they are worked out on the
// pool's workers while the search runs on the request thread.
class DocumentExcerpts {
 public:
  DocumentExcerpts(const Store& store, const contract::ContextRequest& request);
  size_t size() const { return docs_.size(); }
  const IndexedDocument& doc(size_t s) const { return *docs_[s]; }
  // The slot of `doc`, if it has one.
  std::optional<size_t> slot_of(const IndexedDocument* doc) const {
    if (doc == nullptr || doc->ordinal >= slot_of_.size()) return std::nullopt;
    const uint32_t s = slot_of_[doc->ordinal];
    if (s == kNone || docs_[s] != doc) return std::nullopt;
    return s;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // The documents stay while the assembly reads them.
  const LexicalIndex::ReadView view_;
  std::vector<const IndexedDocument*> docs_;
  std::vector<uint32_t> slot_of_;  // by ordinal
};

// The documents' excerpts worked out beside the search, on every thread: the
// ranked hits' documents first once the search has named them, after which
// only a ranked hit's text is kept (the others keep their count).
class ExcerptsBesideSearch {
 public:
  // `documents` may be null: nothing is then worked out beside the search.
  ExcerptsBesideSearch(const Store& store, std::string_view tokenizer, const scoring::QueryAnalysis& analysis,
                       DocumentExcerpts* documents);
  DocumentExcerpts* documents() const { return documents_; }
  size_t size() const { return documents_ == nullptr ? 0 : documents_->size(); }
  ExcerptSlots& slots() { return slots_; }

  // A worker's part of the loop beside the search: the ranked hits'
  // documents not yet taken, then slots [begin, end) until stop().
  void take_part(size_t begin, size_t end);
  // The ranked hits' documents not yet taken, once the search named them.
  void take_ranked();
  // The search failed: nothing read from now on would be used.
  void stop() { stopped_ = true; }
  // The search learns from their slots whether the answered documents are
  // there, each text read once; they are the ranked hits' documents (those
  // there), which the pick waits for: every thread takes them first.
  std::vector<std::optional<Result<retrieval::DocumentProbe>>> read_answered(
      const std::vector<const IndexedDocument*>& answered);

 private:
  Excerpted make(size_t s) const;
  void take(size_t s);

  const Store& store_;
  std::string_view tokenizer_;
  const scoring::QueryAnalysis& analysis_;
  DocumentExcerpts* documents_;
  ExcerptSlots slots_;
  std::atomic<bool> stopped_{false};
  std::vector<size_t> ranked_slots_;
  std::vector<uint8_t> is_ranked_;  // by slot
  std::atomic<bool> ranked_known_{false};
  std::atomic<size_t> next_ranked_{0};
};

// Where each scored hit's excerpt is worked out: in a document's slot, or in
// a slot of its own (a text the search kept, a document without a slot).
class ScoredExcerpts {
 public:
  ScoredExcerpts(const Store& store, std::string_view tokenizer, const scoring::QueryAnalysis& analysis,
                 DocumentExcerpts* documents, ExcerptSlots* document_slots, const retrieval::SearchOutcome& outcome);

  // The scored hits excerpted in slots of their own.
  size_t own() const { return own_.size(); }
  void take_own(size_t k) {
    own_slots_->take(k, [&] { return excerpt_own(own_[k]); });
  }

  // The excerpt for ranked hit `j`: its document's text when the search did
  // not keep it, else its content's. Null when that is a scored hit's text
  // that could not be read or counted: the failure is answered in hit order.
  std::optional<Result<Excerpt>> ranked(size_t j);

  // Once every slot is worked out: the first failure to read, in hit order,
  // then the first failure to count, as in one loop after a search that read
  // every text.
  Status failure();
  // The tokens recorded for scored hit `i`: its id's last scored hit's.
  uint32_t recorded_tokens(size_t i) { return at(last_with_id_[i]).excerpt->value().tokens; }

 private:
  struct Place {
    bool document;  // a slot of documents_, else of own_slots_
    size_t slot;
  };

  const IndexedDocument* unread_ranked(size_t j) const {
    return j < outcome_.unread_hits.size() ? outcome_.unread_hits[j] : nullptr;
  }
  Excerpted read_document(size_t slot) const {
    return excerpt_document(store_, documents_->doc(slot), tokenizer_, analysis_);
  }
  // The scored hit that lacks the same document's text as ranked hit `j`.
  std::optional<size_t> scored_of_ranked(size_t j) const;
  const IndexedDocument* unread(size_t i) const {
    return i < outcome_.unread.size() ? outcome_.unread[i] : nullptr;
  }
  Excerpted excerpt_own(size_t i) const;
  const Excerpted& get(size_t i);
  Excerpted& at(size_t i) {
    const Place p = place_[i];
    return p.document ? document_slots_->at(p.slot) : own_slots_->at(p.slot);
  }
  std::optional<size_t> scored_with_id(std::string_view id) const;

  const Store& store_;
  std::string_view tokenizer_;
  const scoring::QueryAnalysis& analysis_;
  const retrieval::SearchOutcome& outcome_;
  DocumentExcerpts* documents_;
  ExcerptSlots* document_slots_;
  std::vector<Place> place_;           // by scored hit
  std::vector<size_t> own_;            // the scored hits with slots of their own
  std::optional<ExcerptSlots> own_slots_;
  bool ordered_ = true;
  std::unordered_map<std::string_view, size_t> last_;
  std::vector<size_t> last_with_id_;  // by scored hit: the last scored hit of its id
};

}  // namespace halvex::context_assembly
