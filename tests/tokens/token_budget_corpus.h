// Deterministic text generators shared by the tokenizer tests and benchmark.
// tools/oracle/tiktoken/corpus.mjs is the same code in JavaScript: both draw
// the same random numbers in the same order and append the same text, so a
// (kind, seed, bytes) triple names one text on both sides.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::corpus {

// The whole state is one 32-bit word, and all the arithmetic wraps modulo 2^32 as uint32_t does. A
// port must wrap the same way at every step, or the sequences part after the first overflow.
class Rng {
 public:
  explicit Rng(uint32_t seed) : a_(seed) {}
  // The state steps by a fixed odd constant before each mix, so the n-th output depends only on
  // the seed and on n. Every draw anywhere in a generator shifts all later ones.
  uint32_t next() {
    a_ += 0x6d2b79f5u;
    uint32_t t = (a_ ^ (a_ >> 15)) * (1u | a_);
    t = (t + (t ^ (t >> 7)) * (61u | t)) ^ t;
    return t ^ (t >> 14);
  }
  // Returns a value in [0, n) by remainder. n must not be zero. For example, below(14) in prose
  // gives 0..13, so a sentence has 4..17 words.
  uint32_t below(uint32_t n) { return next() % n; }
  // N is taken from the array's type, so a pick always costs exactly one draw, whatever the list.
  template <class T, size_t N>
  const T& pick(const T (&list)[N]) {
    return list[below(static_cast<uint32_t>(N))];
  }

 private:
  uint32_t a_;
};

