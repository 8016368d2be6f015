#include "ingest/skeleton.h"

#include <array>
#include <optional>

#include "base/text.h"

namespace halvex::skeleton {

namespace {

constexpr std::array<std::string_view, 9> kCodeExtensions = {"c", "h", "py", "rs", "go", "ts", "js", "cpp", "java"};

constexpr std::array<std::string_view, 16> kDeclarationStarts = {
    "def ",    "async def ", "class ",      "pub fn ", "pub async fn ", "fn ",     "async fn ",        "impl ",
    "trait ",  "pub struct ", "struct ",    "enum ",   "func ",         "interface ", "export function ", "export interface ",
};

bool is_declaration(std::string_view rest) {
  // Most lines begin with none of the declarations' first letters.
  if (rest.empty()) return false;
  switch (rest[0]) {
    case 'a': case 'c': case 'd': case 'e': case 'f': case 'i': case 'p': case 's': case 't':
      break;
    default:
      return false;
  }
  for (std::string_view start : kDeclarationStarts) {
    if (rest.starts_with(start)) return true;
  }
  return rest.starts_with("type ") && rest.find(" struct {") != std::string_view::npos;
}

// Where the white space (Unicode White_Space) that begins `line` ends, once
// past four bytes no further: a line indented deeper begins no declaration.
size_t indent_end(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i <= 4) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x80) {
      if (b != ' ' && (b < 0x09 || b > 0x0D)) break;
      ++i;
      continue;
    }
    size_t next = i;
    const std::optional<char32_t> c = base::try_next_char(line, next);
    if (!c || !base::is_whitespace(*c)) break;
    i = next;
  }
  return i;
}

}  // namespace

bool is_code(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  for (std::string_view code : kCodeExtensions) {
    if (ext == code) return true;
  }
  return false;
}

std::string extract(std::string_view text) {
  std::string out;
  bool full = false;
  for_each_line(text, [&](std::string_view line) {
    if (full) return;
    const size_t indent = indent_end(line);
    if (indent > 4 || !is_declaration(line.substr(indent))) return;
    out += base::trim_end(line);
    out += '\n';
    if (out.size() >= kMaxSkeletonBytes) {
      size_t cut = kMaxSkeletonBytes;
      // Back to the start of the character that straddles the limit.
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
      out.resize(cut);
      full = true;
    }
  });
  return out;
}

}  // namespace halvex::skeleton
