// Generated Markdown notes that read like a project's documentation: a large
// vocabulary (English words, their inflections, then a long tail of rarer
// made-up words) drawn with Zipf-like frequencies, identifiers in several
// styles, inline code spans, fenced code blocks, lists and links. The same
// note on every run and machine: each note has its own seed.
//
// A few strings are planted so that queries have targets: "Store::open" in
// one note in a hundred, "retry_budget_ms" in one in 250, "tombstone" at a
// middling rank. No word is "zebra" or "quokka": a query of them matches
// nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::bench {

// splitmix64: small, fast, and the same everywhere.
struct SplitMix {
  // The generator's only state: every output is a pure function of it, so two generators built
  // from the same seed give the same sequence on any machine.
  uint64_t s;
  // Advances the state by a fixed odd step, then mixes the new state through two
  // xor-shift-and-multiply rounds and a final xor-shift.
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits and scales them by 2^-53, so the result lies in [0, 1) and every value
  // is an exact double; the largest, (2^53 - 1) * 2^-53, is just below 1.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // n must be greater than zero; the result lies in [0, n).
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// The most frequent words first, roughly in the order of use in technical
// prose; the query words of the benches are among them.
inline constexpr std::string_view kBaseWords[] = {
    "the", "of", "and", "to", "a", "in", "is", "it", "that", "for", "as", "with", "be", "on", "not", "this",
    "are", "by", "or", "from", "at", "an", "can", "which", "if", "when", "you", "we", "all", "one", "has",
    "have", "will", "but", "its", "each", "file", "data", "more", "into", "there", "use", "only", "so",
    "then", "new", "also", "than", "other", "any", "they", "after", "no", "value", "time", "first", "how",
    "server", "system", "what", "does", "should", "must", "where", "set", "two", "same", "some", "these",
    "request", "index", "search", "error", "would", "may", "list", "name", "read", "write", "config", "user",
    "before", "over", "document", "partition", "memory", "query", "result", "return", "type", "path", "need",
    "way", "state", "make", "run", "call", "test", "case", "code", "line", "text", "key", "get", "used",
    "page", "client", "function", "change", "module", "record", "option", "update", "number", "version",
    "store", "token", "field", "order", "check", "start", "open", "close", "lock", "thread", "process",
    "work", "part", "point", "size", "cache", "directory", "resource", "source", "table", "entry", "without",
    "while", "because", "through", "between", "every", "most", "both", "under", "since", "until", "again",
    "still", "well", "here", "just", "like", "very", "about", "where", "why", "who", "out", "up", "down",
    "our", "their", "them", "those", "such", "own", "even", "next", "last", "long", "short", "small",
    "large", "high", "low", "old", "right", "left", "full", "empty", "true", "false", "null", "default",
    "local", "remote", "public", "private", "single", "multiple", "simple", "common", "different",
    "important", "possible", "current", "previous", "following", "specific", "general", "available",
    "known", "given", "needed", "found", "made", "kept", "left", "taken", "written", "seen", "done",
    "message", "response", "answer", "question", "problem", "reason", "result", "example", "section",
    "chapter", "note", "notes", "guide", "design", "plan", "goal", "idea", "rule", "policy", "model",
    "engine", "vector", "score", "rank", "match", "term", "word", "phrase", "anchor", "hit", "trace",
    "budget", "limit", "count", "total", "average", "median", "percent", "ratio", "byte", "bytes", "block",
    "buffer", "stream", "socket", "port", "address", "host", "network", "connection", "session", "handler",
    "router", "route", "header", "body", "status", "signal", "event", "queue", "batch", "job", "task",
    "worker", "pool", "schedule", "timer", "clock", "date", "hour", "minute", "second", "day", "week",
    "year", "crash", "recover", "recovery", "restart", "retry", "timeout", "failure", "fault", "damage",
    "repair", "rebuild", "backup", "restore", "snapshot", "journal", "commit", "transaction", "rollback",
    "checkpoint", "flush", "sync", "merge", "branch", "release", "deploy", "install", "build", "compile",
    "link", "library", "package", "binary", "script", "command", "shell", "terminal", "window", "screen",
    "input", "output", "format", "parse", "parser", "encode", "decode", "convert", "compress", "hash",
    "digest", "sign", "verify", "trust", "secret", "password", "credential", "permission", "access", "owner",
    "group", "role", "account", "profile", "setting", "settings", "preference", "feature", "flag", "switch",
    "mode", "level", "layer", "stack", "heap", "tree", "graph", "node", "edge", "root", "leaf", "child",
    "parent", "sibling", "map", "array", "vector", "string", "integer", "float", "boolean", "object",
    "class", "method", "interface", "struct", "enum", "template", "pointer", "reference", "handle", "owner",
    "scope", "context", "skill", "episode", "outcome", "evidence", "relation", "overview", "summary",
    "abstract", "detail", "details", "description", "comment", "review", "approval", "decision", "proposal",
    "conflict", "governance", "ledger", "receipt", "manifest", "registry", "catalog", "mirror", "copy",
    "move", "rename", "remove", "delete", "create", "insert", "append", "replace", "clear", "reset",
    "load", "save", "keep", "drop", "skip", "stop", "wait", "wake", "sleep", "block", "unblock", "allow",
    "deny", "refuse", "accept", "reject", "send", "receive", "fetch", "push", "pull", "poll", "watch",
    "notify", "report", "log", "warn", "debug", "trace", "measure", "bench", "profile", "sample", "metric",
    "latency", "throughput", "bandwidth", "cost", "speed", "slow", "fast", "quick", "cheap", "expensive",
    "safe", "unsafe", "correct", "wrong", "valid", "invalid", "broken", "stable", "ready", "busy", "idle",
    "alive", "dead", "clean", "dirty", "fresh", "stale", "warm", "cold", "hot", "hidden", "visible",
    "people", "team", "project", "company", "customer", "person", "developer", "engineer", "author",
    "reader", "writer", "viewer", "editor", "browser", "agent", "assistant", "tool", "tools", "plugin",
    "extension", "language", "sentence", "paragraph", "title", "heading", "table", "figure", "image",
    "picture", "color", "font", "style", "layout", "margin", "width", "height", "length", "depth", "weight",
    "world", "history", "government", "country", "city", "street", "house", "room", "door", "water",
    "light", "power", "energy", "money", "price", "market", "trade", "office", "school", "student",
    "teacher", "lesson", "course", "exam", "paper", "book", "story", "letter", "mail", "phone", "voice",
    "music", "game", "play", "sport", "field", "ground", "river", "mountain", "forest", "garden", "tree",
    "animal", "bird", "fish", "horse", "dog", "cat", "food", "bread", "apple", "coffee", "tea", "milk",
    "morning", "evening", "night", "summer", "winter", "spring", "autumn", "weather", "rain", "snow",
    "wind", "cloud", "sun", "moon", "star", "sea", "island", "bridge", "road", "train", "car", "ship",
    "plane", "journey", "travel", "visit", "meeting", "party", "friend", "family", "mother", "father",
    "child", "children", "brother", "sister", "health", "doctor", "hospital", "medicine", "body", "heart",
    "mind", "thought", "feeling", "memory", "dream", "hope", "fear", "anger", "joy", "love", "peace", "war",
    "law", "court", "judge", "police", "army", "church", "art", "science", "nature", "theory", "method",
    "experiment", "evidence", "knowledge", "truth", "fact", "opinion", "argument", "discussion", "debate",
    "configured", "configure", "configuration", "handles", "handled", "handling", "recovered", "recovers",
    "loaded", "loading", "stored", "storing", "written", "writing", "reading", "searched", "searching",
    "indexed", "indexing", "synced", "syncing", "started", "starting", "stopped", "stopping", "opened",
    "closed", "called", "calling", "returned", "returns", "failed", "fails", "crashed", "crashes",
};

// Inflections that turn a base word into a rarer one.
inline constexpr std::string_view kSuffixes[] = {"s", "ed", "ing", "er", "ly", "ment"};

// base and suffix must both be non-empty, since their first or last characters are read; for
// example "index"+"s" gives "indexes", "policy"+"s" gives "policies", "day"+"s" gives "days",
// "store"+"ing" gives "storing" and "copy"+"ed" gives "copied".
inline std::string inflected(std::string_view base, std::string_view suffix) {
  std::string w(base);
  const char last = w.back();
  // Only "ed", "ing" and "er" count as vowel suffixes here, so "store"+"ly" keeps its e and gives
  // "storely".
  const bool vowel_suffix = suffix[0] == 'e' || suffix[0] == 'i';
  // A y after a consonant, as in "policy"; "day" and a lone "y" do not qualify.
  const bool consonant_y = last == 'y' && w.size() > 1 && std::string_view("aeiou").find(w[w.size() - 2]) == std::string_view::npos;
  if (suffix == "s") {
    // Sibilant endings take "es": "class" gives "classes", "branch" gives "branches".
    if (last == 's' || last == 'x' || w.ends_with("ch") || w.ends_with("sh")) return w + "es";
    if (consonant_y) return w.substr(0, w.size() - 1) + "ies";
    return w + "s";
  }
  // Drops a final e before a vowel suffix: "store"+"ed" becomes "stor"+"ed", "stored".
  if (vowel_suffix && last == 'e') w.pop_back();
  // Only suffixes starting with 'e' turn the y into i, so "copy"+"er" gives "copier" but
  // "copy"+"ing" stays "copying".
  if (suffix[0] == 'e' && consonant_y) w.back() = 'i';
  return w + std::string(suffix);
}

// A word placed at a fixed rank, so that a query has a target of middling
// frequency (about one note in 70).
inline constexpr std::string_view kMidWord = "tombstone";
// An index into the final vocabulary: the constructor inserts the word here after the vocabulary
// is full. Under the s = 1.0 Zipf weights over 50000 ranks the normalizer is about 11.4, so each
// drawn word is this one with a chance near 1/(2001 * 11.4), about one in 22800.
inline constexpr size_t kMidWordRank = 2000;

// Syllable parts for the made-up tail of the vocabulary: each syllable is one onset plus one
// nucleus, and a word ends with one coda.
inline constexpr std::string_view kOnsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r",
                                               "s", "t", "v", "w", "br", "cl", "dr", "gr", "pl", "st", "tr", "sh"};
