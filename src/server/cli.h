// The command dispatcher: help, version, serve, mcp, doctor, integrate.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "server/config.h"
#include "storage/store.h"

namespace halvex::server {

inline constexpr const char* kVersion = "1.3.1";

// Runs the command named by args[1]; args[0] is the program. What the
// command throws is its failure too: kInternalErrorPrefix and what was
// thrown.
Status run(const std::vector<std::string>& args);

// Ends the program after its command failed: "halvex: ", `why` and a
// newline on stderr, then status 1 at once.
[[noreturn]] void exit_failed(const std::string& why);

// Opens the Store the identity options name (doctor, mcp).
Result<Store> open_store(const IdentityConfig& identity, const Store::Beside& beside = {});

// serve: token file, state, default partition, listener, ready, serving.
Status serve(const ServeConfig& config);

}  // namespace halvex::server
