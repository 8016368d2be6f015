#include "runtime/runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>

#include "base/parallel.h"
#include "base/text.h"
#include "ingest/relations.h"
#include "ingest/resource.h"
#include "runtime/capability_report.h"
#include "runtime/record_files.h"
#include "search/retrieval.h"

namespace halvex {

namespace {

// How long after a resource's recovery failed again for the server's sake
// the next is tried: a second, doubled after each that fails again, since
// each walks its folder again; at most 8 seconds, so that a resource is
// finished within seconds of its disk working again.
constexpr uint64_t kRecoveryPauseMs = 1000;
constexpr uint64_t kRecoveryPauseMaxMs = 8000;
// Logged at a start whose lexical index is unavailable, before the count of
// the resource syncs it leaves pending.
constexpr std::string_view kRecoveryPostponed =
    "[halvex] lexical index unavailable at start; resource syncs left pending: ";

// An operation refused for its lexical index (in doubt, or not rebuilt):
// the next operation rebuilds it, or tries again. A disk that refused to
// read the index's file is the server's failure, which the same request
// meets again while it lasts.
RuntimeError index_unavailable(const Store& store, std::string message, const std::string& request_id) {
  if (store.lexical().unreadable()) return RuntimeError::internal(std::move(message), request_id);
  return {contract::ErrorCode::Unavailable, std::move(message), true, std::nullopt, request_id};
}

}  // namespace

RuntimeError RuntimeError::invalid(std::string message, std::string request_id) {
  return {contract::ErrorCode::InvalidArgument, std::move(message), false, std::nullopt, std::move(request_id)};
}

RuntimeError RuntimeError::internal(std::string message, std::string request_id) {
  return {contract::ErrorCode::Internal, std::move(message), false, std::nullopt, std::move(request_id)};
}

RuntimeError RuntimeError::domain(base::Failure failure, std::optional<std::string> request_id) {
  using base::FailureKind;
  using contract::ErrorCode;
  ErrorCode code = ErrorCode::InvalidArgument;
  switch (failure.kind) {
    case FailureKind::Missing:
      code = ErrorCode::NotFound;
      break;
    case FailureKind::Conflict:
      code = ErrorCode::Conflict;
      break;
    case FailureKind::PartitionLocked:
      code = ErrorCode::PartitionLocked;
      break;
    case FailureKind::StorageFault:
    case FailureKind::ProviderRefused:
      code = ErrorCode::Internal;
      break;
    case FailureKind::StorageFull:
    case FailureKind::IndexUnavailable:
    case FailureKind::ProviderUnavailable:
      code = ErrorCode::Unavailable;
      break;
    case FailureKind::Unknown:
      break;
  }
  return {code, std::move(failure.text), code == ErrorCode::Unavailable, std::nullopt, std::move(request_id)};
}

RuntimeError RuntimeError::from(const contract::ContractError& e) {
  return {e.code, e.message, e.retryable, e.details, e.request_id};
}

namespace runtime {

RuntimeResult<void> ensure_request(const Store& store, const contract::RequestMeta& meta, const base::Clock& clock) {
  if (auto v = meta.partition.validate(); !v.ok()) return Err{RuntimeError::from(v.error())};
  if (base::trim(meta.request_id).empty()) return Err{RuntimeError::invalid("request_id is required", "")};
  if (meta.deadline_unix_ms && clock.now_unix_ms() >= *meta.deadline_unix_ms) {
    return Err{RuntimeError{contract::ErrorCode::DeadlineExceeded, "request deadline has elapsed", false, std::nullopt,
                            meta.request_id}};
  }
  // A Store always carries the key it was opened for; the comparison is
  // byte-exact, workspace absence included.
  if (!(store.partition().key == meta.partition)) {
    return Err{RuntimeError{contract::ErrorCode::PermissionDenied,
                            "request partition does not match the bound runtime partition", false, std::nullopt,
                            meta.request_id}};
  }
  return {};
}

RuntimeResult<void> validate_search(const contract::SearchRequest& request) {
  if (auto v = request.meta.partition.validate(); !v.ok()) return Err{RuntimeError::from(v.error())};
  if (base::trim(request.query).empty() || request.limit < 1 || request.limit > 1000) {
    return Err{RuntimeError::invalid("query must be non-empty and limit must be between 1 and 1000",
                                     request.meta.request_id)};
  }
  return {};
}

RuntimeResult<void> validate_local_path(std::string_view field, std::string_view path, const std::string& request_id) {
  if (auto v = contract::validate_local_path(field, path); !v.ok()) {
    RuntimeError e = RuntimeError::from(v.error());
    e.request_id = request_id;
    return Err{std::move(e)};
  }
  return {};
}

RuntimeResult<void> ready_lexical_index(Store& store, OperationBoundary between, const std::string& request_id) {
  if (Status healed = store.heal_lexical(between); !healed.ok()) {
    return Err{index_unavailable(store, std::move(healed).error(), request_id)};
  }
  return {};
}

void storage_failure(RuntimeError& error, base::FailureKind met) {
  using base::FailureKind;
  using contract::ErrorCode;
  if (met != FailureKind::StorageFull && met != FailureKind::StorageFault && met != FailureKind::IndexUnavailable &&
      met != FailureKind::ProviderUnavailable && met != FailureKind::ProviderRefused) {
    return;
  }
  if (error.code != ErrorCode::InvalidArgument && error.code != ErrorCode::NotFound &&
      error.code != ErrorCode::Conflict && error.code != ErrorCode::Internal) {
    return;
  }
  const bool retryable = met != FailureKind::StorageFault && met != FailureKind::ProviderRefused;
  error.code = retryable ? ErrorCode::Unavailable : ErrorCode::Internal;
  error.retryable = retryable;
}

void storage_failure(AdditionFailure& failure, base::FailureKind met) {
  if (auto* error = std::get_if<RuntimeError>(&failure)) storage_failure(*error, met);
}

bool server_failure(const RuntimeError& error) {
  return error.code == contract::ErrorCode::Unavailable || error.code == contract::ErrorCode::Internal;
}

Result<Recovery> recover_pending(Store& store, const std::string& id) {
  Recovery recovery;
  const auto told = [&](const std::string&, const std::string& why) { recovery.why = why; };
  // One at a time, so that each resource is judged by its own failure.
  HALVEX_TRY(const std::vector<base::Failure> failures, resource::recover_resources(store, {id}, {}, told));
  for (const base::Failure& failure : failures) {
    recovery.failed = true;
    if (failure.kind == base::FailureKind::StorageFull || failure.kind == base::FailureKind::StorageFault ||
        failure.kind == base::FailureKind::IndexUnavailable) {
      recovery.again = true;
    }
  }
  return recovery;
}

RuntimeError thrown_failure(std::string_view what, std::optional<std::string> request_id) {
  return {contract::ErrorCode::Internal, std::string(kInternalErrorPrefix) + std::string(what), false, std::nullopt,
          std::move(request_id)};
}

std::string thrown_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return std::string(kUnknownException);
}

RuntimeError search_failure(const Store& store, std::string message, const std::string& request_id) {
  if (!store.lexical_in_doubt()) return RuntimeError::internal(std::move(message), request_id);
  return index_unavailable(store, std::move(message), request_id);
}

Status refresh_governance_search(Store& store, base::LastingFailure& degraded, const base::Clock& clock) {
  return retrieval::refresh_governance_search(store, stderr, &degraded, clock.now_unix_ms());
}

}  // namespace runtime

