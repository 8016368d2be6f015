// Rust's io::Error display for an OS error: the host's strerror text followed
// by " (os error N)".
#pragma once

#include <string>

namespace halvex::base {

std::string os_error_text(int errnum);

}  // namespace halvex::base
