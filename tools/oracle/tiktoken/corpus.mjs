// Deterministic text generators. tests/tokens/token_budget_corpus.h is the same
// code in C++: both must draw the same random numbers in the same order and
// append the same text, so that a (kind, seed, bytes) triple names one text.

export function rng(seed) {
  let a = seed >>> 0;
  return {
    next() {
      a = (a + 0x6d2b79f5) >>> 0;
      let t = Math.imul(a ^ (a >>> 15), 1 | a) >>> 0;
      t = ((t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t) >>> 0;
      return (t ^ (t >>> 14)) >>> 0;
    },
    below(n) {
      return this.next() % n;
    },
  };
}

export const WORDS = [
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
];

// Syllables of made-up words: real prose has a long tail of words that are
// not single tokens.
export const SYLLABLES = [
  "ka", "tor", "men", "li", "sta", "re", "qua", "bel", "dor", "fin", "gra", "hul", "ix", "jo", "ple",
  "ven", "wor", "zy", "an", "el", "ost", "und", "pri", "cre", "mo", "nat", "ser", "vit", "lun", "phe",
];

export const IDENTS = [
  "value", "count", "index", "buffer", "result", "token", "offset", "length", "node", "entry",
  "table", "cache", "state", "config", "reader", "writer", "item", "key", "data", "size",
];
export const TYPES = ["int", "size_t", "uint32_t", "std::string", "auto", "bool", "double", "const char*"];
export const OPS = ["<", ">", "==", "!=", "<=", ">=", "&&", "||"];
export const ARITH = ["+", "-", "*", "/", "%", "<<"];

export const HANZI =
  "的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生自会那后能对着事其里所去行过家十用发天如然作方成者多日都三小手又" +
  "系统文件目录搜索记忆上下文本地服务器请求响应模型语言数据结果错误信息版本策略选择证据资源索引向量引擎读写更新改变值顺序原因问题历史世界政府人民重要不同以下";
export const CJK_PUNCT = ["，", "。", "、", "「", "」", "：", "；", "？", "！"];

export const PUNCT = [
  "!", "\"", "#", "$", "%", "&", "(", ")", "*", "+", ",", "-", ".", ":", ";", "<", "=", ">", "?",
  "@", "[", "\\", "]", "^", "_", "`", "{", "|", "}", "~", "/", "//", "...", "\u2026", "\u2014",
  "\u00ab", "\u00bb", "\u201c", "\u201d", "\u00bf", "\u00a1", "\u00b7", "\u20ac", "\u00a9",
];
export const SPECIALS = [
  "<|endoftext|>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", "<|endofprompt|>",
  "<|im_start|>", "<|endoftext", "<|", "|>",
];
export const CONTRACTIONS = [
  "'s", "'S", "'t", "'T", "'re", "'RE", "'Re", "'ve", "'VE", "'m", "'M", "'ll", "'LL", "'lL",
  "'d", "'D", "'\u017f", "'x", "'", "''",
];
export const SPACES = [" ", "\t", "\n", "\r", "\u00a0", "\u3000", "\u2028", "\u0085", "\u000b", "\u000c", "\u180e", "\u2003"];
export const CODEISH = [
  "foo/bar/baz.rs", "http://example.com/a?b=c&d=e", "a_b_c", "x.y()", "{}", "[]", "=>", "->",
  "::", "#include", "0x1F", "1e-9", "\n/", "\r\n//", "C:\\Users\\me",
];
export const CASED = ["HTTP", "JSON", "getHTTPResponse", "XMLParser", "McDonald", "iPhone", "ABCdef", "\u01c5ungla", "\u01c4\u01c6"];
// Scripts as [first code point, count].
export const SCRIPTS = [
  [0x00c0, 0x0190], // Latin-1 letters and Latin Extended-A/B
  [0x0391, 0x0039], // Greek
  [0x0410, 0x0040], // Cyrillic
  [0x0627, 0x0024], // Arabic letters
  [0x0915, 0x0025], // Devanagari consonants
  [0xac00, 0x2ba4], // Hangul syllables
  [0x3041, 0x0056], // Hiragana
  [0x30a1, 0x005a], // Katakana
  [0x0e01, 0x002e], // Thai
  [0x02b0, 0x0012], // modifier letters
];
// Digits of several scripts, as the code point of zero.
export const ZEROS = [0x30, 0x660, 0x966, 0xff10];

function cp(c) {
  return String.fromCodePoint(c);
}

class Out {
  constructor() {
    this.parts = [];
    this.bytes = 0;
  }
  add(s) {
    this.parts.push(s);
    this.bytes += Buffer.byteLength(s, "utf8");
  }
  text() {
    return this.parts.join("");
  }
}

function capitalize(w) {
  const c = w.charCodeAt(0);
  if (c >= 0x61 && c <= 0x7a) return String.fromCharCode(c - 32) + w.slice(1);
  return w;
}

export function prose(seed, bytes) {
  const r = rng(seed);
  const out = new Out();
  while (out.bytes < bytes) {
    const n = 4 + r.below(14);
    for (let i = 0; i < n; i++) {
      const k = r.below(40);
      let w;
      if (k === 0) w = String(r.below(10000));
      else if (k === 1) w = '"' + WORDS[r.below(WORDS.length)] + '"';
      else if (k < 10) {
        const syllables = 2 + r.below(3);
        w = "";
        for (let s = 0; s < syllables; s++) w += SYLLABLES[r.below(SYLLABLES.length)];
      } else w = WORDS[r.below(WORDS.length)];
      if (i === 0) w = capitalize(w);
      out.add(w);
      if (i + 1 < n) out.add(r.below(12) === 0 ? ", " : " ");
    }
    const end = [".", ".", ".", "?", "!"][r.below(5)];
    out.add(end);
    out.add(r.below(6) === 0 ? "\n\n" : " ");
  }
  return out.text();
}

export function code(seed, bytes) {
  const r = rng(seed);
  const out = new Out();
  let depth = 0;
  const id = () => {
    let base;
    if (r.below(3) === 0) {
      const head = SYLLABLES[r.below(SYLLABLES.length)];
      const tail = SYLLABLES[r.below(SYLLABLES.length)];
      base = head + capitalize(tail);
    } else {
      base = IDENTS[r.below(IDENTS.length)];
    }
    if (r.below(3) === 0) return base + "_" + String(r.below(100));
    return base;
  };
  const operand = () => (r.below(2) === 0 ? String(r.below(1000)) : id());
  const args = () => {
    const n = r.below(4);
    const a = [];
    for (let i = 0; i < n; i++) a.push(id());
    return a.join(", ");
  };
  while (out.bytes < bytes) {
    const indent = "    ".repeat(depth);
    const k = r.below(10);
    let line;
    if (k === 0) {
      const n = 3 + r.below(8);
      const w = [];
      for (let i = 0; i < n; i++) w.push(WORDS[r.below(WORDS.length)]);
      line = indent + "// " + w.join(" ");
    } else if (k === 1 || k === 2) {
      if (depth < 4) {
        if (k === 1) {
          const a = id();
          const op = OPS[r.below(OPS.length)];
          const b = operand();
          line = indent + "if (" + a + " " + op + " " + b + ") {";
        } else {
          line = indent + "for (size_t i = 0; i < " + id() + ".size(); ++i) {";
        }
        depth++;
      } else {
        line = indent + "break;";
      }
    } else if (k === 3) {
      if (depth > 0) {
        depth--;
        line = "    ".repeat(depth) + "}";
      } else {
        line = "";
      }
    } else if (k === 4) {
      const f = id();
      line = indent + "return " + f + "(" + args() + ");";
    } else if (k === 5 || k === 6) {
      const t = TYPES[r.below(TYPES.length)];
      const name = id();
      const a = operand();
      const op = ARITH[r.below(ARITH.length)];
      const b = operand();
      line = indent + t + " " + name + " = " + a + " " + op + " " + b + ";";
    } else if (k === 7) {
      const obj = id();
      const m = id();
      line = indent + obj + "." + m + "(" + args() + ");";
    } else if (k === 8) {
      const a = id();
      const b = id();
      line = indent + 'std::printf("' + a + ': %d\\n", ' + b + ");";
    } else {
      line = "";
    }
    out.add(line + "\n");
  }
  return out.text();
}

export function cjk(seed, bytes) {
  const r = rng(seed);
  const out = new Out();
  const hanzi = Array.from(HANZI);
  while (out.bytes < bytes) {
    const n = 6 + r.below(25);
    for (let i = 0; i < n; i++) {
      const k = r.below(30);
      if (k === 0) out.add(CJK_PUNCT[r.below(CJK_PUNCT.length)]);
      else if (k === 1) out.add(String(r.below(3000)));
      else if (k === 2) out.add(IDENTS[r.below(IDENTS.length)].toUpperCase());
      else out.add(hanzi[r.below(hanzi.length)]);
    }
    out.add(r.below(8) === 0 ? "。\n" : "。");
  }
  return out.text();
}

export function nospace(seed, bytes) {
  const r = rng(seed);
  const out = [];
  for (let i = 0; i < bytes; i++) out.push(String.fromCharCode(0x61 + r.below(26)));
  return out.join("");
}

export function mixed(seed, bytes) {
  const r = rng(seed);
  const out = new Out();
  const hanzi = Array.from(HANZI);
  const pick = (list) => list[r.below(list.length)];
  while (out.bytes < bytes) {
    const k = r.below(16);
    if (k === 0 || k === 1) {
      out.add(pick(WORDS));
      out.add(" ");
    } else if (k === 2) {
      const n = 1 + r.below(12);
      for (let i = 0; i < n; i++) out.add(pick(SPACES));
    } else if (k === 3) {
      const n = 1 + r.below(10);
      for (let i = 0; i < n; i++) out.add(hanzi[r.below(hanzi.length)]);
    } else if (k === 4) {
      const e = r.below(6);
      if (e === 0) out.add("\u{1f469}\u200d\u{1f4bb}");
      else if (e === 1) out.add(cp(0x1f1e6 + r.below(26)) + cp(0x1f1e6 + r.below(26)));
      else if (e === 2) out.add("\u{1f44b}" + cp(0x1f3fb + r.below(5)));
      else if (e === 3) out.add("\u2764\ufe0f");
      else out.add(cp(0x1f300 + r.below(0x250)));
    } else if (k === 5) {
      const zero = pick(ZEROS);
      const n = 1 + r.below(12);
      for (let i = 0; i < n; i++) out.add(cp(zero + r.below(10)));
      if (r.below(4) === 0) out.add(pick(["\u216b", "\u00bd", "\u00b2", "."]));
    } else if (k === 6) {
      out.add(pick(PUNCT));
    } else if (k === 7) {
      out.add(pick(SPECIALS));
    } else if (k === 8) {
      out.add(pick(CONTRACTIONS));
    } else if (k === 9 || k === 10) {
      const [first, count] = pick(SCRIPTS);
      const n = 1 + r.below(8);
      for (let i = 0; i < n; i++) {
        out.add(cp(first + r.below(count)));
        if (first === 0x0915 && r.below(2) === 0) out.add(cp(0x093e + r.below(15)));
      }
      if (r.below(2) === 0) out.add(" ");
    } else if (k === 11) {
      const n = 1 + r.below(3);
      for (let i = 0; i < n; i++) out.add(cp(0x300 + r.below(0x70)));
    } else if (k === 12) {
      out.add(pick(CASED));
      out.add(pick([" ", "", "'s", "\n"]));
    } else if (k === 13) {
      const which = r.below(4);
      const n = which === 0 ? 50 + r.below(300) : 1 + r.below(20);
      out.add([" ", "\n", "\t", "\r\n"][which].repeat(n));
    } else if (k === 14) {
      out.add(pick(CODEISH));
    } else {
      const n = 1 + r.below(20);
      const a = [];
      for (let i = 0; i < n; i++) a.push(String.fromCharCode(0x21 + r.below(94)));
      out.add(a.join(""));
    }
  }
  return out.text();
}

export const GENERATORS = { prose, code, cjk, nospace, mixed };
