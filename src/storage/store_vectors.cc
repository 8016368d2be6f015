// The Store's vector engine: its writes, its heal after a failed write (a
// reopen, then the reconcile with the id map) and the restore of missing
// vectors. Every member here REQUIRES the partition's lock (see store.h).
#include "storage/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "storage/ids.h"

namespace halvex {

namespace {

// After the path of the vector index's folder, where it leads elsewhere
// than the folder below the partition the writer lock holds.
constexpr std::string_view kVectorsElsewhere =
    " does not lead to the vector index's folder of this partition; not opened";

using contract::Value;

// Logged, with what changed, when the vector index and the id map disagreed.
constexpr std::string_view kReconciledPrefix = "[halvex] vector index reconciled: ";
// Vectors restored by one write of the engine.
constexpr size_t kRestoredPerCall = 256;
// Logged when a reopen fails after the engine worked, then at most once a
// minute while reopens keep failing, and once when the engine reopens.
constexpr std::string_view kReopenFailedPrefix = "[halvex] vector index reopen failed: ";
constexpr std::string_view kStillClosedPrefix = "[halvex] vector index still closed: ";
constexpr std::string_view kReopenedPrefix = "[halvex] vector index reopened: ";
// How long a failed reopen is answered before the next is tried.
constexpr uint64_t kReopenPauseMs = 1000;

// The engine's record of a vector.
Value index_record(const std::string& id, const std::vector<float>& vector, const Value& fields) {
  Value::Array components;
  components.reserve(vector.size());
  for (float f : vector) components.emplace_back(static_cast<double>(f));
  return Value::object({{"fields", fields}, {"id", id}, {"vector", Value(std::move(components))}});
}

}  // namespace

engine_shim::Engine::IdDigest Store::id_digest_of(const std::map<std::string, std::string>& id_map) {
  engine_shim::Engine::IdDigest digest;
  for (const auto& [id, uri] : id_map) digest.add(id);
  return digest;
}

Status Store::upsert_record(const std::string& id, const std::string& text, const Value& fields,
                            const char* upsert_prefix) {
  auto vector = embed(text);
  if (!vector.ok()) return err("embed: " + std::move(vector).error().text);
  Value::Array records;
  records.push_back(index_record(id, *vector, fields));
  return upsert_vectors(std::move(records), upsert_prefix);
}

Status Store::upsert_vectors(Value::Array records, const char* upsert_prefix) {
  auto answer = engine_.upsert(Value(std::move(records)));
  if (answer.ok()) return {};
  engine_stale_ = true;
  stale_write_ = answer.error().text;
  note_failed_write(answer.error().kind);
  return err(upsert_prefix + answer.error().text);
}

Status Store::remove_vectors(const std::vector<std::string>& ids, const char* prefix) {
  auto removed = engine_.remove(ids);
  if (removed.ok()) return {};
  engine_stale_ = true;
  stale_write_ = removed.error().text;
  note_failed_write(removed.error().kind);
  return err(prefix + removed.error().text);
}

Status Store::heal_vectors() {
  if (!engine_stale_) return {};
  if (reopen_clock_ != nullptr && !reopen_failure_.empty()) {
    // A disk that stays full fails every reopen: one is tried a second at
    // most, and the calls between answer the last one's failure.
    const uint64_t now = reopen_clock_->now_unix_ms();
    if (now >= reopen_tried_at_ && now - reopen_tried_at_ < kReopenPauseMs) {
      note_failed_write(reopen_kind_);
      return err(reopen_failure_);
    }
  }
  auto failed = [&](base::Failure failure) -> Status {
    std::string& error = failure.text;
    note_failed_write(failure.kind);
    reopen_tried_at_ = reopen_clock_ != nullptr ? reopen_clock_->now_unix_ms() : 0;
    const base::LastingFailure::Tell tell = failed_reopens_.failed(reopen_tried_at_);
    std::string line;
    if (tell.kind == base::LastingFailure::Tell::Kind::Begins) {
      line = std::string(kReopenFailedPrefix) + "partition=" + digest_ + ": " + error + "\n";
    } else if (tell.kind == base::LastingFailure::Tell::Kind::Lasts) {
      line = std::string(kStillClosedPrefix) + "partition=" + digest_ + " after " + std::to_string(tell.failures) +
             " more failed: " + error + "\n";
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    reopen_failure_ = error;
    reopen_kind_ = failure.kind;
    return err(std::move(error));
  };
  // A link put at one of the partition's directories since it was opened
  // would take the reopen into whatever it leads to.
  if (Status dirs = partition::check_partition_dirs(folder_.get(), root_); !dirs.ok()) {
    return failed({base::FailureKind::StorageFault, std::move(dirs).error()});
  }
  // The engine opens its folder by path: the one the held folder's has now.
  auto vectors = vectors_now();
  if (!vectors.ok()) return failed({base::FailureKind::StorageFault, std::move(vectors).error()});
  if (auto reopened = engine_.reopen(*vectors); !reopened.ok()) return failed(std::move(reopened).error());
  if (const uint64_t run = failed_reopens_.succeeded(); run > 0) {
    const std::string line =
        std::string(kReopenedPrefix) + "partition=" + digest_ + " after " + std::to_string(run) + " failed\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  reopen_failure_.clear();
  engine_stale_ = false;
  stale_write_.clear();
  projections_due_ = true;
  return reconcile_vectors();
}

Result<std::string> Store::vectors_now() const {
  // The real path the held folder has now: a data directory moved with or
  // without a link left behind, or a link put in place of the folder,
  // changes it.
  std::string folder = root_;
  char real[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(folder_.get())).c_str(), real, sizeof real);
  if (n > 0 && static_cast<size_t>(n) < sizeof real && real[0] == '/') folder.assign(real, static_cast<size_t>(n));
  const std::string path = folder + "/indexes/vector";
  // Checked to lead to the folder below the held one, as nothing else may
  // be opened for it.
  const base::UniqueFd held(base::open_below(folder_.get(), "indexes/vector", O_PATH | O_DIRECTORY));
  struct ::stat in_folder {}, at_path {};
  if (held.get() < 0 || ::fstat(held.get(), &in_folder) != 0) {
    return err(path + ": " + base::os_error_text(errno));
  }
  if (::stat(path.c_str(), &at_path) != 0 || at_path.st_dev != in_folder.st_dev || at_path.st_ino != in_folder.st_ino) {
    return err(path + std::string(kVectorsElsewhere));
  }
  return path;
}

const std::string& Store::vectors_down() const {
  static const std::string none;
  if (!engine_stale_) return none;
  return reopen_failure_.empty() ? stale_write_ : reopen_failure_;
}

bool Store::take_projection_refresh() { return std::exchange(projections_due_, false); }

Status Store::reconcile_vectors(std::optional<engine_shim::Engine::IdDigest> known) {
  if (!providers_) return {};
  if (!known) known = id_digest_of(id_map_.entries());
  // Agreeing ids (as at nearly every open) are seen without listing them.
  if (auto told = engine_.id_digest(); told.ok() && *told == *known) return {};
  const std::string prefix = std::string(kReconciledPrefix) + "partition=" + digest_;
  auto held = engine_.ids();
  if (!held.ok()) {
    const std::string line = prefix + " unfinished: " + held.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return err(std::move(held).error());
  }
  const std::unordered_set<std::string_view> in_engine(held->begin(), held->end());
  std::vector<std::string> unknown;
  for (const auto& id : *held) {
    if (!id_map_.entries().contains(id)) unknown.push_back(id);
  }
  std::vector<std::pair<std::string, std::string>> documents;
  size_t projections = 0;
  for (const auto& [id, uri] : id_map_.entries()) {
    if (in_engine.contains(id)) continue;
    if (uri.starts_with(ids::kProjectionPrefix)) {
      // Unknown to the content-hash map, it is embedded again by the next
      // refresh of the projections.
      content_hashes_.erase(uri);
      projections_due_ = true;
      ++projections;
    } else {
      documents.emplace_back(id, uri);
    }
  }
  if (unknown.empty() && documents.empty() && projections == 0) return {};
  size_t restored = 0;
  std::string stopped;
  Status written = unknown.empty() ? Status{} : remove_vectors(unknown, "delete unknown records: ");
  if (!written.ok()) {
    stopped = written.error();
  } else {
    written = restore_vectors(documents, restored, stopped);
  }
  std::string line = prefix + " deleted=" + std::to_string(written.ok() ? unknown.size() : 0) +
                     " restored=" + std::to_string(restored) + " projections=" + std::to_string(projections);
  if (!stopped.empty()) line += " unfinished: " + stopped;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  return written;
}

Status Store::restore_vectors(const std::vector<std::pair<std::string, std::string>>& documents, size_t& restored,
                              std::string& stopped) {
  const LexicalIndex::Reader read = answer_reader();
  Value::Array group;
  auto store_group = [&]() -> Status {
    const size_t n = group.size();
    HALVEX_TRY_VOID(upsert_vectors(std::exchange(group, {}), "restore vectors: "));
    restored += n;
    return {};
  };
  for (const auto& [id, uri] : documents) {
    auto text = read(uri);
    if (!text.ok()) {
      stopped = text.error();
      break;
    }
    // A document without a file is never answered: it needs no vector.
    if (!text->has_value()) continue;
    auto vector = embed(**text);
    if (!vector.ok()) {
      stopped = "embed: " + std::move(vector).error().text;
      break;
    }
    Value fields = index_fields(digest_, id, uri, **text, std::string(kDocumentContextType), ids::level_of(uri),
                                "text");
    group.push_back(index_record(id, *vector, fields));
    if (group.size() == kRestoredPerCall) {
      if (Status stored = store_group(); !stored.ok()) {
        stopped = stored.error();
        return stored;
      }
    }
  }
  if (group.empty()) return {};
  Status stored = store_group();
  if (!stored.ok()) stopped = stored.error();
  return stored;
}

void Store::keep_vectors(const std::vector<std::pair<std::string, std::string>>& documents) {
  if (documents.empty() || !providers_) return;
  size_t restored = 0;
  std::string stopped;
  if (Status stored = restore_vectors(documents, restored, stopped); !stored.ok() || !stopped.empty()) {
    engine_stale_ = true;
    if (stale_write_.empty()) stale_write_ = stopped;
  }
}

Result<std::vector<float>, base::Failure> Store::embed(const std::string& text) {
  if (!providers_) return err("embedding provider is not configured");
  auto vector = providers_->embedder->embed(text);
  // The provider's failure is the server's, whatever operation met it.
  if (!vector.ok()) provider_failures_.note(vector.error().kind);
  return vector;
}

}  // namespace halvex
