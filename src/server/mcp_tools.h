// How the MCP tools shape what the runtime answers into what an agent host
// takes: a tool result has to fit the host's context, so documents and
// memories come back as excerpts (ContextRuntime::search_for_agent) and
// problems as counts per reason. HTTP answers keep the full forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "contract/json_value.h"
#include "contract/resources.h"
#include "runtime/runtime.h"

namespace halvex::server::mcp {

// The subject of a memory stored through `remember`: one per content, so two
// memories about different things are not rivals, while the same text
// remembered again meets its earlier memory.
inline constexpr std::string_view kMemorySubjectPrefix = "mcp-explicit-memory:";
// Hex digits of the content's SHA-256 kept in the subject.
inline constexpr size_t kMemorySubjectDigestChars = 16;
std::string memory_subject(std::string_view content);

// The outcome of add_resource as an agent host takes it, each file once:
// `file_problems` lists every file that failed (a detail that all files of
// one reason share is left out of them) and none that was skipped;
// `problems` holds one line per failure reason, with its count, the shared
// detail and the first paths ("read_failed: 100 files (stream did not
// contain valid UTF-8): a.txt, b.txt, c.txt, d.txt, e.txt and 95 more"),
// then one line per skip reason ("hidden: 3 files and 1 directory
// skipped"), naming the data directories among the excluded ones.
contract::ResourceSyncOutcome summarise_problems(runtime::ResourceAddition addition);

}  // namespace halvex::server::mcp