inline constexpr std::string_view kNuclei[] = {"a", "e", "i", "o", "u", "ai", "ou", "ea", "io"};
// Three of the twelve codas are empty, so a quarter of made-up words end on a bare vowel.
inline constexpr std::string_view kCodas[] = {"", "", "", "n", "r", "l", "s", "t", "nd", "st", "rk", "m"};

// Everything random in the constructor comes from one fixed seed, so the tables are identical on
// every construction, and note() is const and depends only on its index and those tables.
class RealisticCorpus {
 public:
  // The final size of words_; the made-up words fill the vocabulary up to this count.
  static constexpr size_t kVocabulary = 50000;
  static constexpr size_t kIdentifiers = 20000;

  // The order of steps sets the ranks: distinct base words first, then the shuffled inflections,
  // then made-up words, then the mid word inserted at its rank; the CDF is built last, over the
  // final list.
  RealisticCorpus() {
    std::vector<std::string_view> seen;
    for (std::string_view w : kBaseWords) {
      // Some base words are listed twice ("where", "result", "vector", "owner" and others); only
      // the first occurrence takes a rank.
      if (std::find(seen.begin(), seen.end(), w) != seen.end()) continue;
      seen.push_back(w);
      words_.emplace_back(w);
    }
    // Only the distinct base words are inflected; inflected forms are never inflected again.
    const size_t base = words_.size();
    // Inflected forms of the base words, in a shuffled order.
    std::vector<std::string> inflected;
    for (size_t i = 0; i < base; ++i) {
      for (std::string_view s : kSuffixes) {
        std::string w = halvex::bench::inflected(words_[i], s);
        // Drops a form that is already a base word, such as "note"+"s" = "notes" or "handle"+"s" =
        // "handles".
        if (std::find(words_.begin(), words_.end(), w) == words_.end()) inflected.push_back(std::move(w));
      }
    }
    SplitMix rng{0x5eed5eed};
    // The sort is what lets unique remove a form produced by two different bases.
    std::sort(inflected.begin(), inflected.end());
    inflected.erase(std::unique(inflected.begin(), inflected.end()), inflected.end());
    // A Fisher-Yates shuffle from the end: the element at i - 1 swaps with a random index in [0,
    // i), so inflected forms take their ranks in random rather than alphabetical order.
    for (size_t i = inflected.size(); i > 1; --i) std::swap(inflected[i - 1], inflected[rng.below(i)]);
    for (auto& w : inflected) words_.push_back(std::move(w));
    // Made-up words are not checked against earlier entries, so one string may hold more than one
    // rank.
    while (words_.size() < kVocabulary) {
      std::string w;
      // Two to four syllables and then a coda: for example "br"+"ai", "t"+"o", then "nd" gives
      // "braitond".
      const size_t syllables = 2 + rng.below(3);
      for (size_t i = 0; i < syllables; ++i) {
        w += kOnsets[rng.below(std::size(kOnsets))];
        w += kNuclei[rng.below(std::size(kNuclei))];
      }
      w += kCodas[rng.below(std::size(kCodas))];
      words_.push_back(std::move(w));
    }
    // Shifts every later word down one rank; words_ holds 50000 entries by now, so index 2000
    // exists.
    words_.insert(words_.begin() + kMidWordRank, std::string(kMidWord));
    // Drops the last made-up word so the vocabulary stays at kVocabulary.
    words_.pop_back();
    word_cdf_ = zipf(words_.size(), 1.0);

    // Identifiers from two or three content words (not the first 60 ranks,
    // which are mostly function words).
    static constexpr std::string_view kSuffixTails[] = {"id", "ms", "len", "ptr", "buf", "max", "min", "ok"};
    while (identifiers_.size() < kIdentifiers) {
      const size_t parts = 2 + rng.below(2);
      std::vector<std::string> p;
      // Parts are drawn uniformly from ranks 60 to 3059, not by Zipf weight, so the mid word at
      // rank 2000 can appear inside identifiers.
      for (size_t i = 0; i < parts; ++i) p.push_back(words_[60 + rng.below(3000)]);
      // One identifier in six gets a short tail such as "ms" or "id".
      if (rng.below(6) == 0) p.emplace_back(kSuffixTails[rng.below(std::size(kSuffixTails))]);
      std::string id;
      // The styles split 4/2/2/1/1 in ten. With parts {"retry", "budget", "ms"}, snake_case gives
      // "retry_budget_ms", camelCase "retryBudgetMs" and PascalCase "RetryBudgetMs".
      switch (rng.below(10)) {
        case 0: case 1: case 2: case 3:  // snake_case
          for (size_t i = 0; i < p.size(); ++i) id += (i ? "_" : "") + p[i];
          break;
        case 4: case 5:  // camelCase
          for (size_t i = 0; i < p.size(); ++i) id += i ? capitalized(p[i]) : p[i];
          break;
        case 6: case 7:  // PascalCase
          for (const auto& s : p) id += capitalized(s);
          break;
        case 8:  // Type::method
          id = capitalized(p[0]) + "::" + p[1];
          // Parts beyond the second join with underscores: {"store", "open", "ms"} gives
          // "Store::open_ms".
          for (size_t i = 2; i < p.size(); ++i) id += "_" + p[i];
          break;
        default:  // a path
          for (size_t i = 0; i + 1 < p.size(); ++i) id += p[i] + "/";
          // All parts but the last become directories: {"cache", "entry"} gives "cache/entry.py"
          // or "cache/entry.md" at even odds.
          id += p.back() + (rng.below(2) ? ".py" : ".md");
          break;
      }
      identifiers_.push_back(std::move(id));
    }
    // Uses a steeper exponent than the words, so the most common identifiers take a larger share
    // of the draws.
    identifier_cdf_ = zipf(identifiers_.size(), 1.1);
  }

