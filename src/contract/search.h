// The search request and its answer: hits with their score breakdown, the
// retrieval trace and the relations among hits.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "contract/evidence.h"
#include "contract/json_mapping.h"
#include "contract/partition.h"
#include "contract/rejections.h"

namespace halvex::contract {

// The declaration order is each domain's index (0 to 3), by which context
// assembly looks up its per-domain limits.
enum class ContextDomain : uint8_t { Knowledge, Memory, Experience, Skill };
// Kept in the enum's declaration order, one name per value, so each name sits at its domain's
// index, from knowledge at 0 to skill at 3.
constexpr std::array<std::string_view, 4> json_wire_names(ContextDomain) {
  return {"knowledge", "memory", "experience", "skill"};
}

enum class RetrievalMode : uint8_t { Quick, Thinking };
constexpr std::array<std::string_view, 2> json_wire_names(RetrievalMode) { return {"quick", "thinking"}; }

struct SearchRequest {
  RequestMeta meta;
  std::string query;
  std::vector<ContextDomain> domains;  // empty admits every domain
  std::vector<std::string> scopes;
  uint32_t limit = 0;
  // When the JSON leaves this out, it stays empty rather than becoming Quick, so an unset mode
  // stays distinct from either mode.
  std::optional<RetrievalMode> mode;

  static constexpr std::string_view kJsonName = "SearchRequest";
  // `domains` and `scopes` read a JSON null as an empty list, and `mode` may be left out of the
  // body entirely.
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &SearchRequest::meta),
        field("query", &SearchRequest::query),
        field("domains", &SearchRequest::domains, null_as_empty),
        field("scopes", &SearchRequest::scopes, null_as_empty),
        field("limit", &SearchRequest::limit),
        field("mode", &SearchRequest::mode, optional),
    };
  }
};

// Each part may be absent from the JSON and then reads as 0; only `total` has no default. The
// struct only holds the numbers and computes none of them, `total` included.
struct ScoreBreakdown {
  float lexical = 0;
  float dense = 0;
  float rerank = 0;
  float authority = 0;
  float scope = 0;
  float freshness = 0;
  float conflict_penalty = 0;
  float total = 0;

  static constexpr std::string_view kJsonName = "ScoreBreakdown";
  static constexpr auto json_fields() {
    return std::tuple{
        field("lexical", &ScoreBreakdown::lexical, or_default),
        field("dense", &ScoreBreakdown::dense, or_default),
        field("rerank", &ScoreBreakdown::rerank, or_default),
        field("authority", &ScoreBreakdown::authority, or_default),
        field("scope", &ScoreBreakdown::scope, or_default),
        field("freshness", &ScoreBreakdown::freshness, or_default),
        field("conflict_penalty", &ScoreBreakdown::conflict_penalty, or_default),
        field("total", &ScoreBreakdown::total),
    };
  }
  // Defaulted equality compares the floats exactly, so breakdowns that differ in the last bit of
  // any part are unequal, and a NaN part makes a breakdown unequal even to itself.
  friend bool operator==(const ScoreBreakdown&, const ScoreBreakdown&) = default;
};

// A directed edge from `from_id` to `to_id` together with the evidence for it. `relation` is a
// plain string, so nothing checks it against a set of names when it is read.
struct EvidenceRelation {
  std::string from_id;
  std::string relation;  // e.g. "links_to"
  std::string to_id;
  EvidenceRef evidence;

  static constexpr std::string_view kJsonName = "EvidenceRelation";
  static constexpr auto json_fields() {
    return std::tuple{
        field("from_id", &EvidenceRelation::from_id),
        field("relation", &EvidenceRelation::relation),
        field("to_id", &EvidenceRelation::to_id),
        field("evidence", &EvidenceRelation::evidence),
    };
  }
  friend bool operator==(const EvidenceRelation&, const EvidenceRelation&) = default;
};

// Written only.
struct RetrievalTrace {
  std::string request_id;
  // Nothing here keeps `candidates` equal to the sizes of `selected` and `rejected` added
  // together, and the rejections log may not cover every weighed document.
  uint32_t candidates = 0;
  std::vector<std::string> selected;
  // Written as one JSON object keyed by id in byte order, because iterating a Rejections orders
  // its log first. An id rejected twice shows only the last code written for it.
  Rejections rejected;  // id -> code of the rule that dropped it
  std::vector<EvidenceRelation> relations;

  static constexpr std::string_view kJsonName = "RetrievalTrace";
  static constexpr auto json_fields() {
    return std::tuple{
        field("request_id", &RetrievalTrace::request_id),
        field("candidates", &RetrievalTrace::candidates),
        field("selected", &RetrievalTrace::selected),
        field("rejected", &RetrievalTrace::rejected),
        field("relations", &RetrievalTrace::relations),
    };
  }
  friend bool operator==(const RetrievalTrace&, const RetrievalTrace&) = default;
};

// Written only.
struct SearchHit {
  std::string id;
  ContextDomain domain = ContextDomain::Knowledge;
  std::string content;
  EvidenceRef source;
  ScoreBreakdown score;
  // A plain flag beside the score's `conflict_penalty`; nothing in this struct ties the two
  // together.
  bool conflicted = false;

  static constexpr std::string_view kJsonName = "SearchHit";
  static constexpr auto json_fields() {
    return std::tuple{
        field("id", &SearchHit::id),
        field("domain", &SearchHit::domain),
        field("content", &SearchHit::content),
        field("source", &SearchHit::source),
        field("score", &SearchHit::score),
        field("conflicted", &SearchHit::conflicted),
    };
  }
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// Written only: HTTP body, and the JSON value form for the MCP tools.
struct SearchResponse {
  std::vector<SearchHit> hits;
  RetrievalTrace trace;

  static constexpr std::string_view kJsonName = "SearchResponse";
  static constexpr auto json_fields() {
    return std::tuple{
        field("hits", &SearchResponse::hits),
        field("trace", &SearchResponse::trace),
    };
  }
  friend bool operator==(const SearchResponse&, const SearchResponse&) = default;
};

}  // namespace halvex::contract
