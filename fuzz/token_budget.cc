// Feeds arbitrary bytes to the tokenizer under both vocabularies: encoding
// never fails or loses a byte, the count agrees with the tokens, and every
// truncation is a valid UTF-8 prefix of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tokens/bpe.h"
#include "tokens/token_budget.h"

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto cont = [&](size_t k) { return k < s.size() && (p[k] & 0xC0) == 0x80; };
  while (i < s.size()) {
    uint8_t b = p[i];
    if (b < 0x80) {
      i += 1;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2) && !(b == 0xE0 && p[i + 1] < 0xA0) &&
               !(b == 0xED && p[i + 1] > 0x9F)) {
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3) &&
               !(b == 0xF0 && p[i + 1] < 0x90) && !(b == 0xF4 && p[i + 1] > 0x8F)) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t limit = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    auto enc = halvex::token_budget::encoding(name);
    if (!enc.ok()) std::abort();
    auto tokens = (*enc)->encode(text);
    auto back = (*enc)->decode(tokens);
    if (!back.ok() || *back != text) std::abort();
    auto n = halvex::token_budget::count(name, text);
    if (!n.ok() || *n != tokens.size()) std::abort();
    auto cut = halvex::token_budget::truncate(name, text, limit);
    if (!cut.ok() || !valid_utf8(*cut) || text.substr(0, cut->size()) != *cut) std::abort();
  }
  return 0;
}
