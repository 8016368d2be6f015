// Rust's io::Error display for an OS error: the host's strerror text followed
// by " (os error N)".
#pragma once

#include <string>

namespace halvex::base {

std::string os_error_text(int errnum);
// The host's strerror text alone, as other libraries quote it.
std::string os_error_description(int errnum);

}  // namespace halvex::base
