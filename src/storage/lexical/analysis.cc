/*
 * Turns a text into the Prepared record the lexical index writes, reading invalid UTF-8 lossily
 * first. Its digest hashes the content alone, while its id also hashes the uri. Each distinct
 * token is counted, and the text is packed lowered only when it is short enough.
 */
#include "storage/lexical/analysis.h"

#include <unordered_map>

#include "base/hash.h"
#include "base/text.h"
#include "storage/lexical/packed_text.h"
#include "storage/lexical/stored_texts.h"
#include "storage/lexical/waiting_lists.h"
#include "tokens/lexical.h"

namespace halvex::lexical_store {

std::string text_digest(std::string_view text) {
  // A valid text is its own lossy reading: no copy of it is made.
  if (base::is_valid_utf8(text)) return base::sha256_hex(text);
  return base::sha256_hex(base::from_utf8_lossy(text));
}

Prepared analyse(std::string_view uri, std::string_view text) {
  Prepared a;
  a.uri = uri;
  a.text_bytes = text.size();
  std::string lossy;
  std::string_view content = text;
  if (!base::is_valid_utf8(text)) {
    lossy = base::from_utf8_lossy(text);
    content = lossy;
  }
  a.content_bytes = content.size();
  a.digest = base::sha256_hex(content);
  base::Sha256 h;
  h.update(uri);
  // The NUL keeps uri and content apart in the id, so "ab" with "c" and "a" with "bc" hash
  // differently.
  h.update(std::string_view("\0", 1));
  h.update(content);
  a.id = "ctx-" + h.finish_hex();
  // Transparent hashing lets find take each token as a view, without building a string for it.
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>> counted;
  lexical::each_token(content, [&](std::string_view t) {
    ++a.length;
    if (auto it = counted.find(t); it != counted.end()) {
      ++it->second;
    } else {
      counted.emplace(t, 1);
    }
  });
  a.counts.reserve(counted.size());
  a.hashes.reserve(counted.size());
  // Extracting moves each key out, not copying it; hashes[i] stays paired with counts[i], in the
  // map's order.
  while (!counted.empty()) {
    auto node = counted.extract(counted.begin());
    a.hashes.push_back(term_hash(node.key()));
    a.counts.emplace_back(std::move(node.key()), node.mapped());
  }
  // A longer text leaves packed and sketch empty.
  if (content.size() <= kKeptTextMax) pack_text(base::to_lowercase(content), a.packed, a.sketch);
  return a;
}

}  // namespace halvex::lexical_store
