// Context-file operations: one Store or PellorFs call under the Store lock,
// its failure turned into a domain error by its kind.
#include "runtime/runtime.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "runtime/record_files.h"

namespace halvex {

namespace {

// Before the URI of a write at a scope's own place: the scope is the folder
// every sync and record write goes into, and a file there would wedge them.
constexpr std::string_view kScopeRootFile = "a scope's root is a folder, never a file: ";

// Before the URI of a write whose document would be larger than any is
// read back (pellor::kMaxDocumentBytes).
constexpr std::string_view kTooLargeToWrite = "document too large to write: ";

// The refusal of a write that leaves `size` bytes at `uri`, if too many.
std::optional<RuntimeError> too_large_to_write(const std::string& uri, uint64_t size,
                                               const contract::RequestMeta& meta) {
  if (size <= pellor::kMaxDocumentBytes) return std::nullopt;
  return RuntimeError::invalid(std::string(kTooLargeToWrite) + base::cut_input(uri) + ": " + std::to_string(size) +
                                   " bytes, more than " + std::to_string(pellor::kMaxDocumentBytes),
                               meta.request_id);
}

// The error of a failure by its kind.
RuntimeError failed(ghcore::Error error, const contract::RequestMeta& meta) {
  // A search program that failed for its own sake (rg that died) is the
  // server's failure, never an answer.
  if (error.kind() == ghcore::ErrorKind::Internal) return RuntimeError::internal(error.to_string(), meta.request_id);
  // grep and glob read the partition through the local file system: a
  // refusal of the system there is the server's, as PellorFs's are.
  const bool missing = error.kind() == ghcore::ErrorKind::NotFound;
  RuntimeError answer = RuntimeError::domain(
      {missing ? base::FailureKind::Missing : base::FailureKind::Unknown, error.to_string()}, meta.request_id);
  runtime::storage_failure(answer, base::storage_failure_of(error.os_error()));
  return answer;
}
RuntimeError failed(pellor::ReadFailure error, const contract::RequestMeta& meta) {
  return RuntimeError::domain(pellor::as_failure(std::move(error)), meta.request_id);
}
RuntimeError failed(std::string error, const contract::RequestMeta& meta) {
  return RuntimeError::domain(std::move(error), meta.request_id);
}

template <class T, class E>
RuntimeResult<T> domain(Result<T, E> r, const contract::RequestMeta& meta) {
  if (r.ok()) return std::move(r).value();
  return Err{failed(std::move(r).error(), meta)};
}

// What forget takes at a place: the documents the id map lists there, and
// whether the place is a folder, whose removal may stop halfway.
struct Stored {
  std::vector<std::string> documents;
  bool folder = false;
};

// The documents the id map lists at `uri` (a file there), or below it too
// when `recursive` (a folder there). None at a link or anything else, which
// goes alone, nor where nothing stands. A look that fails otherwise (a link
// swapped in on the way, a refusal of the system) is answered, before
// anything goes.
pellor::ReadResult<Stored> stored_below(const Store& store, const std::string& uri, bool recursive) {
  auto parsed = pellor::PellorUri::parse(uri);
  if (!parsed.ok()) return Stored{};
  auto kind = store.fs().entry_kind(uri);
  if (!kind.ok()) {
    if (pellor::is_not_found(kind.error())) return Stored{};
    return Err{std::move(kind).error()};
  }
  const bool folder = recursive && *kind == pellor::PellorFs::EntryKind::Directory;
  if (!folder && *kind != pellor::PellorFs::EntryKind::File) return Stored{};
  // The place as the id map names it: "." pieces left out.
  std::string place(pellor::kScheme);
  for (std::string_view name : runtime::path_names(parsed->path)) {
    if (place.size() > pellor::kScheme.size()) place += '/';
    place += name;
  }
  return Stored{store.listed_at(place, folder), folder};
}

}  // namespace

RuntimeResult<std::string> ContextRuntime::write_document(const contract::RequestMeta& meta, const std::string& uri,
                                                          const std::string& content, const std::string& context_type,
                                                          WriteMode mode) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<std::string> {
    // Refused before the Store notes anything of the write.
    auto parsed = pellor::PellorUri::parse_for_write(uri);
    if (!parsed.ok()) return Err{RuntimeError::invalid(std::move(parsed).error(), meta.request_id)};
    if (Status fits = store.fs().fits(*parsed); !fits.ok()) {
      return Err{RuntimeError::invalid(std::move(fits).error(), meta.request_id)};
    }
    if (runtime::path_names(parsed->path).size() == 1) {
      return Err{RuntimeError::invalid(std::string(kScopeRootFile) + base::cut_input(uri), meta.request_id)};
    }
    // Judged where the path leads, under the same hold of the lock as the
    // write: a link inside the partition changes nothing of the fence.
    if (auto refused = runtime::change_refusal(store.fs(), uri, meta.request_id)) return Err{std::move(*refused)};
    if (auto leads = store.fs().leads_to(uri); leads.ok() && runtime::path_names(*leads).size() == 1) {
      return Err{RuntimeError::domain(std::string(kScopeRootFile) + base::cut_input(uri), meta.request_id)};
    }
    // The file as it is, read under the same hold of the lock as the write,
    // so nothing written between them is lost.
    if (mode == WriteMode::Create) {
      auto found = store.fs().stat(uri);
      if (found.ok()) {
        return Err{RuntimeError{contract::ErrorCode::Conflict, base::cut_input(uri) + std::string(kAlreadyExists),
                                false, std::nullopt, meta.request_id}};
      }
      if (!pellor::is_not_found(found.error())) return Err{failed(std::move(found).error(), meta)};
    } else if (mode == WriteMode::Append) {
      auto existing = store.fs().read(uri);
      if (existing.ok()) {
        if (auto refused = too_large_to_write(uri, existing->size() + content.size(), meta)) return Err{*refused};
        return domain(store.put_document(uri, existing.value() + content, context_type, 2), meta);
      }
      if (!pellor::is_not_found(existing.error())) return Err{failed(std::move(existing).error(), meta)};
    }
    if (auto refused = too_large_to_write(uri, content.size(), meta)) return Err{*refused};
    return domain(store.put_document(uri, content, context_type, 2), meta);
  });
}