Store::Beside ContextRuntime::PendingCheck::beside() {
  return [this](const pellor::PellorFs& fs) { found = resource::pending_resources(fs); };
}

RuntimeResult<std::shared_ptr<ContextRuntime>> ContextRuntime::initialize(Store store, const base::Clock& clock,
                                                                          PendingResources pending) {
  // One resource whose pending sync fails again is marked failed and logged
  // by the registry; only a queue the system refuses to list stops the
  // start (something else in its place is named by the readiness report).
  // What the first search would otherwise make (the layout of the documents
  // and the index of the link relations) is made while the resource records
  // are read, unless the caller read them already: all three only read the
  // partition. A recovery that then writes changes the documents, and both
  // follow at their next use.
  store.fs().keep_for_server(runtime::kept_directories());
  PendingResources& due = pending;
  base::parallel_parts(due ? 2 : 3, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (i == 0) {
        (void)store.id_map_documents();
      } else if (i == 1) {
        // A set it cannot read is met again, and reported, by the search.
        (void)relations::touching(store, {});
      } else {
        due = resource::pending_resources(store.fs());
      }
    }
  });
  // Whatever the partition's storage refused (or its lexical index) since it
  // was opened, the start met: its failure is the server's.
  const auto start_failure = [&store](std::string text) {
    RuntimeError failed = RuntimeError::domain(std::move(text), std::nullopt);
    runtime::storage_failure(failed, store.storage_failures().since({}));
    return Err{std::move(failed)};
  };
  if (!due->ok()) return start_failure(due->error());
  // A recovery writes through the lexical index: while another program holds
  // its lock or it cannot be rebuilt, the pending syncs stay pending instead
  // of being marked failed, and the process finishes them once it can, as a
  // later start would; so it does with those that failed again for the
  // server's sake (a full disk), a second later at the earliest.
  std::map<std::string, SyncRecovery> again;
  const uint64_t now = clock.now_unix_ms();
  if (store.lexical_in_doubt()) {
    if (!due->value().empty()) std::fprintf(stderr, "%s%zu\n", kRecoveryPostponed.data(), due->value().size());
    for (const std::string& id : due->value()) again.try_emplace(id);
  } else {
    for (const std::string& id : due->value()) {
      auto recovered = runtime::recover_pending(store, id);
      if (!recovered.ok()) return start_failure(recovered.error());
      SyncRecovery recovery;
      recovery.tell(id, *recovered, now);
      if (!recovered->again) continue;
      recovery.failed(now);
      again.emplace(id, std::move(recovery));
    }
  }
  // A failure is logged; one of a write leaves the vector engine to be
  // reopened where the first operation begins.
  store.pace_reopens(&clock);
  (void)store.take_projection_refresh();
  std::shared_ptr<ContextRuntime> runtime(new ContextRuntime(std::move(store), clock));
  (void)runtime::refresh_governance_search(runtime->store_, runtime->projections_degraded_, clock);
  runtime->recovering_ = std::move(again);
  return runtime;
}

