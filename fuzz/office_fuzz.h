// Shared pieces of the document-converter fuzz targets: turning fuzz input
// into archives, and the checks every converter output must pass.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/office_zip.h"
#include "base/result.h"

namespace office_fuzz {

// Splits at byte 0x01, which well-formed XML never holds.
inline std::vector<std::string> pieces(std::string_view data) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = data.find('\x01', from);
    out.emplace_back(data.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// An archive in which piece i is the content of every name in names[i]; or,
// when the first byte is odd, the bytes themselves as a raw archive. Entries
// are stored unless bits 1 and 2 of the first byte are set (deflating is
// slow enough to starve the fuzzer).
inline std::string archive(const uint8_t* data, size_t size,
                           const std::vector<std::vector<std::string>>& names) {
  if (size == 0) return {};
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) return std::string(rest);
  office_test::Entries entries;
  auto parts = pieces(rest);
  for (size_t i = 0; i < parts.size() && i < names.size(); ++i) {
    for (const auto& n : names[i]) entries.emplace_back(n, parts[i]);
  }
  if (entries.empty()) return {};
  return office_test::make_zip(entries, (data[0] & 6) != 6);
}

inline bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Markdown must be UTF-8; an error must be one line.
inline void check(const halvex::Result<std::string>& r) {
  if (r.ok()) {
    if (!valid_utf8(r.value())) std::abort();
  } else if (r.error().empty() || r.error().find('\n') != std::string::npos) {
    std::abort();
  }
}

}  // namespace office_fuzz
