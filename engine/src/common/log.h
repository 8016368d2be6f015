// The engine's log: spdlog's default logger, unnamed, at level info, with
// spdlog's own line layout ("[<time>] [<level>] <text>"), colouring its lines
// only on a colour terminal. It writes to standard error: standard output
// belongs to the host process (it is the JSON-RPC channel of the MCP server),
// so nothing of the engine may print there.
#pragma once

#include <spdlog/spdlog.h>

namespace vectordb {

// Installs the standard-error logger as spdlog's default (once) and returns it.
spdlog::logger& engine_log();

}  // namespace vectordb
