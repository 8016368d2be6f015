// The declaration lines of a code file, which stand for the file in its
// directory's overview.
// No lock: the calls touch only their arguments.
#pragma once

#include <string>
#include <string_view>

namespace halvex::skeleton {

inline constexpr size_t kMaxSkeletonBytes = 4000;

// True when the extension (after the last ".", or the whole name) is one of
// the code extensions, compared exactly.
bool is_code(std::string_view name);

// The lines, indented by at most four bytes, that begin a declaration; each
// kept with its indentation, without trailing white space, ended by LF. At
// most kMaxSkeletonBytes, cut back to a character boundary.
std::string extract(std::string_view text);

// Splits at LF, dropping a CR before the LF; a final LF adds no empty line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

}  // namespace halvex::skeleton
