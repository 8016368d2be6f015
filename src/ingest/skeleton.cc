#include "ingest/skeleton.h"

#include <array>

#include "base/text.h"

namespace halvex::skeleton {

namespace {

constexpr std::array<std::string_view, 9> kCodeExtensions = {"c", "h", "py", "rs", "go", "ts", "js", "cpp", "java"};

constexpr std::array<std::string_view, 16> kDeclarationStarts = {
    "def ",    "async def ", "class ",      "pub fn ", "pub async fn ", "fn ",     "async fn ",        "impl ",
    "trait ",  "pub struct ", "struct ",    "enum ",   "func ",         "interface ", "export function ", "export interface ",
};

bool is_declaration(std::string_view rest) {
  for (std::string_view start : kDeclarationStarts) {
    if (rest.starts_with(start)) return true;
  }
  return rest.starts_with("type ") && rest.find(" struct {") != std::string_view::npos;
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
    std::string_view rest = base::trim_start(line);
    if (line.size() - rest.size() > 4 || !is_declaration(rest)) return;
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
