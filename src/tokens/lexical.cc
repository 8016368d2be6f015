/*
 * Splits text into lowercase search tokens and drops stopwords. Tokenizer::run walks the bytes
 * once, building either an alphanumeric word in word_ or a run of CJK characters in cjk_. Any
 * other character, or a switch from one kind to the other, flushes whatever is pending. A flushed
 * word yields itself plus its inner-separator parts of two or more bytes, and a CJK run yields
 * overlapping pairs of characters. tokens collects owned copies, and each_token passes views to a
 * callback.
 */
#include "tokens/lexical.h"

#include <algorithm>
#include <array>
#include <functional>

#include "base/text.h"

namespace halvex::lexical {
namespace {

// By byte: an ASCII byte a word is made of.
constexpr std::array<bool, 256> kAsciiWordByte = [] {
  // Built at compile time, so the main loop does one table load per byte; bytes from 0x80 up stay
  // false.
  std::array<bool, 256> out{};
  for (unsigned b = 0; b < 0x80; ++b) out[b] = is_ascii_word_byte(static_cast<unsigned char>(b));
  return out;
}();

// Kana, CJK unified ideographs with extension A, and Hangul syllables, as inclusive code point
// ranges.
inline bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF);
}


// Hands each token to `Sink` as a view that lasts until the next one.
template <class Sink>
class Tokenizer {
 public:
  explicit Tokenizer(Sink& sink) : sink_(sink) {}

  void run(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t pos = 0;
    while (pos < text.size()) {
      const unsigned char b = p[pos];
      if (b < 0x80) {
        if (kAsciiWordByte[b]) {
          // A run of ASCII word bytes joins the word whole.
          flush_cjk();
          size_t end = pos + 1;
          while (end < text.size() && kAsciiWordByte[p[end]]) ++end;
          const size_t at = word_.size();
          word_.append(text.data() + pos, end - pos);
          for (size_t i = at; i < word_.size(); ++i) {
            // Only ASCII capitals are lowered here, by adding 32, since 'A' is 0x41 and 'a' is
            // 0x61.
            if (word_[i] >= 'A' && word_[i] <= 'Z') word_[i] = static_cast<char>(word_[i] + 32);
          }
          pos = end;
          continue;
        }
        // An ASCII byte that is not a word byte ends any pending word or CJK run.
        ++pos;
        flush_word();
        flush_cjk();
        continue;
      }
      const char32_t c = base::next_char(text, pos);
      if (is_cjk(c)) {
        flush_word();
        cjk_.push_back(c);
      } else if (base::is_alphanumeric(c)) {
        flush_cjk();
        word_ += base::char_to_lowercase(c);
        word_ascii_ = false;
      } else {
        flush_word();
        flush_cjk();
      }
    }
    flush_word();
    flush_cjk();
  }

 private:
  void push(std::string_view token) {
    // Stopwords are filtered for every token alike: whole words, their parts and CJK pairs.
    if (!is_stopword(token)) sink_(token);
  }

  void flush_word() {
    if (word_.empty()) return;
    // Characters were lowered one by one; lowering the whole word again only
    // matters outside ASCII.
    if (!word_ascii_) word_ = base::to_lowercase(word_);
    const std::string_view whole = word_;
    push(whole);
    // Example: a 7-byte word with a separator at index 3 gives the whole word, then bytes 0..2 and
    // bytes 4..6; parts shorter than two bytes are dropped.
    if (std::any_of(whole.begin(), whole.end(), [](char c) { return is_inner_separator(static_cast<unsigned char>(c)); })) {
      size_t start = 0;
      for (size_t i = 0; i <= whole.size(); ++i) {
        if (i == whole.size() || is_inner_separator(static_cast<unsigned char>(whole[i]))) {
          if (i - start >= 2) push(whole.substr(start, i - start));
          start = i + 1;
        }
      }
    }
    word_.clear();
    word_ascii_ = true;
  }

  void flush_cjk() {
    if (cjk_.empty()) return;
    std::string token;
    // A lone CJK character is emitted by itself; a run of three characters, A B C, gives AB and BC
    // but not the single characters.
    if (cjk_.size() == 1) {
      base::append_utf8(token, cjk_[0]);
      push(token);
    } else {
      for (size_t i = 0; i + 1 < cjk_.size(); ++i) {
        token.clear();
        base::append_utf8(token, cjk_[i]);
        base::append_utf8(token, cjk_[i + 1]);
        push(token);
      }
    }
    cjk_.clear();
  }

  Sink& sink_;
  std::string word_;
  bool word_ascii_ = true;
  std::u32string cjk_;
};

}  // namespace

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  // Each view lasts only until the next token, so it is copied into an owned string.
  auto sink = [&](std::string_view token) { out.emplace_back(token); };
  Tokenizer<decltype(sink)>(sink).run(text);
  return out;
}

void each_token(std::string_view text, const std::function<void(std::string_view)>& f) {
  Tokenizer<const std::function<void(std::string_view)>>(f).run(text);
}

bool is_stopword(std::string_view token) {
  // Computed at compile time, so tokens longer than every stopword skip the linear search.
  static constexpr size_t kLongest = std::max_element(kStopwords.begin(), kStopwords.end(), [](auto a, auto b) {
                                       return a.size() < b.size();
                                     })->size();
  return token.size() <= kLongest && std::find(kStopwords.begin(), kStopwords.end(), token) != kStopwords.end();
}

}  // namespace halvex::lexical
