#include "tokens/lexical.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace halvex::lexical {
namespace {

// Words no query term or document token is made of.
constexpr std::array<std::string_view, 17> kStopwords = {
    "a",   "an",  "or",  "to",  "of",   "in",   "on",     "is",     "be",
    "the", "and", "for", "are", "this", "that", "please", "current",
};
inline bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF);
}

inline bool is_inner_separator(char32_t c) { return c == '-' || c == '.' || c == '/' || c == '_'; }

inline bool is_ascii_alnum(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

class Tokenizer {
 public:
  explicit Tokenizer(std::vector<std::string>& out) : out_(out) {}

  void run(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t pos = 0;
    while (pos < text.size()) {
      const unsigned char b = p[pos];
      if (b < 0x80) {
        ++pos;
        if (is_ascii_alnum(b)) {
          flush_cjk();
          word_ += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
          continue;
        }
        if (is_inner_separator(b)) {
          flush_cjk();
          word_ += static_cast<char>(b);
          continue;
        }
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
  void push(std::string token) {
    if (!is_stopword(token)) out_.push_back(std::move(token));
  }

  void flush_word() {
    if (word_.empty()) return;
    // Characters were lowered one by one; lowering the whole word again only
    // matters outside ASCII.
    std::string token = word_ascii_ ? word_ : base::to_lowercase(word_);
    word_.clear();
    word_ascii_ = true;
    const std::string_view whole = token;
    if (whole.find_first_of("-./_") != std::string_view::npos) {
      std::vector<std::string> parts;
      size_t start = 0;
      for (size_t i = 0; i <= whole.size(); ++i) {
        if (i == whole.size() || is_inner_separator(static_cast<unsigned char>(whole[i]))) {
          if (i - start >= 2) parts.emplace_back(whole.substr(start, i - start));
          start = i + 1;
        }
      }
      push(std::move(token));
      for (auto& part : parts) push(std::move(part));
      return;
    }
    push(std::move(token));
  }

  void flush_cjk() {
    if (cjk_.empty()) return;
    if (cjk_.size() == 1) {
      std::string one;
      base::append_utf8(one, cjk_[0]);
      push(std::move(one));
    } else {
      for (size_t i = 0; i + 1 < cjk_.size(); ++i) {
        std::string pair;
        base::append_utf8(pair, cjk_[i]);
        base::append_utf8(pair, cjk_[i + 1]);
        push(std::move(pair));
      }
    }
    cjk_.clear();
  }

  std::vector<std::string>& out_;
  std::string word_;
  bool word_ascii_ = true;
  std::u32string cjk_;
};

}  // namespace

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  Tokenizer(out).run(text);
  return out;
}

bool is_stopword(std::string_view token) {
  return std::find(kStopwords.begin(), kStopwords.end(), token) != kStopwords.end();
}

}  // namespace halvex::lexical