// Writes 1 to 4 UTF-8 bytes by range of the value. For example, 0x20AC is below 0x10000 and gives
// E2 82 AC: 0x20AC>>12 is 2, (0x20AC>>6)&0x3F is 0x02 and 0x20AC&0x3F is 0x2C.
inline void append_cp(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A one-character string, so that encoded code points can be joined with + in one expression.
inline std::string cp(uint32_t c) {
  std::string s;
  append_cp(s, c);
  return s;
}

// Frequent short words, a few contractions and longer words. Prose, code comments and mixed all
// draw from this one list, so its order and length are part of every text.
inline constexpr std::string_view kWords[] = {
    "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be", "by",
    "on", "not", "he", "I", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an",
    "had", "they", "you", "were", "their", "one", "all", "we", "can", "her", "has", "there", "been",
    "if", "more", "when", "will", "would", "who", "so", "no", "don't", "it's", "we'll", "they're",
    "I've", "system", "context", "server", "agent", "token", "budget", "search", "memory", "record",
    "partition", "request", "response", "document", "resource", "evidence", "selection", "retrieval",
    "index", "vector", "engine", "local", "file", "directory", "write", "read", "update", "change",
    "value", "order", "result", "error", "message", "reason", "policy", "version", "language", "model",
    "people", "world", "government", "history", "question", "number", "between", "because", "through",
    "during", "without", "however", "although", "important", "different", "following", "information",
};

// Syllables of made-up words: real prose has a long tail of words that are
// not single tokens.
inline constexpr std::string_view kSyllables[] = {
    "ka", "tor", "men", "li", "sta", "re", "qua", "bel", "dor", "fin", "gra", "hul", "ix", "jo", "ple",
    "ven", "wor", "zy", "an", "el", "ost", "und", "pri", "cre", "mo", "nat", "ser", "vit", "lun", "phe",
};

// Names for code lines; cjk also uses them upper-cased as Latin runs inside the Chinese text.
inline constexpr std::string_view kIdents[] = {
    "value", "count", "index", "buffer", "result", "token", "offset", "length", "node", "entry",
    "table", "cache", "state", "config", "reader", "writer", "item", "key", "data", "size",
};
inline constexpr std::string_view kTypes[] = {"int", "size_t", "uint32_t", "std::string",
                                                       "auto", "bool", "double", "const char*"};
inline constexpr std::string_view kOps[] = {"<", ">", "==", "!=", "<=", ">=", "&&", "||"};
inline constexpr std::string_view kArith[] = {"+", "-", "*", "/", "%", "<<"};

// Split into single characters by chars_of on first use; the picks index that vector, not these
// bytes.
inline constexpr std::string_view kHanzi =
    "的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生自会那后能对着事其里所去行过家十用发天如然作方成者多日都三小手又"
    "系统文件目录搜索记忆上下文本地服务器请求响应模型语言数据结果错误信息版本策略选择证据资源索引向量引擎读写更新改变值顺序原因问题历史世界政府人民重要不同以下";
inline constexpr std::string_view kCjkPunct[] = {"，", "。", "、", "「", "」", "：", "；", "？", "！"};

inline constexpr std::string_view kPunct[] = {
    "!", "\"", "#", "$", "%", "&", "(", ")", "*", "+", ",", "-", ".", ":", ";", "<", "=", ">", "?",
    "@", "[", "\\", "]", "^", "_", "`", "{", "|", "}", "~", "/", "//", "...", "\u2026", "\u2014",
    "\u00ab", "\u00bb", "\u201c", "\u201d", "\u00bf", "\u00a1", "\u00b7", "\u20ac", "\u00a9",
};
inline constexpr std::string_view kSpecials[] = {
    "<|endoftext|>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", "<|endofprompt|>",
    "<|im_start|>", "<|endoftext", "<|", "|>",
};
inline constexpr std::string_view kContractions[] = {
    "'s", "'S", "'t", "'T", "'re", "'RE", "'Re", "'ve", "'VE", "'m", "'M", "'ll", "'LL", "'lL",
    "'d", "'D", "'\u017f", "'x", "'", "''",
};
inline constexpr std::string_view kSpaces[] = {
    " ", "\t", "\n", "\r", "\u00a0", "\u3000", "\u2028", "\u0085", "\x0b", "\x0c", "\u180e", "\u2003"};
inline constexpr std::string_view kCodeish[] = {
    "foo/bar/baz.rs", "http://example.com/a?b=c&d=e", "a_b_c", "x.y()", "{}", "[]", "=>", "->",
    "::", "#include", "0x1F", "1e-9", "\n/", "\r\n//", "C:\\Users\\me",
};
inline constexpr std::string_view kCased[] = {
    "HTTP", "JSON", "getHTTPResponse", "XMLParser", "McDonald", "iPhone", "ABCdef", "\u01c5ungla", "\u01c4\u01c6"};
// Each pair is a first code point and a count; mixed draws first + below(count), so a pair covers
// count consecutive code points.
inline constexpr std::pair<uint32_t, uint32_t> kScripts[] = {
    {0x00c0, 0x0190},
    {0x0391, 0x0039},
    {0x0410, 0x0040},
    {0x0627, 0x0024},
    {0x0915, 0x0025},
    {0xac00, 0x2ba4},
    {0x3041, 0x0056},
    {0x30a1, 0x005a},
    {0x0e01, 0x002e},
    {0x02b0, 0x0012},
};
// Each entry is the first of ten consecutive code points; mixed adds below(10) to it.
inline constexpr uint32_t kZeros[] = {0x30, 0x660, 0x966, 0xff10};

// The characters of a UTF-8 text, each as its own string.
inline std::vector<std::string> chars_of(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    // The length comes from the lead byte alone. A continuation byte or an ASCII byte counts as
    // one. For example, the lead byte E4 of a three-byte character gives 3.
    size_t len = 1;
    auto b = static_cast<uint8_t>(s[i]);
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    // substr clamps at the end, so a sequence cut short at the end of s becomes a shorter last
    // piece instead of reading past it.
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

inline std::string capitalize(std::string_view w) {
  std::string s(w);
  // Only an ASCII lowercase first byte changes ('a' - 32 is 'A'). A quote, a digit or a multibyte
  // letter is left as it is.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 32);
  return s;
}

inline std::string repeat(std::string_view s, size_t n) {
  std::string out;
  // n of zero gives an empty string.
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Every call to the generator is its own statement below: the order in which
// random numbers are drawn must match the JavaScript side exactly.

inline std::string prose(uint32_t seed, size_t bytes) {
  Rng r(seed);
  std::string out;
  // Whole sentences are added until the size is reached, so the text can pass `bytes` by up to one
  // sentence; bytes of zero gives an empty text.
  while (out.size() < bytes) {
    uint32_t n = 4 + r.below(14);
    for (uint32_t i = 0; i < n; ++i) {
      // Out of 40: 1 number, 1 quoted word, 8 made-up words of syllables and 30 real words.
      uint32_t k = r.below(40);
      std::string w;
      if (k == 0) {
        w = std::to_string(r.below(10000));
      } else if (k == 1) {
        w = "\"" + std::string(r.pick(kWords)) + "\"";
      } else if (k < 10) {
        // Two to four syllables, each its own draw.
        uint32_t syllables = 2 + r.below(3);
        for (uint32_t s = 0; s < syllables; ++s) w += r.pick(kSyllables);
      } else {
        w = std::string(r.pick(kWords));
      }
      if (i == 0) w = capitalize(w);
      out += w;
      // The separator is drawn only between words, so the number of draws per sentence depends on
      // n; one in twelve is a comma.
      if (i + 1 < n) out += r.below(12) == 0 ? ", " : " ";
    }
    static constexpr std::string_view ends[] = {".", ".", ".", "?", "!"};
    out += r.pick(ends);
    // One sentence in six ends a paragraph.
    out += r.below(6) == 0 ? "\n\n" : " ";
  }
  return out;
}

inline std::string code(uint32_t seed, size_t bytes) {
  Rng r(seed);
  std::string out;
  // Carried across lines. Blocks still open when the size is reached stay unclosed, so the text
  // need not be balanced code.
  int depth = 0;
  auto id = [&] {
    std::string base;
    if (r.below(3) == 0) {
      // head and tail are drawn in separate statements because C++ leaves unspecified which
      // operand of head + capitalize(tail) is evaluated first.
      std::string head(r.pick(kSyllables));
      std::string tail(r.pick(kSyllables));
      base = head + capitalize(tail);
    } else {
      base = r.pick(kIdents);
    }
    // A third of the names get a numeric suffix from 0 to 99, drawn after the base.
    if (r.below(3) == 0) return base + "_" + std::to_string(r.below(100));
    return base;
  };
  // Half the operands are integer literals 0..999, half are names.
  auto operand = [&] { return r.below(2) == 0 ? std::to_string(r.below(1000)) : id(); };
  auto args = [&] {
    // Zero to three arguments.
    uint32_t n = r.below(4);
    std::string a;
    for (uint32_t i = 0; i < n; ++i) {
      if (i) a += ", ";
      a += id();
    }
    return a;
  };
  while (out.size() < bytes) {
    // Built before k is drawn, from the depth that the previous line left.
    std::string indent = repeat("    ", static_cast<size_t>(depth));
    // 0 comment, 1-2 open a block, 3 close one, 4 return, 5-6 declaration, 7 method call, 8
    // printf. A 9, or a 3 at depth zero, leaves the line empty, giving a blank line.
    uint32_t k = r.below(10);
    std::string line;
    if (k == 0) {
      uint32_t n = 3 + r.below(8);
      std::string w;
      for (uint32_t i = 0; i < n; ++i) {
        if (i) w += " ";
        w += r.pick(kWords);
      }
      line = indent + "// " + w;
    } else if (k == 1 || k == 2) {
      // Nesting stops at four levels; past that the same draw yields a break line instead of a new
      // block.
      if (depth < 4) {
        if (k == 1) {
          std::string a = id();
          std::string op(r.pick(kOps));
          std::string b = operand();
          line = indent + "if (" + a + " " + op + " " + b + ") {";
        } else {
          line = indent + "for (size_t i = 0; i < " + id() + ".size(); ++i) {";
        }
        ++depth;
      } else {
        line = indent + "break;";
      }
    } else if (k == 3) {
      if (depth > 0) {
        --depth;
        // Uses the lowered depth, so the closing brace lines up with the line that opened the
        // block.
        line = repeat("    ", static_cast<size_t>(depth)) + "}";
      }
    } else if (k == 4) {
      std::string f = id();
      std::string a = args();
      line = indent + "return " + f + "(" + a + ");";
    } else if (k == 5 || k == 6) {
      std::string t(r.pick(kTypes));
      std::string name = id();
      std::string a = operand();
      std::string op(r.pick(kArith));
      std::string b = operand();
      line = indent + t + " " + name + " = " + a + " " + op + " " + b + ";";
    } else if (k == 7) {
      std::string obj = id();
      std::string m = id();
      std::string a = args();
      line = indent + obj + "." + m + "(" + a + ");";
    } else if (k == 8) {
      std::string a = id();
      std::string b = id();
      // The backslash is escaped, so the text holds a backslash and an n inside the string
      // literal, not a newline.
      line = indent + "std::printf(\"" + a + ": %d\\n\", " + b + ");";
    }
    out += line;
    out += "\n";
  }
  return out;
}

inline std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

inline std::string cjk(uint32_t seed, size_t bytes) {
  Rng r(seed);
  std::string out;
  // Static, so the split runs once and is shared by every later call.
  static const std::vector<std::string> hanzi = chars_of(kHanzi);
  while (out.size() < bytes) {
    // Each sentence has 6 to 30 items and ends with the ideographic full stop, followed by a
    // newline one time in eight.
    uint32_t n = 6 + r.below(25);
    for (uint32_t i = 0; i < n; ++i) {
      // Out of 30: 1 punctuation mark, 1 number, 1 upper-cased identifier and 27 Chinese
      // characters.
      uint32_t k = r.below(30);
      if (k == 0) {
        out += r.pick(kCjkPunct);
      } else if (k == 1) {
        out += std::to_string(r.below(3000));
      } else if (k == 2) {
        out += to_upper_ascii(r.pick(kIdents));
      } else {
        out += hanzi[r.below(static_cast<uint32_t>(hanzi.size()))];
      }
    }
    out += r.below(8) == 0 ? "。\n" : "。";
  }
  return out;
}

inline std::string nospace(uint32_t seed, size_t bytes) {
  Rng r(seed);
  std::string out;
  out.reserve(bytes);
  // Unlike the other kinds, the size is exactly `bytes`: one lowercase letter and one draw per
  // byte.
  for (size_t i = 0; i < bytes; ++i) out += static_cast<char>('a' + r.below(26));
  return out;
}

inline std::string mixed(uint32_t seed, size_t bytes) {
  Rng r(seed);
  std::string out;
  static const std::vector<std::string> hanzi = chars_of(kHanzi);
  while (out.size() < bytes) {
    // Each step chooses one of sixteen kinds of piece, so the text changes class every few
    // characters.
    uint32_t k = r.below(16);
    if (k == 0 || k == 1) {
      out += r.pick(kWords);
      out += " ";
    } else if (k == 2) {
      uint32_t n = 1 + r.below(12);
      for (uint32_t i = 0; i < n; ++i) out += r.pick(kSpaces);
    } else if (k == 3) {
      uint32_t n = 1 + r.below(10);
      for (uint32_t i = 0; i < n; ++i) out += hanzi[r.below(static_cast<uint32_t>(hanzi.size()))];
    } else if (k == 4) {
      uint32_t e = r.below(6);
      if (e == 0) {
        out += "\U0001f469\u200d\U0001f4bb";
      } else if (e == 1) {
        uint32_t a = r.below(26);
        uint32_t b = r.below(26);
        // Both code points come from the same 26-wide range, drawn a then b in separate statements
        // to fix their order.
        out += cp(0x1f1e6 + a) + cp(0x1f1e6 + b);
      } else if (e == 2) {
        out += "\U0001f44b" + cp(0x1f3fb + r.below(5));
      } else if (e == 3) {
        out += "\u2764\ufe0f";
      } else {
        out += cp(0x1f300 + r.below(0x250));
      }
    } else if (k == 5) {
      uint32_t zero = r.pick(kZeros);
      uint32_t n = 1 + r.below(12);
      // One to twelve characters, all from the ten-wide run of one entry of kZeros, with one of
      // the tail strings after them one time in four.
      for (uint32_t i = 0; i < n; ++i) out += cp(zero + r.below(10));
      if (r.below(4) == 0) {
        static constexpr std::string_view tail[] = {"\u216b", "\u00bd", "\u00b2", "."};
        out += r.pick(tail);
      }
    } else if (k == 6) {
      out += r.pick(kPunct);
    } else if (k == 7) {
      out += r.pick(kSpecials);
    } else if (k == 8) {
      out += r.pick(kContractions);
    } else if (k == 9 || k == 10) {
      auto [first, count] = r.pick(kScripts);
      uint32_t n = 1 + r.below(8);
      for (uint32_t i = 0; i < n; ++i) {
        out += cp(first + r.below(count));
        // Only for the pair starting at 0x0915, each character has an even chance of a second code
        // point from a 15-wide range after it.
        if (first == 0x0915 && r.below(2) == 0) out += cp(0x093e + r.below(15));
      }
      if (r.below(2) == 0) out += " ";
    } else if (k == 11) {
      uint32_t n = 1 + r.below(3);
      // One to three code points from a 0x70-wide range, with no base character put before them.
      for (uint32_t i = 0; i < n; ++i) out += cp(0x300 + r.below(0x70));
    } else if (k == 12) {
      out += r.pick(kCased);
      static constexpr std::string_view after[] = {" ", "", "'s", "\n"};
      out += r.pick(after);
    } else if (k == 13) {
      uint32_t which = r.below(4);
      // which == 0 gives a long run of 50 to 349 spaces; the other units repeat 1 to 20 times. For
      // example, which 3 with n 5 adds ten bytes of "\r\n".
      uint32_t n = which == 0 ? 50 + r.below(300) : 1 + r.below(20);
      static constexpr std::string_view unit[] = {" ", "\n", "\t", "\r\n"};
      out += repeat(unit[which], n);
    } else if (k == 14) {
      out += r.pick(kCodeish);
    } else {
      uint32_t n = 1 + r.below(20);
      // Printable ASCII without space: 0x21 plus 0..93 covers '!' to '~'.
      for (uint32_t i = 0; i < n; ++i) out += static_cast<char>(0x21 + r.below(94));
    }
  }
  return out;
}

// A generated text by kind name ("prose", "code", "cjk", "nospace",
// "mixed"); empty for an unknown kind.
inline std::string generate(std::string_view kind, uint32_t seed, size_t bytes) {
  // Names must match exactly, case included.
  if (kind == "prose") return prose(seed, bytes);
  if (kind == "code") return code(seed, bytes);
  if (kind == "cjk") return cjk(seed, bytes);
  if (kind == "nospace") return nospace(seed, bytes);
  if (kind == "mixed") return mixed(seed, bytes);
  return {};
}

}  // namespace halvex::corpus
