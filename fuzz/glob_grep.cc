// Feeds arbitrary bytes to the glob compiler (both flavours), to ignore-file
// lines and to the built-in line searcher, and checks what must always hold:
// a glob without "/" and "**" never matches across a "/", and every reported
// line is one UTF-8 line whose number is larger than the one before.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "ghcore/core/glob.h"
#include "ghcore/plugins/localfs/ignore.h"
#include "ghcore/plugins/localfs/line_search.h"

namespace {

using namespace ghcore;

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_glob(std::string_view pattern, std::string_view path) {
  for (auto flavor : {glob::Flavor::Glob, glob::Flavor::Gitignore}) {
    auto m = glob::Matcher::compile(pattern, flavor);
    if (!m.ok()) {
      check(m.error().starts_with("error parsing glob '"));
      continue;
    }
    const bool matched = m.value().matches(path);
    if (flavor == glob::Flavor::Glob && pattern.find('/') == std::string_view::npos &&
        pattern.find("**") == std::string_view::npos && path.find('/') != std::string_view::npos) {
      check(!matched);
    }
  }
  auto prepared = glob::PreparedGlob::create(pattern);
  if (prepared.ok()) (void)prepared.value().matches(glob::normalize_rel_path(path));
}

void fuzz_ignore(std::string_view text, std::string_view path) {
  localfs::IgnoreRules rules;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    rules.add_line(text.substr(start, nl - start));
    start = nl + 1;
  }
  (void)rules.matched(path, false);
  (void)rules.matched(path, true);
}

void fuzz_search(std::string_view pattern, std::string_view content, bool case_insensitive) {
  auto matcher = localfs::LineMatcher::compile(pattern, case_insensitive);
  if (!matcher.ok()) return;
  const int fd = ::memfd_create("fuzz", 0);
  if (fd < 0) return;
  if (::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
      ::lseek(fd, 0, SEEK_SET) == 0) {
    uint64_t last = 0;
    localfs::search_fd(fd, matcher.value(), [&](uint64_t line, std::string_view text) {
      check(line > last);
      check(text.find('\n') == std::string_view::npos);
      check(halvex::base::is_valid_utf8(text));
      last = line;
      return true;
    });
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the target; a NUL splits pattern from subject.
  const size_t split = in.find('\0');
  const std::string_view first = in.substr(0, split);
  const std::string_view second = split == std::string_view::npos ? std::string_view() : in.substr(split + 1);
  switch (data[0] % 4) {
    case 0: fuzz_glob(first, second); break;
    case 1: fuzz_ignore(first, second); break;
    case 2: fuzz_search(first, second, false); break;
    default: fuzz_search(first, second, true); break;
  }
  return 0;
}
