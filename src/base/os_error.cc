#include "base/os_error.h"

#include <string.h>

namespace halvex::base {

std::string os_error_text(int errnum) {
  return os_error_description(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_description(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(errnum, buf, sizeof buf);
}

}  // namespace halvex::base