  // The rank of a word in the vocabulary (0 is the most frequent), or -1.
  long rank_of(std::string_view word) const {
    // A linear scan over all 50000 entries that returns the first, lowest matching rank.
    for (size_t i = 0; i < words_.size(); ++i) {
      if (words_[i] == word) return static_cast<long>(i);
    }
    return -1;
  }

  // Note `i`: a Markdown text of 1 to 3 KB (`min_bytes` to `max_bytes`).
  std::string note(size_t i, size_t min_bytes = 1024, size_t max_bytes = 3072) const {
    // The seed depends only on i, so a note is the same whatever order notes are generated in;
    // note 0 uses the bare constant.
    SplitMix rng{0x243f6a8885a308d3ULL ^ (i * 0x100000001b3ULL)};
    // Requires max_bytes >= min_bytes; the target lies in [min_bytes, max_bytes], both ends
    // included.
    const size_t target = min_bytes + rng.below(max_bytes - min_bytes + 1);
    std::string text = "# " + sentence_words(rng, 2 + rng.below(4), true) + "\n\n";
    // Notes 7, 107, 207 and so on. No index meets both conditions: i % 100 == 7 makes i % 50 equal
    // 7, while i % 250 == 13 makes it 13.
    const bool plant_store_open = i % 100 == 7;
    // Notes 13, 263, 513 and so on.
    const bool plant_retry_budget = i % 250 == 13;
    size_t paragraphs = 0;
    // The check runs before each block and a block is appended whole, so the text can pass the
    // target; its size is only roughly the target.
    while (text.size() + 40 < target) {
      // Kinds 0 and 2 fall through to a plain paragraph when no block is written yet, so a note's
      // first block is always a list or a paragraph.
      const size_t kind = rng.below(10);
      if (paragraphs > 0 && kind == 0) {
        text += "## " + sentence_words(rng, 1 + rng.below(4), true) + "\n\n";
      } else if (kind == 1) {
        const size_t items = 2 + rng.below(4);
        for (size_t k = 0; k < items; ++k) text += "- " + sentence(rng, 4 + rng.below(8)) + "\n";
        text += "\n";
      } else if (kind == 2 && paragraphs > 0) {
        code_block(rng, text);
      } else {
        const size_t sentences = 2 + rng.below(4);
        for (size_t k = 0; k < sentences; ++k) text += (k ? " " : "") + sentence(rng, 6 + rng.below(14));
        if (rng.below(4) == 0) {
          // The link's directory and note numbers are random and unpadded, for example
          // "../d42/note-12345.md".
          text += " See [" + sentence_words(rng, 2, false) + "](../d" + std::to_string(rng.below(100)) + "/note-" +
                  std::to_string(rng.below(100000)) + ".md).";
        }
        text += "\n\n";
      }
      // Counts every block, headings, lists and code blocks included, so the planted sentences
      // follow the second and third blocks of any kind.
      ++paragraphs;
      if (paragraphs == 2 && plant_store_open) text += "Opening a partition calls `Store::open` once.\n\n";
      if (paragraphs == 3 && plant_retry_budget) text += "The wait is bounded by retry_budget_ms in the client.\n\n";
    }
    // Notes that end before two or three blocks still get their planted sentence, at the end; in
    // longer notes the loop added it already.
    if (plant_store_open && paragraphs < 2) text += "Opening a partition calls `Store::open` once.\n\n";
    if (plant_retry_budget && paragraphs < 3) text += "The wait is bounded by retry_budget_ms in the client.\n\n";
    return text;
  }

