// Record ids: the keys of a partition's id map.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "contract/search.h"

namespace halvex::ids {

// The URI endings of a directory's generated abstract and overview files.
inline constexpr std::string_view kAbstractSuffix = "/.abstract.md";
inline constexpr std::string_view kOverviewSuffix = "/.overview.md";

// The URIs of the governed records' dense projections: id-map entries that
// are no documents.
inline constexpr std::string_view kProjectionPrefix = "projection://";

// Levels at which a document is stored.
inline constexpr uint8_t kAbstractLevel = 0;  // a directory's ".abstract.md"
inline constexpr uint8_t kOverviewLevel = 1;  // a directory's ".overview.md"
inline constexpr uint8_t kDocumentLevel = 2;

// The level a document at `uri` is stored at: a directory's abstract or
// overview by its name, any other at kDocumentLevel.
uint8_t level_of(std::string_view uri);

// Level 0 appends "/.abstract.md" and level 1 "/.overview.md" unless the URI
// already ends with it; other levels leave the URI as it is.
std::string seed_uri(std::string_view uri, uint8_t level);
// The domain a document's URI places it in: memories, session events,
// skills, or knowledge (everything else).
contract::ContextDomain domain_of(std::string_view uri);
// Lowercase hex MD5 of "{partition digest}:{seed_uri}".
std::string record_id(std::string_view partition_digest, std::string_view uri, uint8_t level);

}  // namespace halvex::ids