void ContextRuntime::SyncRecovery::failed(uint64_t now) {
  pause_ms = failed_at ? std::min(pause_ms * 2, kRecoveryPauseMaxMs) : kRecoveryPauseMs;
  failed_at = now;
}

bool ContextRuntime::SyncRecovery::waits(uint64_t now) const {
  return failed_at && now >= *failed_at && now - *failed_at < pause_ms;
}

void ContextRuntime::SyncRecovery::tell(const std::string& id, const runtime::Recovery& recovery, uint64_t now) {
  std::string line;
  if (!recovery.failed) {
    if (const uint64_t run = told.succeeded(); run > 0) {
      line = std::string(runtime::kRecoveredLog) + id + " after " + std::to_string(run) + " failed";
    }
  } else if (!recovery.again) {
    // Left failed until the user syncs it: told, whatever came before.
    (void)told.succeeded();
    line = std::string(resource::kRecoveryFailedLog) + id + ": " + recovery.why;
  } else if (const base::LastingFailure::Tell said = told.failed(now);
             said.kind == base::LastingFailure::Tell::Kind::Begins) {
    line = std::string(resource::kRecoveryFailedLog) + id + ": " + recovery.why;
  } else if (said.kind == base::LastingFailure::Tell::Kind::Lasts) {
    line = std::string(runtime::kRecoveryStillFailingLog) + id + " after " + std::to_string(said.failures) +
           " more failed: " + recovery.why;
  }
  if (line.empty()) return;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Status ContextRuntime::begin_operation() {
  lexical_at_start_ = store_.heal_lexical(OperationBoundary{});
  // A reopen that fails is answered by the writes that need the engine, and
  // told by a dense search; the next operation tries again.
  (void)store_.heal_vectors();
  // A document stored by a write whose later steps were refused: rolled
  // forward before anything reads the indexes; what still fails waits for
  // the next. The index's doubt looks at its file: asked only when one waits.
  if (!store_.behind().empty() && lexical_at_start_.ok() && !store_.lexical_in_doubt()) {
    (void)store_.roll_forward();
  }
  if (store_.take_projection_refresh()) {
    (void)runtime::refresh_governance_search(store_, projections_degraded_, *clock_);
  }
  if (recovering_.empty()) return {};
  return recover_syncs();
}

void ContextRuntime::note_failure(const RuntimeError& error, const std::string* resource) {
  if (!runtime::server_failure(error)) return;
  // One already waiting keeps its pause.
  if (resource != nullptr && !resource->empty()) recovering_.try_emplace(*resource);
}

void ContextRuntime::note_failure(const runtime::AdditionFailure& failure, const std::string* resource) {
  if (const auto* error = std::get_if<RuntimeError>(&failure)) note_failure(*error, resource);
}

void ContextRuntime::note_thrown(const std::string* resource) {
  note_failure(runtime::thrown_failure({}, std::nullopt), resource);
}

Status ContextRuntime::recover_syncs() {
  // A recovery writes through both indexes: while either cannot be written
  // it would only fail again.
  if (!lexical_at_start_.ok() || store_.lexical_in_doubt() || !store_.vectors_down().empty()) return {};
  const uint64_t now = clock_->now_unix_ms();
  for (auto it = recovering_.begin(); it != recovering_.end();) {
    if (it->second.waits(now)) {
      ++it;
      continue;
    }
    std::exception_ptr thrown;
    bool again = true;
    try {
      if (auto recovered = runtime::recover_pending(store_, it->first); recovered.ok()) {
        it->second.tell(it->first, *recovered, now);
        again = recovered->again;
      }
    } catch (...) {
      thrown = std::current_exception();
    }
    if (!again) {
      it = recovering_.erase(it);
      continue;
    }
    it->second.failed(now);
    if (thrown) {
      // Paced as a failure, and told once: the operation that ran it
      // answers it, and the other resources wait for the next operation.
      const std::string message =
          std::string(runtime::kRecoveryThrew) + it->first + ": " + runtime::thrown_text(thrown);
      const std::string line = "[halvex] " + message + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return err(message);
    }
    ++it;
  }
  return {};
}

RuntimeResult<void> ContextRuntime::lexical_ready(const std::string& request_id) {
  if (!lexical_at_start_.ok()) return Err{index_unavailable(store_, lexical_at_start_.error(), request_id)};
  return runtime::ready_lexical_index(store_, OperationBoundary{}, request_id);
}

contract::Capabilities ContextRuntime::capabilities() {
  return with_store([this](const Store& store) {
    if (!record_scans_) record_scans_ = std::make_shared<runtime::RecordScans>();
    return capability_report::report(store, lexical_at_start_, record_scans_.get());
  });
}

}  // namespace halvex
