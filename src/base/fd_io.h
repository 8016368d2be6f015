// Whole writes to a file descriptor.
#pragma once

#include <string_view>

namespace halvex::base {

// Writes every byte, retrying after interruptions and short writes; answers
// 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);

}  // namespace halvex::base
