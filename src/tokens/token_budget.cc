#include "tokens/token_budget.h"

#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"

namespace halvex::token_budget {
namespace {

constexpr std::string_view kUnsupportedPrefix = "unsupported context tokenizer ";
constexpr std::string_view kUnsupportedSuffix = "; supported values are cl100k_base and o200k_base";
constexpr std::string_view kCountExceedsU32 = "token count exceeds u32";
constexpr std::string_view kDecodeTruncated = "decode truncated token sequence: ";

struct Loaded {
  std::once_flag once;
  Result<std::unique_ptr<bpe::Encoding>> encoding = err("not loaded");
};

Result<const bpe::Encoding*> shared(std::string_view name, Loaded& slot) {
  std::call_once(slot.once, [&] { slot.encoding = bpe::load_builtin(name); });
  if (!slot.encoding.ok()) return err(slot.encoding.error());
  return static_cast<const bpe::Encoding*>(slot.encoding.value().get());
}

// Offset of the first byte that does not begin a complete, valid UTF-8
// sequence (the size when all of it is valid).
size_t valid_up_to(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  auto cont = [&](size_t k) { return k < n && (s[k] & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2) &&
               !(b == 0xE0 && s[i + 1] < 0xA0) && !(b == 0xED && s[i + 1] > 0x9F)) {
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3) &&
               !(b == 0xF0 && s[i + 1] < 0x90) && !(b == 0xF4 && s[i + 1] > 0x8F)) {
      i += 4;
    } else {
      break;
    }
  }
  return i;
}

std::string unsupported(std::string_view name) {
  // The name is shown the way a Rust string debug-prints; an invalid byte
  // sequence is shown as U+FFFD rather than refused a second time.
  std::string quoted = valid_up_to(name) == name.size() ? base::debug_quote(name)
                                                         : base::debug_quote(base::from_utf8_lossy(name));
  std::string out(kUnsupportedPrefix);
  out += quoted;
  out += kUnsupportedSuffix;
  return out;
}

}  // namespace

Result<const bpe::Encoding*> encoding(std::string_view name) {
  static Loaded cl100k;
  static Loaded o200k;
  if (name == kO200kBase) return shared(kO200kBase, o200k);
  if (name == kCl100kBase) return shared(kCl100kBase, cl100k);
  return err(unsupported(name));
}

Result<uint32_t> count(std::string_view name, std::string_view text) {
  HALVEX_TRY(const bpe::Encoding* enc, encoding(name));
  uint64_t n = enc->count(text);
  if (n > std::numeric_limits<uint32_t>::max()) return err(std::string(kCountExceedsU32));
  return static_cast<uint32_t>(n);
}

namespace {

// The length of the longest prefix of `text` made of at most `limit` of
// `tokens` (its encoding, at least its first `limit` tokens) that ends on a
// character boundary.
Result<size_t> kept_bytes(const bpe::Encoding& enc, const std::vector<bpe::Rank>& tokens, uint32_t limit) {
  size_t n = std::min<size_t>(tokens.size(), limit);
  if (n == 0) return size_t{0};
  std::vector<size_t> ends;
  auto decoded = enc.decode(std::span<const bpe::Rank>(tokens.data(), n), &ends);
  if (!decoded.ok()) return err(std::string(kDecodeTruncated) + decoded.error());
  const std::string& bytes = decoded.value();
  // Back off one token at a time until the prefix ends on a character
  // boundary: the prefix of n tokens is valid exactly when its end lies within
  // the valid start of the bytes, at the start of a character.
  size_t valid = valid_up_to(bytes);
  for (; n >= 1; --n) {
    size_t e = ends[n - 1];
    if (e <= valid && (e == valid || (static_cast<uint8_t>(bytes[e]) & 0xC0) != 0x80)) return e;
  }
  return size_t{0};
}

}  // namespace

Result<std::string> truncate(std::string_view name, std::string_view text, uint32_t limit) {
  if (text.empty() || limit == 0) return std::string();
  HALVEX_TRY(const bpe::Encoding* enc, encoding(name));
  HALVEX_TRY(const size_t kept, kept_bytes(*enc, enc->encode(text, limit), limit));
  return std::string(text.substr(0, kept));
}

Result<Cut> count_within(std::string_view name, std::string_view text, uint32_t limit) {
  HALVEX_TRY(const bpe::Encoding* enc, encoding(name));
  // Counting stops after token limit + 1: most texts are under the limit
  // and need nothing more.
  const uint64_t counted = enc->count_below(text, uint64_t{limit} + 1);
  if (counted <= limit) return Cut{text.size(), static_cast<uint32_t>(counted)};
  HALVEX_TRY(const size_t kept, kept_bytes(*enc, enc->encode(text, limit), limit));
  // The prefix's own encoding may end in other tokens than the text's.
  return Cut{kept, static_cast<uint32_t>(enc->count(text.substr(0, kept)))};
}

}  // namespace halvex::token_budget
