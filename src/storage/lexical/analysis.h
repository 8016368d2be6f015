// What the lexical index works out from a text before it writes it: its
// tokens with their counts, its digest and id, and (for a text it keeps)
// its packed lowered form and sketch. Pure; made ahead on any thread, it
// spares the writer the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::lexical_store {

struct Prepared {
  std::string uri;
  size_t text_bytes = 0;     // as given
  size_t content_bytes = 0;  // read as lossy UTF-8
  std::string packed;        // lowered, of a text the index keeps
  std::string sketch;        // of that text
  std::string id;
  std::string digest;
  uint32_t length = 0;
  std::vector<std::pair<std::string, uint32_t>> counts;  // by token
  std::vector<uint64_t> hashes;                          // of the tokens, by term_hash()
};

Prepared analyse(std::string_view uri, std::string_view text);

// The digest the index keeps of `text`: the hex SHA-256 of its lossy
// UTF-8 reading.
std::string text_digest(std::string_view text);

}  // namespace halvex::lexical_store
