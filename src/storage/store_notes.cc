// What the Store does to keep what it finds equal to what it stores when a
// document's write or removal stops halfway (a kill, a power cut, a refused
// write): the noted documents are rolled forward as their files stand, at
// the open and where the next operation begins. Every member here REQUIRES
// the partition's lock (see store.h).
#include "storage/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <utility>

#include "storage/ids.h"

namespace halvex {

namespace {

void log_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// Whether a regular file stands at the document's path (a link there is
// no document's file); nullopt when that cannot be told now (the system
// refused the look, or a link on the way leads out), which leaves the
// document as it is.
std::optional<bool> stored_file(const pellor::PellorFs& fs, const std::string& uri) {
  auto kind = fs.entry_kind(uri);
  if (kind.ok()) return *kind == pellor::PellorFs::EntryKind::File;
  // A name the file system cannot take holds no file, nor ever will.
  if (kind.error().fault == pellor::ReadFault::Missing || kind.error().os_error == ENAMETOOLONG) return false;
  return std::nullopt;
}

}  // namespace

bool Store::list_document(const std::string& uri) {
  if (!id_map_.name(ids::record_id(digest_, uri, ids::kDocumentLevel), uri)) return false;
  ++map_version_;
  map_dirty_ = true;
  return true;
}

bool Store::unlist_document(const std::string& uri) {
  bool changed = false;
  for (const std::string& id : ids_for(uri)) {
    id_map_.erase(id);
    ++map_version_;
    map_dirty_ = true;
    changed = true;
  }
  if (content_hashes_.erase(uri) > 0) {
    hashes_dirty_ = true;
    changed = true;
  }
  return changed;
}

bool Store::list_as_stored(const std::vector<std::string>& noted) {
  bool changed = false;
  for (const std::string& uri : noted) {
    if (!pellor::PellorUri::parse(uri).ok()) continue;
    const std::optional<bool> stored = stored_file(fs_, uri);
    if (!stored) continue;
    changed = (*stored ? list_document(uri) : unlist_document(uri)) || changed;
  }
  return changed;
}

bool Store::roll_forward_at_open(const std::vector<std::string>& noted, bool changed) {
  LexicalIndex::Findings found = lexical_->take_findings();
  const bool unbacked = found.with_digest && content_hashes_.size() > *found.with_digest &&
                        drop_unbacked_digests(*found.with_digest);
  if (noted.empty() && found.unlisted.empty() && found.vanished.empty() && found.unread.empty() && !changed &&
      !unbacked) {
    return false;
  }
  for (const std::string& uri : found.unlisted) changed = list_document(uri) || changed;
  for (const std::string& uri : found.vanished) changed = unlist_document(uri) || changed;
  // A document whose file cannot be read now stops nothing: it is named,
  // noted and tried again where each operation begins, and the rest serves.
  std::set<std::string> unread;
  for (auto& [uri, why] : found.unread) {
    if (unread.insert(uri).second) tell_behind(uri, std::move(why));
  }
  // What the maps, the vectors or the notes could not take now is
  // finished where the next operation begins.
  std::vector<std::string> again;
  for (const std::vector<std::string>* from : {&noted, static_cast<const std::vector<std::string>*>(&found.unlisted)}) {
    std::copy_if(from->begin(), from->end(), std::back_inserter(again),
                 [&](const std::string& uri) { return !unread.contains(uri); });
  }
  bool done = true;
  if (Status written = write_held_maps(); !written.ok()) {
    log_line("[halvex] partition " + digest_ + ": the maps could not follow the stored documents yet: " +
             written.error());
    done = false;
  }
  if (providers_ && done) {
    // The vector of a noted document may embed the text it replaced.
    std::vector<std::pair<std::string, std::string>> documents;
    for (const std::string& uri : again) {
      if (lists(uri)) documents.emplace_back(ids::record_id(digest_, uri, ids::kDocumentLevel), uri);
    }
    size_t restored = 0;
    std::string stopped;
    if (Status stored = restore_vectors(documents, restored, stopped); !stored.ok() || !stopped.empty()) {
      log_line("[halvex] partition " + digest_ + ": noted documents not embedded again yet: " + stopped);
      done = false;
    }
  }
  for (const std::string& uri : again) {
    if (done) {
      lexical_->release(uri);
    } else {
      fell_behind(uri);
    }
  }
  if (done) (void)lexical_->flush_released();
  // Noted for the next open too, should this process stop before.
  if (!unread.empty()) note_behind();
  if (!found.unlisted.empty() || !found.vanished.empty()) {
    log_line("[halvex] partition " + digest_ + ": " + std::to_string(found.unlisted.size()) +
             " stored documents listed again, " + std::to_string(found.vanished.size()) +
             " documents whose file is gone unlisted");
  }
  return changed;
}

bool Store::drop_unbacked_digests(size_t with_digest) {
  // Cheap first: the digests of listed documents were counted by the
  // lexical index's check; only the projections' are left to count.
  const size_t projections = id_map_.count_from(ids::kProjectionPrefix);
  if (content_hashes_.size() <= with_digest + projections) return false;
  const size_t before = content_hashes_.size();
  std::erase_if(content_hashes_, [&](const auto& entry) { return !lists(entry.first); });
  if (content_hashes_.size() == before) return false;
  hashes_dirty_ = true;
  return true;
}

Status Store::roll_forward() {
  if (behind_.empty() || batch_) return {};
  // The engine must take the vectors first; until it does, all waits.
  if (providers_) HALVEX_TRY_VOID(heal_vectors());
  std::vector<std::string> waiting;
  waiting.reserve(behind_.size());
  for (const auto& [uri, why] : behind_) waiting.push_back(uri);
  Status first;
  for (const std::string& uri : waiting) {
    if (Status rolled = roll_forward_one(uri); !rolled.ok()) {
      tell_behind(uri, rolled.error());
      if (first.ok()) first = std::move(rolled);
      continue;
    }
    behind_.erase(uri);
  }
  return first;
}

void Store::tell_behind(const std::string& uri, std::string why) {
  // Told once, however often tried.
  auto [at, added] = behind_.try_emplace(uri);
  if (!added && at->second == why) return;
  at->second = std::move(why);
  log_line("[halvex] partition " + digest_ + ": " + std::string(kNotFinished) + uri + ": " + at->second);
}

Status Store::roll_forward_one(const std::string& uri) {
  HALVEX_TRY(std::optional<std::string> text, document_reader()(uri));
  if (!text) return follow_removal(uri);
  // As a sync or a roll-forward at the open stores it: the level its name
  // tells.
  return follow_file(uri, *text, std::string(kDocumentContextType), ids::level_of(uri), nullptr);
}

Status Store::follow_file(const std::string& uri, const std::string& text, const std::string& context_type,
                          uint8_t level, const LexicalIndex::Prepared* prepared) {
  // The vector.
  const std::string id = ids::record_id(digest_, uri, level);
  if (providers_) {
    HALVEX_TRY_VOID(upsert_record(id, text, index_fields(digest_, id, uri, text, context_type, level, "text"),
                                  "upsert: "));
  }
  // The lists: an entry the map file already holds changes nothing to
  // write (within a batch, a file behind the memory is marked dirty
  // already, and the batch's end writes it).
  if (id_map_.name(id, uri)) {
    ++map_version_;
    map_dirty_ = true;
  }
  if (!batch_ && map_dirty_) HALVEX_TRY_VOID(persist_map());
  // The rows, with the note outside a batch. Within one, a text the index
  // already holds rows for (same digest) is not analysed again: the index
  // would find them current and change nothing. A re-sync rewrites every
  // overview file this way.
  if (prepared != nullptr) return lexical_->put(uri, text, prepared, !batch_);
  if (!batch_ || !indexed_as(uri, text)) return lexical_->put(uri, text, nullptr, !batch_);
  return {};
}

Status Store::follow_removal(const std::string& uri, bool vectors_taken) {
  // The vector.
  if (std::vector<std::string> ids = ids_for(uri); !vectors_taken && !ids.empty()) {
    HALVEX_TRY_VOID(remove_vectors(ids, "delete index records: "));
  }
  // The lists.
  unlist_document(uri);
  if (!batch_) HALVEX_TRY_VOID(write_held_maps());
  // The rows, with the note.
  return lexical_->remove(uri, !batch_);
}

}  // namespace halvex
