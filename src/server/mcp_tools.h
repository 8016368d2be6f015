// How the MCP tools shape what the runtime answers into what an agent host
// takes: a tool result has to fit the host's context, so documents and
// memories come back as excerpts and problems as counts per reason. HTTP
// answers keep the full forms.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "contract/json_value.h"
#include "contract/resources.h"
#include "contract/search.h"

namespace halvex::server::mcp {

// The subject of a memory stored through `remember`: one per content, so two
// memories about different things are not rivals, while the same text
// remembered again meets its earlier memory.
inline constexpr std::string_view kMemorySubjectPrefix = "mcp-explicit-memory:";
// Hex digits of the content's SHA-256 kept in the subject.
inline constexpr size_t kMemorySubjectDigestChars = 16;
std::string memory_subject(std::string_view content);

// Each document or memory hit's content becomes its excerpt (about 1,200
// characters) around the query's first anchor the text holds, else around
// the query term it holds that the fewest documents of the partition hold
// (`document_frequency`); texts no longer than an excerpt, experiences and
// skills stay whole. The source keeps the URI the agent reads the whole
// document from.
void excerpt_hits(contract::SearchResponse& response, std::string_view query,
                  const std::function<uint64_t(std::string_view term)>& document_frequency);

// Whether a file problem's reason says the walk left the file out on purpose
// (a kind of file it does not index) rather than failed on it.
bool is_skip_reason(std::string_view reason);

// "unsupported_extension: 9,412 files skipped"
std::string skip_summary(std::string_view reason, uint64_t count);

// The outcome of add_resource without one entry per skipped file: `problems`
// keeps every other problem in its order, then one skip_summary per skipped
// reason that occurred; `file_problems` keeps only the entries that are not
// skips.
contract::ResourceSyncOutcome without_skipped_files(contract::ResourceSyncOutcome outcome);

}  // namespace halvex::server::mcp
