// Writes the configuration with which an agent host launches `halvex mcp`.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "server/config.h"

namespace halvex::server::integration {

Status run(const Args& args);
// Creates `path` exclusively and writes `bytes`; an existing file is never touched.
Status write_new(const std::string& path, const std::string& bytes);
// A TOML basic string: \\ \" \b \t \n \f \r escaped, other control
// characters as \uXXXX, everything else as it is.
std::string toml_quote(std::string_view s);

}  // namespace halvex::server::integration
