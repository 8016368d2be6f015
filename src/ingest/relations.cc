#include "ingest/relations.h"

#include <algorithm>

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

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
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
  std::vector<std::string_view> segments = split(source_uri.substr(0, last), '/');
  for (std::string_view piece : split(target, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // "pellor:", "", the scope and one more: never climb above a scope's
      // first level.
      if (segments.size() < 4) return std::nullopt;
      segments.pop_back();
      continue;
    }
    segments.push_back(piece);
  }
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

namespace {

// What one document contributes: its digest and resolved link targets, or
// nothing (missing, a summary) or the failure of its read.
struct DocumentLinks {
  enum class State : uint8_t { Skipped, Failed, Read } state = State::Skipped;
  bool from_disk = false;
  std::string error;
  std::string digest;  // hex, without the "sha256:" of the evidence
  std::vector<contract::EvidenceRelation> relations;
};

DocumentLinks document_links(const pellor::PellorFs& fs, const std::string& uri, const KnownTexts* known) {
  DocumentLinks out;
  if (is_generated_summary(uri)) return out;
  std::string text;
  const auto found = known ? known->find(uri) : KnownTexts::const_iterator();
  if (known && found != known->end()) {
    text = base::from_utf8_lossy(found->second);
  } else {
    auto bytes = fs.read(uri);
    if (!bytes.ok()) {
      if (!pellor::is_not_found(bytes.error())) {
        out.state = DocumentLinks::State::Failed;
        out.error = std::move(bytes).error();
      }
      return out;
    }
    text = base::is_valid_utf8(*bytes) ? std::move(bytes).value() : base::from_utf8_lossy(*bytes);
    out.from_disk = true;
  }
  out.state = DocumentLinks::State::Read;
  out.digest = base::sha256_hex(text);
  contract::EvidenceRef evidence;
  evidence.kind = contract::EvidenceKind::Source;
  evidence.source_id = uri;
  evidence.revision_or_digest = "sha256:" + out.digest;
  evidence.locator = uri;
  evidence.observed_at_unix_ms = 0;
  for (const auto& target : markdown_targets(text)) {
    if (auto to = resolve_target(uri, target)) {
      out.relations.push_back(contract::EvidenceRelation{uri, std::string(kLinksTo), std::move(*to), evidence});
    }
  }
  return out;
}

// Documents are read and scanned a batch at a time on a few threads and
// taken in order, so the set is the one a single pass gives.
constexpr size_t kBatch = 1024;
constexpr size_t kPerThread = 64;

}  // namespace

Status rebuild(const pellor::PellorFs& fs, std::string_view resource_id, const std::vector<std::string>& uris,
               const KnownTexts* known, const ReadBack& read_back) {
  std::vector<contract::EvidenceRelation> gathered;
  std::vector<DocumentLinks> batch;
  for (size_t first = 0; first < uris.size() && gathered.size() < kMaxRelations; first += kBatch) {
    const size_t count = std::min(kBatch, uris.size() - first);
    batch.assign(count, DocumentLinks{});
    base::parallel_parts(count, kPerThread, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) batch[i] = document_links(fs, uris[first + i], known);
    });
    for (size_t i = 0; i < count && gathered.size() < kMaxRelations; ++i) {
      DocumentLinks& doc = batch[i];
      if (doc.state == DocumentLinks::State::Failed) return Err{std::move(doc.error)};
      if (doc.state == DocumentLinks::State::Skipped) continue;
      const std::string& uri = uris[first + i];
      if (read_back && doc.from_disk) HALVEX_TRY_VOID(read_back(uri, doc.digest));
      for (contract::EvidenceRelation& r : doc.relations) {
        gathered.push_back(std::move(r));
        if (gathered.size() >= kMaxRelations) break;
      }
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
