#include "search/decision_records.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/parallel.h"
#include "base/text.h"
#include "contract/json.h"
#include "governance/governance.h"

namespace halvex::decision_records {
namespace {

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

std::array<float*, 8> scores_of(contract::ScoreBreakdown& s) {
  return {&s.lexical, &s.dense, &s.rerank, &s.authority, &s.scope, &s.freshness, &s.conflict_penalty, &s.total};
}

bool all_finite(const BundleDecision& decision) {
  for (const auto& item : decision.items) {
    contract::ScoreBreakdown s = item.score;
    for (const float* v : scores_of(s)) {
      if (!std::isfinite(*v)) return false;
    }
  }
  return true;
}

// Non-finite scores would be written as null, which no reader accepts. A
// record holds every scored hit: copied into `changed` only when a score
// must change.
const BundleDecision& storable(const BundleDecision& decision, std::optional<BundleDecision>& changed) {
  if (all_finite(decision)) return decision;
  changed = decision;
  for (auto& item : changed->items) {
    for (float* v : scores_of(item.score)) *v = finite_or_zero(*v);
  }
  return *changed;
}

}  // namespace

std::string decision_uri(std::string_view request_id) {
  std::string uri(kDecisionsDir);
  uri += '/';
  uri += base::sha256_hex(request_id);
  uri += ".json";
  return uri;
}

std::string intent_digest(std::string_view intent) { return "sha256:" + base::sha256_hex(intent); }

namespace {

// Records of at least this many items or rejections are written in pieces
// on a few threads, of at least this many each.
constexpr size_t kEntriesPerPiece = 128;
constexpr size_t kMostPieces = 8;

// The members of a pretty JSON container written in `pieces` side by side:
// piece p holds entries [bounds[p], bounds[p + 1]), written after the
// opening `{ "<key>": [` or `{ "<key>": {` of a record of one field, so that
// they are indented as in the whole record, and begins where they do.
struct Pieces {
  std::vector<size_t> bounds;
  std::vector<std::string> text;
  std::vector<size_t> start;
};

Pieces piece_bounds(size_t n) {
  Pieces p;
  const size_t pieces = std::clamp<size_t>(n / kEntriesPerPiece, 1, kMostPieces);
  for (size_t k = 0; k <= pieces; ++k) p.bounds.push_back(n * k / pieces);
  p.text.resize(pieces);
  p.start.resize(pieces);
  return p;
}

// The container's text from its pieces: `[` or `{`, the members (each
// piece's first written as a container's first, so a comma goes between
// pieces) and the closing line.
void append_joined(std::string& out, const Pieces& p, char open, char close) {
  out += open;
  for (size_t k = 0; k < p.text.size(); ++k) {
    if (k > 0) out += ',';
    out.append(p.text[k], p.start[k]);
  }
  out += "\n  ";
  out += close;
}

// The record's text but its items and its rejections: "[]" and "{}" where
// their members go.
std::string head_text(const BundleDecision& decision) {
  static_assert(std::tuple_size_v<decltype(BundleDecision::json_fields())> == 11,
                "a field of the record is missing from its head");
  const BundleDecision head{decision.request_id,
                            decision.policy_version,
                            decision.intent_digest,
                            decision.phase,
                            decision.risk,
                            decision.candidate_count,
                            decision.selected_content_tokens,
                            decision.rendered_bundle_tokens,
                            decision.created_at_unix_ms,
                            {},
                            {}};
  std::string text;
  {
    contract::TextWriter w(text, contract::TextWriter::Style::Pretty);
    contract::json_write(w, head);
    text.push_back('\n');
  }
  return text;
}

// Writes the pieces of the items and of the rejections, on a few threads.
void write_pieces(const BundleDecision& decision, Pieces& items, Pieces& rejected) {
  // Where each piece of the rejections begins.
  std::vector<std::map<std::string, std::string>::const_iterator> from;
  {
    auto it = decision.rejected.begin();
    size_t at = 0;
    for (size_t k = 0; k < rejected.text.size(); ++k) {
      for (; at < rejected.bounds[k]; ++at) ++it;
      from.push_back(it);
    }
  }
  const size_t jobs = items.text.size() + rejected.text.size();
  base::parallel_chunks(jobs, 1, [&](size_t begin, size_t end) {
    for (size_t job = begin; job < end; ++job) {
      const bool is_item = job < items.text.size();
      const size_t k = is_item ? job : job - items.text.size();
      Pieces& p = is_item ? items : rejected;
      // Written here and moved in at the end: pieces side by side in one
      // vector would share the cache lines their sizes are kept in.
      std::string out;
      out.reserve((p.bounds[k + 1] - p.bounds[k]) * (is_item ? 512 : 128) + 64);
      contract::TextWriter w(out, contract::TextWriter::Style::Pretty);
      w.begin_object();
      w.key(is_item ? "items" : "rejected");
      if (is_item) {
        w.begin_array();
        p.start[k] = out.size();
        for (size_t i = p.bounds[k]; i < p.bounds[k + 1]; ++i) contract::json_write(w, decision.items[i]);
      } else {
        w.begin_object();
        p.start[k] = out.size();
        auto it = from[k];
        for (size_t i = p.bounds[k]; i < p.bounds[k + 1]; ++i, ++it) {
          w.key(it->first);
          contract::json_write(w, it->second);
        }
      }
      p.text[k] = std::move(out);
    }
  });
}

}  // namespace

std::string decision_bytes(const BundleDecision& decision) {
  const std::string text = head_text(decision);
  constexpr std::string_view kItems = "\n  \"items\": []", kRejected = "\n  \"rejected\": {}";
  const size_t items_at = text.find(kItems), rejected_at = text.find(kRejected);

  // A record of every scored hit runs to megabytes: its items and its
  // rejections are written in pieces on a few threads.
  Pieces items = piece_bounds(decision.items.size());
  Pieces rejected = piece_bounds(decision.rejected.size());
  write_pieces(decision, items, rejected);

  std::string bytes;
  size_t size = text.size();
  for (const Pieces* p : {&items, &rejected}) {
    for (size_t k = 0; k < p->text.size(); ++k) size += p->text[k].size() - p->start[k] + 1;
  }
  bytes.reserve(size + 16);
  const auto copy_head = [&](size_t from_at, size_t to_at) { bytes.append(text, from_at, to_at - from_at); };
  // The head up to each container's opening, the container, and the rest.
  copy_head(0, items_at + kItems.size() - 2);
  if (decision.items.empty()) {
    bytes += "[]";
  } else {
    append_joined(bytes, items, '[', ']');
  }
  copy_head(items_at + kItems.size(), rejected_at + kRejected.size() - 2);
  if (decision.rejected.empty()) {
    bytes += "{}";
  } else {
    append_joined(bytes, rejected, '{', '}');
  }
  copy_head(rejected_at + kRejected.size(), text.size());
  return bytes;
}

bool same_decision(const BundleDecision& a, const BundleDecision& b) {
  return a.candidate_count == b.candidate_count && a.selected_content_tokens == b.selected_content_tokens &&
         a.rendered_bundle_tokens == b.rendered_bundle_tokens && a.request_id == b.request_id &&
         a.policy_version == b.policy_version && a.intent_digest == b.intent_digest && a.phase == b.phase &&
         a.risk == b.risk && a.items == b.items && a.rejected == b.rejected;
}

DecisionLayout::DecisionLayout(const BundleDecision& decision) {
  std::optional<BundleDecision> changed;
  text_ = decision_bytes(storable(decision, changed));
  // Each item's count stands on a line of its own at the items' depth: no
  // string holds a line end, and no other key is written there.
  constexpr std::string_view kKey = "\n      \"content_tokens\": ";
  tokens_at_.reserve(decision.items.size());
  for (size_t at = text_.find(kKey); at != std::string::npos; at = text_.find(kKey, at + 1)) {
    const size_t start = at + kKey.size();
    const size_t end = text_.find(',', start);
    tokens_at_.emplace_back(start, end - start);
  }
}

std::string DecisionLayout::bytes(const BundleDecision& decision) const {
  std::string out;
  out.reserve(text_.size() + 3 * tokens_at_.size());
  size_t from = 0;
  for (size_t i = 0; i < tokens_at_.size(); ++i) {
    out.append(text_, from, tokens_at_[i].first - from);
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, decision.items[i].content_tokens);
    out.append(digits, r.ptr);
    from = tokens_at_[i].first + tokens_at_[i].second;
  }
  out.append(text_, from, std::string::npos);
  return out;
}

Status record_decision(pellor::PellorFs& fs, const BundleDecision& decision, const DecisionLayout* layout) {
  if (base::trim(decision.request_id).empty() || decision.policy_version != kPolicyVersion) {
    return err(std::string(kDecisionRequiredMessage));
  }
  const std::string uri = decision_uri(decision.request_id);
  std::optional<BundleDecision> changed;
  const BundleDecision& record = storable(decision, changed);

  auto bytes = fs.read_record(uri);
  if (bytes.ok()) {
    auto stored = contract::from_json_text<BundleDecision>(*bytes);
    if (!stored.ok()) {
      return err(std::string(kCorruptDecisionPrefix) + uri + ": " + stored.error().text());
    }
    if (same_decision(*stored, record)) return {};
    return err(std::string(kDecisionDifferentMessage));
  }
  if (!pellor::is_not_found(bytes.error())) return err(std::move(bytes).error());

  return fs.write(uri, layout != nullptr ? layout->bytes(decision) : decision_bytes(record));
}

}  // namespace halvex::decision_records
