// How a kept text is stored, and its sketch. A text is stored packed: a
// varint of its length times two, plus one when it is deflated; then the
// raw deflate stream of the text (at the fastest level), or the text as it
// is. Deflated, the texts take about half their pages, and they are most of
// the database.
//
// Its sketch spares a substring test reading and inflating most texts that
// do not hold its needle: it has a bit set (by a hash) for each five bytes
// running in the text that are not all word bytes, and every such five
// bytes of the needle must have theirs set. Those bytes are what the tokens
// cannot tell: the documents holding a needle's words are its candidates
// already, but only the text says whether the words meet. A sketch is an
// eighth of its text's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace halvex::lexical_store {

// The packed form of the lowered text `lowered` into `packed`, and its
// sketch (never empty) into `sketch`. Any thread.
void pack_text(std::string_view lowered, std::string& packed, std::string& sketch);

// One needle's test of packed texts: whether a sketch lets a text hold it,
// and the texts unpacked to be searched. One thread at a time.
class Needle {
 public:
  explicit Needle(std::string_view lowered);
  ~Needle();
  Needle(const Needle&) = delete;
  Needle& operator=(const Needle&) = delete;

  // Whether a text with this sketch (never empty) may hold the needle.
  bool may_hold(std::string_view sketch) const;
  // Whether the text packed in `stored` holds the needle; nullopt when it is
  // malformed (or no memory was had for the stream).
  std::optional<bool> held_by(std::string_view stored);

 private:
  std::string_view needle_;
  z_stream z_{};
  bool ready_ = false;
  std::vector<uint32_t> grams_;  // hashes, sorted, once each
  std::string text_;             // the last text unpacked
};

}  // namespace halvex::lexical_store