RuntimeResult<std::string> ContextRuntime::fs_read(const contract::RequestMeta& meta, const std::string& uri) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<std::string> { return domain(store.fs().read(uri), meta); });
}

RuntimeResult<std::vector<ghcore::FileInfo>> ContextRuntime::fs_list(const contract::RequestMeta& meta,
                                                                     const std::string& uri) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<std::vector<ghcore::FileInfo>> {
    return domain(store.fs().list(uri), meta);
  });
}

RuntimeResult<std::vector<ghcore::TreeEntry>> ContextRuntime::fs_tree(const contract::RequestMeta& meta,
                                                                      const std::string& uri,
                                                                      std::optional<size_t> node_limit,
                                                                      std::optional<size_t> level_limit) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<std::vector<ghcore::TreeEntry>> {
    return domain(store.fs().tree(uri, node_limit, level_limit, false), meta);
  });
}

RuntimeResult<ghcore::GrepResult> ContextRuntime::fs_grep(const contract::RequestMeta& meta, const std::string& uri,
                                                          const std::vector<std::string>& patterns,
                                                          std::optional<size_t> node_limit, bool case_insensitive) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<ghcore::GrepResult> {
    auto target = store.fs().resolve_existing(uri);
    if (!target.ok()) return Err{failed(std::move(target).error(), meta)};
    auto found = store.fs().file_system().grep(target->path, patterns, true, case_insensitive, node_limit,
                                               std::nullopt, std::nullopt);
    // A pattern that does not compile is the caller's bad argument, whatever
    // words it quotes.
    if (!found.ok() && found.error().kind() == ghcore::ErrorKind::InvalidPattern) {
      return Err{RuntimeError::invalid(found.error().to_string(), meta.request_id)};
    }
    return domain(std::move(found), meta);
  });
}

RuntimeResult<ghcore::GlobPage> ContextRuntime::fs_glob(const contract::RequestMeta& meta, const std::string& uri,
                                                        const std::string& pattern,
                                                        std::optional<size_t> node_limit) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<ghcore::GlobPage> {
    auto target = store.fs().resolve_existing(uri);
    if (!target.ok()) return Err{failed(std::move(target).error(), meta)};
    return domain(store.fs().file_system().glob_directory(target->path, pattern, false, node_limit, std::nullopt,
                                                          std::nullopt),
                  meta);
  });
}

RuntimeResult<pellor::MutationReceipt> ContextRuntime::fs_delete(const contract::RequestMeta& meta, const std::string& uri,
                                                             bool recursive) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<pellor::MutationReceipt> {
    if (auto refused = runtime::forget_refusal(store.fs(), uri, meta.request_id)) return Err{std::move(*refused)};
    // The documents stored there go whole, their rows, vectors and entries
    // with their files, as if never written: what search finds, after a
    // restart too, is what a partition that never had them finds. A link
    // at the place goes itself, and what it leads to stays.
    auto listed = stored_below(store, uri, recursive);
    if (!listed.ok()) return Err{failed(std::move(listed).error(), meta)};
    std::vector<std::string> stored = std::move(listed->documents);
    if (stored.empty()) return domain(store.fs().remove(uri, recursive), meta);
    // In a batch, whose note makes the next open take a stop from here for
    // what it is: the files are gone, and their entries go with them.
    store.begin_batch();
    // What leaves by an exception (a bad_alloc) ends the batch as a stop
    // there would, its note kept: left open, it would hold every later
    // write's rows and maps back.
    struct Unwound {
      Store& store;
      bool armed;
      ~Unwound() {
        if (armed) (void)store.end_batch(false);
      }
    } unwound{store, true};
    auto removed = store.fs().remove(uri, recursive);
    // A file's removal that failed took nothing; a folder's stopped halfway
    // took only what is not found now: a file still there, or a look
    // refused (as through a link another program swapped in on the way),
    // stays whole.
    if (!removed.ok() && !listed->folder) stored.clear();
    if (!removed.ok()) {
      std::erase_if(stored, [&](const std::string& doc) {
        auto kind = store.fs().entry_kind(doc);
        return kind.ok() || !pellor::is_not_found(kind.error());
      });
    }
    // Only entries go now: a file that stands again, a look having missed
    // it as the way to it changed, is no file this forget removed.
    Status deleted = store.drop_removed(stored);
    unwound.armed = false;
    Status ended = store.end_batch();
    if (!removed.ok()) return Err{failed(std::move(removed).error(), meta)};
    // The files are gone: the rest of their steps are taken where the next
    // operation begins (or by the next open after a stop), as for a
    // document written.
    for (Status* s : {&deleted, &ended}) {
      if (s->ok()) continue;
      const std::string line = "[halvex] removed, its index entries not yet: " + uri + ": " + s->error() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      break;
    }
    return std::move(removed).value();
  });
}

}  // namespace halvex
