/*
 * Reads, lowercases and caches the texts of large documents by row, within a kMaxBytes budget.
 * start picks the uncached texts that fit and hands them to a Lowering, whose threads claim jobs
 * through an atomic counter. finish joins those threads on the caller's thread, turns exceptions
 * and read errors into the first error, and keeps the texts it can. holds answers from the cache,
 * or reads and keeps one text itself. forget and clear release entries and their bytes.
 */
#include "storage/lexical/text_cache.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "base/text.h"

namespace halvex::lexical_store {

namespace {

// 128 MiB cap on the total size of cached texts.
constexpr size_t kMaxBytes = size_t{128} << 20;
constexpr size_t kMaxThreads = 4;
constexpr std::string_view kNoMemory = "lexical index: out of memory reading ";
constexpr std::string_view kFailed = "lexical index: failed reading ";

}  // namespace

TextCache::Lowering::Lowering(std::vector<Job> jobs, Reader read) : jobs_(std::move(jobs)), read_(std::move(read)) {
  // One thread per job, up to four; for example, three jobs get three threads.
  const size_t threads = std::min(kMaxThreads, jobs_.size());
  threads_.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      break;  // the jobs left are done by join()
    }
  }
}

// Joining here keeps the threads from outliving jobs_ and read_, which they use.
TextCache::Lowering::~Lowering() { (void)join(); }

std::vector<TextCache::Lowering::Job>& TextCache::Lowering::join() {
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // Runs any jobs left. If no thread started, this does them all; otherwise the counter is already
  // past the end and it returns at once.
  work();
  return jobs_;
}

void TextCache::Lowering::work() {
  // fetch_add gives each index to exactly one caller of work().
  for (size_t k; (k = next_.fetch_add(1)) < jobs_.size();) {
    Job& job = jobs_[k];
    // Nothing may leave a thread: memory that runs out (or any other throw
    // of the reader) fails this job, told by finish() on the caller's thread.
    try {
      job.text = read_(job.uri);
      // A read that returns no text leaves an empty optional, which finish skips.
      if (job.text.ok() && *job.text) base::to_lowercase_in_place(**job.text);
    } catch (const std::bad_alloc&) {
      job.threw = Job::Threw::NoMemory;
    } catch (...) {
      job.threw = Job::Threw::Other;
    }
  }
}

TextCache::TextCache() = default;
TextCache::~TextCache() = default;

std::unique_ptr<TextCache::Lowering> TextCache::start(const std::vector<const IndexedDocument*>& large,
                                                      const Reader& read) const {
  std::vector<Lowering::Job> jobs;
  // The budget left, clamped at zero.
  size_t room = kMaxBytes - std::min(kMaxBytes, bytes_);
  for (const IndexedDocument* d : large) {
    // The scan stops at the first text that does not fit, even when later smaller ones would. With
    // 10 MiB of room and sizes 4, 8 and 1 MiB, only the first is queued.
    if (d->bytes > room) break;
    // Texts already cached take no room.
    if (texts_.contains(d->row)) continue;
    room -= d->bytes;
    jobs.push_back(Lowering::Job{d->row, d->uri});
  }
  // Zero or one job starts no threads; holds() reads that text itself.
  if (jobs.size() < 2) return nullptr;
  return std::make_unique<Lowering>(std::move(jobs), read);
}

Status TextCache::finish(std::unique_ptr<Lowering> lowering) const {
  if (!lowering) return {};
  Status first;
  for (Lowering::Job& job : lowering->join()) {
    if (job.threw != Lowering::Job::Threw::No) {
      // Only the first error is returned, but the remaining jobs' texts are still kept.
      if (first.ok()) first = err(std::string(job.threw == Lowering::Job::Threw::NoMemory ? kNoMemory : kFailed) + job.uri);
      continue;
    }
    if (!job.text.ok()) {
      if (first.ok()) first = Err{std::move(job.text).error()};
      continue;
    }
    // When keep declines for lack of room the text is dropped, and a later holds() reads it again.
    if (*job.text) (void)keep(job.row, std::move(**job.text));
  }
  return first;
}

bool TextCache::keep(int64_t row, std::string&& text) const {
  // A text that would exceed the budget is not kept at all.
  if (bytes_ + text.size() > kMaxBytes) return false;
  auto [at, added] = texts_.try_emplace(row);
  // An existing entry stays; the new text is discarded and bytes_ is unchanged.
  if (!added) return true;
  bytes_ += text.size();
  at->second = std::move(text);
  return true;
}

Result<bool> TextCache::holds(const IndexedDocument& d, std::string_view lowered, const Reader& read) const {
  if (auto kept = texts_.find(d.row); kept != texts_.end()) return base::contains(kept->second, lowered);
  HALVEX_TRY(std::optional<std::string> text, read(d.uri));
  // The reader found no text: the answer is false and nothing is cached.
  if (!text) return false;
  base::to_lowercase_in_place(*text);
  const bool found = base::contains(*text, lowered);
  (void)keep(d.row, std::move(*text));
  return found;
}

void TextCache::forget(int64_t row) {
  auto kept = texts_.find(row);
  if (kept == texts_.end()) return;
  bytes_ -= kept->second.size();
  texts_.erase(kept);
}

void TextCache::clear() {
  texts_.clear();
  bytes_ = 0;
}

}  // namespace halvex::lexical_store
