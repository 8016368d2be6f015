#include "ingest/relations.h"

#include <algorithm>
#include <charconv>
#include <deque>

#include "base/hash.h"
#include "base/parallel.h"
#include "base/text.h"
#include "contract/json.h"
#include "storage/ids.h"

namespace halvex::relations {
namespace {

constexpr std::string_view kPellorPrefix = "pellor://";

// Overview and abstract files summarise a directory; their links are not the
// documents' own.
bool is_generated_summary(std::string_view uri) {
  return uri.ends_with(ids::kOverviewSuffix) || uri.ends_with(ids::kAbstractSuffix);
}

bool same_link(const contract::EvidenceRelation& a, const contract::EvidenceRelation& b) {
  return a.from_id == b.from_id && a.relation == b.relation && a.to_id == b.to_id;
}

}  // namespace

std::string set_uri(std::string_view resource_id) {
  std::string uri(kRelationsDir);
  uri += '/';
  uri += base::sha256_hex(resource_id);
  uri += ".json";
  return uri;
}

std::vector<std::string> markdown_targets(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find("](", pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find(')', open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view candidate = base::trim(text.substr(open + 2, close - open - 2));
    if (!candidate.empty()) out.emplace_back(candidate.substr(0, candidate.find('#')));
    pos = close + 1;
  }
  return out;
}

std::optional<std::string> resolve_target(std::string_view source_uri, std::string_view target) {
  if (target.starts_with(kPellorPrefix)) return std::string(target);
  if (target.find("://") != std::string_view::npos) return std::nullopt;
  if (target.empty() || target.front() == '/' || target.front() == '#') return std::nullopt;
  const size_t last = source_uri.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  // The source's directory, one segment per "/"-separated piece ("pellor:",
  // "", the scope, ...); pieces of the target are added or taken away.
  std::string out(source_uri.substr(0, last));
  size_t segments = static_cast<size_t>(std::count(out.begin(), out.end(), '/')) + 1;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view piece = target.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // "pellor:", "", the scope and one more: never climb above a scope's
      // first level.
      if (segments < 4) return std::nullopt;
      out.resize(out.rfind('/'));
      --segments;
      continue;
    }
    out += '/';
    out += piece;
    ++segments;
  }
  return out;
}

DocumentLinks links_of(const std::string& uri, std::string_view text, std::string digest) {
  DocumentLinks out;
  out.digest = digest.empty() ? base::sha256_hex(text) : std::move(digest);
  for (const auto& target : markdown_targets(text)) {
    if (auto to = resolve_target(uri, target)) out.targets.push_back(std::move(*to));
  }
  return out;
}

namespace {

// A document's links read back from disk, nothing (missing, a summary), or
// the failure of its read.
struct ReadLinks {
  enum class State : uint8_t { Missing, Failed, Read } state = State::Missing;
  std::string error;
  DocumentLinks links;
};

ReadLinks read_links(const pellor::PellorFs& fs, const std::string& uri) {
  ReadLinks out;
  auto bytes = fs.read(uri);
  if (!bytes.ok()) {
    if (!pellor::is_not_found(bytes.error())) {
      out.state = ReadLinks::State::Failed;
      out.error = std::move(bytes).error();
    }
    return out;
  }
  out.state = ReadLinks::State::Read;
  if (base::is_valid_utf8(*bytes)) {
    out.links = links_of(uri, *bytes);
  } else {
    out.links = links_of(uri, base::from_utf8_lossy(*bytes));
  }
  return out;
}

// One piece of what the set follows from, its length first, so that no two
// sequences of pieces read the same.
void add_input(std::string& out, std::string_view piece) {
  char length[24];
  const char* end = std::to_chars(length, length + sizeof length, piece.size()).ptr;
  out.append(length, static_cast<size_t>(end - length));
  out += ':';
  out += piece;
}

// Documents are taken a batch at a time, those to read back read on a few
// threads, and taken in order, so the set is the one a single pass gives.
constexpr size_t kBatch = 1024;
constexpr size_t kPerThread = 64;

}  // namespace