  // The relative path of note `i` in a tree of 100 notes to a directory.
  static std::string note_path(size_t i) {
    char buf[64];
    // Zero-padded: note 1234 gives "d012/note-01234.md".
    std::snprintf(buf, sizeof buf, "d%03zu/note-%05zu.md", i / 100, i);
    return buf;
  }

 private:
  // Cumulative sums of 1/(r+1)^s scaled so the last entry is 1. For n = 3 and s = 1 the weights 1,
  // 0.5 and 0.333 total 1.833, giving 0.545, 0.818 and 1.0.
  static std::vector<double> zipf(size_t n, double s) {
    std::vector<double> cdf(n);
    double total = 0;
    for (size_t r = 0; r < n; ++r) cdf[r] = total += 1.0 / std::pow(static_cast<double>(r + 1), s);
    for (auto& c : cdf) c /= total;
    return cdf;
  }
  static size_t draw(const std::vector<double>& cdf, double u) {
    // Returns the first rank whose cumulative weight reaches u, so with the CDF above u = 0.6
    // picks rank 1; the min keeps the index in range if u exceeds every entry.
    return std::min(cdf.size() - 1, static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin()));
  }
  static std::string capitalized(std::string w) {
    // ASCII only: a leading a-z becomes upper case, and any other first byte is left as it is.
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
    return w;
  }
  // Returns a reference into words_, valid while the corpus lives.
  const std::string& word(SplitMix& rng) const { return words_[draw(word_cdf_, rng.unit())]; }
  const std::string& identifier(SplitMix& rng) const { return identifiers_[draw(identifier_cdf_, rng.unit())]; }

  std::string sentence_words(SplitMix& rng, size_t n, bool title) const {
    std::string out;
    for (size_t k = 0; k < n; ++k) {
      if (k) out += ' ';
      // A title capitalizes every word; otherwise only the first word is capitalized.
      out += title || k == 0 ? capitalized(word(rng)) : word(rng);
    }
    return out;
  }

  // Words with now and then a comma, a number, an identifier or a code span.
  std::string sentence(SplitMix& rng, size_t n) const {
    std::string out;
    for (size_t k = 0; k < n; ++k) {
      // About one gap in 14 becomes a comma.
      if (k) out += rng.below(14) == 0 ? ", " : " ";
      // Out of 40: one is a number, one a bare identifier, one a code span, and the other 37 are
      // words. A sentence that starts with a number or an identifier is not capitalized.
      const size_t roll = rng.below(40);
      if (roll == 0) {
        // Small numbers below 100 and large ones below 100000 come at even odds.
        out += std::to_string(rng.below(rng.below(2) ? 100 : 100000));
      } else if (roll == 1) {
        out += identifier(rng);
      } else if (roll == 2) {
        out += "`" + identifier(rng) + (rng.below(3) == 0 ? "()" : "") + "`";
      } else {
        out += k == 0 ? capitalized(word(rng)) : word(rng);
      }
    }
    // Four in seven sentences end with a period; '?', '!' and ':' take one in seven each.
    static constexpr std::string_view kEnds[] = {".", ".", ".", ".", "?", "!", ":"};
    out += kEnds[rng.below(std::size(kEnds))];
    return out;
  }

  void code_block(SplitMix& rng, std::string& text) const {
    const bool python = rng.below(2) == 0;
    text += python ? "```python\n" : "```cpp\n";
    // Two to seven lines: a header line and then one to six body lines.
    const size_t lines = 2 + rng.below(6);
    for (size_t k = 0; k < lines; ++k) {
      const std::string& a = identifier(rng);
      const std::string& b = identifier(rng);
      // Copies are needed because the identifiers are references into the shared table and are
      // rewritten below.
      std::string lhs = a, rhs = b;
      for (auto* s : {&lhs, &rhs}) {
        for (char& c : *s) {
          // Path and Type::method separators become underscores, so "Store::open" appears as
          // "Store__open" and "cache/entry.py" as "cache_entry_py".
          if (c == '/' || c == '.' || c == ':') c = '_';
        }
      }
      if (python) {
        text += k == 0 ? "def " + lhs + "(" + word(rng) + ", " + word(rng) + "):\n"
                       : "    " + lhs + " = " + rhs + "(" + word(rng) + ")\n";
      } else {
        text += k == 0 ? "auto " + lhs + " = " + rhs + "(" + word(rng) + ");\n"
                       : "if (" + lhs + " > " + std::to_string(rng.below(1000)) + ") return " + rhs + ";\n";
      }
    }
    text += "```\n\n";
  }

  // Indexed by rank; word_cdf_ has the same length and gives the cumulative weight for each rank.
  std::vector<std::string> words_;
  std::vector<double> word_cdf_;
  // identifier_cdf_ runs parallel to this, one entry per identifier.
  std::vector<std::string> identifiers_;
  std::vector<double> identifier_cdf_;
};

}  // namespace halvex::bench