Status rebuild(const pellor::PellorFs& fs, std::string_view resource_id, const std::vector<std::string>& uris,
               const KnownLinks* known, const ReadBack& read_back, const StoredFor& stored_for,
               std::string* inputs) {
  // The documents taken, in order, with their links (known, or read back and
  // kept in `read`), up to the one that reaches the cap.
  std::vector<std::pair<const std::string*, const DocumentLinks*>> taken;
  std::deque<DocumentLinks> read;
  std::string input;  // what the set follows from, hashed at the end
  add_input(input, resource_id);
  size_t relation_count = 0;
  std::vector<const DocumentLinks*> batch;
  std::vector<size_t> to_read;
  std::vector<ReadLinks> reads;
  for (size_t first = 0; first < uris.size() && relation_count < kMaxRelations; first += kBatch) {
    const size_t count = std::min(kBatch, uris.size() - first);
    batch.assign(count, nullptr);
    to_read.clear();
    for (size_t i = 0; i < count; ++i) {
      const std::string& uri = uris[first + i];
      if (is_generated_summary(uri)) continue;
      if (known != nullptr) {
        if (auto found = known->find(uri); found != known->end()) {
          batch[i] = &found->second;
          continue;
        }
      }
      to_read.push_back(i);
    }
    reads.assign(to_read.size(), ReadLinks{});
    base::parallel_parts(to_read.size(), kPerThread, [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) reads[k] = read_links(fs, uris[first + to_read[k]]);
    });
    for (size_t k = 0; k < to_read.size(); ++k) {
      if (reads[k].state == ReadLinks::State::Failed) {
        // Reported in order: only when no earlier document reached the cap.
        size_t limit = relation_count;
        for (size_t i = 0; i < to_read[k] && limit < kMaxRelations; ++i) {
          if (batch[i] != nullptr) limit += batch[i]->targets.size();
        }
        if (limit < kMaxRelations) return Err{std::move(reads[k].error)};
        break;
      }
      if (reads[k].state == ReadLinks::State::Read) batch[to_read[k]] = &read.emplace_back(std::move(reads[k].links));
    }
    for (size_t i = 0; i < count && relation_count < kMaxRelations; ++i) {
      if (batch[i] == nullptr) continue;
      const std::string& uri = uris[first + i];
      const DocumentLinks& links = *batch[i];
      if (read_back) HALVEX_TRY_VOID(read_back(uri, links.digest));
      add_input(input, uri);
      add_input(input, links.digest);
      for (const std::string& to : links.targets) add_input(input, to);
      input += '\n';
      taken.emplace_back(&uri, &links);
      relation_count += links.targets.size();
    }
  }
  const std::string digest = base::sha256_hex(input);
  if (inputs != nullptr) *inputs = digest;
  if (stored_for && stored_for(digest)) return {};

  std::vector<contract::EvidenceRelation> gathered;
  for (const auto& [uri, links] : taken) {
    if (links->targets.empty()) continue;
    contract::EvidenceRef evidence;
    evidence.kind = contract::EvidenceKind::Source;
    evidence.source_id = *uri;
    evidence.revision_or_digest = "sha256:" + links->digest;
    evidence.locator = *uri;
    evidence.observed_at_unix_ms = 0;
    for (const std::string& to : links->targets) {
      if (gathered.size() >= kMaxRelations) break;
      gathered.push_back(contract::EvidenceRelation{*uri, std::string(kLinksTo), to, evidence});
    }
  }
  auto before = [](const contract::EvidenceRelation& a, const contract::EvidenceRelation& b) {
    return std::tie(a.from_id, a.relation, a.to_id) < std::tie(b.from_id, b.relation, b.to_id);
  };
  // Sorted URIs with one link each come in order already.
  if (!std::is_sorted(gathered.begin(), gathered.end(), before)) {
    std::stable_sort(gathered.begin(), gathered.end(), before);
  }
  gathered.erase(std::unique(gathered.begin(), gathered.end(), same_link), gathered.end());

  // The pretty text of the set, written into a buffer reserved up front: a
  // relation's text is its strings plus about 250 bytes of keys and indents.
  size_t estimate = 64 + resource_id.size();
  for (const auto& r : gathered) {
    estimate += 256 + r.from_id.size() + r.to_id.size() + r.evidence.source_id.size() +
                r.evidence.revision_or_digest.size() + (r.evidence.locator ? r.evidence.locator->size() : 0);
  }
  RelationSet set{std::string(resource_id), std::move(gathered)};
  std::string body;
  body.reserve(estimate);
  {
    contract::TextWriter w(body, contract::TextWriter::Style::Pretty);
    contract::json_write(w, set);
  }
  body += '\n';
  return fs.write(set_uri(resource_id), body);
}

Result<std::vector<contract::EvidenceRelation>> list(const pellor::PellorFs& fs) {
  std::vector<contract::EvidenceRelation> out;
  auto entries = fs.list(kRelationsDir);
  if (!entries.ok()) {
    if (pellor::is_not_found(entries.error())) return out;
    return Err{std::move(entries).error()};
  }
  for (const auto& entry : *entries) {
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    std::string uri(kRelationsDir);
    uri += '/';
    uri += entry.name;
    HALVEX_TRY(std::string bytes, fs.read(uri));
    auto set = contract::from_json_text<RelationSet>(bytes);
    if (!set.ok()) return err("corrupt relation set " + uri + ": " + set.error().text());
    for (auto& r : set->relations) out.push_back(std::move(r));
  }
  return out;
}

Status remove(const pellor::PellorFs& fs, std::string_view resource_id) {
  const std::string uri = set_uri(resource_id);
  if (!fs.stat(uri).ok()) return {};
  HALVEX_TRY_VOID(fs.remove(uri, false));
  return {};
}

}  // namespace halvex::relations
