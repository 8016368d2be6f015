// Writes the token-count fixtures of tests/tokens/token_budget_test.cc from the
// npm package tiktoken (encode(text, "all")), so the tests compare against the
// published encoder and never against numbers typed by hand.
//
//   cd tools/oracle/tiktoken && npm ci && node counts.mjs > ../../../tests/tokens/data/token_budget_oracle.tsv
//
// Lines (tab-separated):
//   count  <vocab> <case> <tokens> <fnv1a of the ranks> <sha256 of the text> <text> <ranks|->
//   truncate <vocab> <case> <limit> <hex of the expected prefix>
// <text> is "hex:<utf-8 bytes in hex>", "gen:<kind>:<seed>:<bytes>", a text
// made by corpus.mjs (tests/tokens/token_budget_corpus.h in the tests), or
// "probe:<first>-<last>", the text of probeText below over a range of code
// points (hexadecimal).
import { createHash } from "node:crypto";
import { get_encoding } from "tiktoken";
import { GENERATORS } from "./corpus.mjs";

const CASES = [
  ["empty", ""],
  ["prose", "The quick brown fox jumps over the lazy dog. It's 3:45pm, and we'll see."],
  ["contractions", "I'm sure they're here; you've said he'd go. DON'T SHOUT, IT'S LOUD. We'LL"],
  ["code_rust", "fn main() {\n    let x: Vec<u32> = (0..10).map(|i| i * 2).collect();\n    println!(\"{:?}\", x);\n}\n"],
  ["code_cpp", "#include <vector>\nint main(){std::vector<int> v{1,2,3};return v[0]+v[1];}\n"],
  ["code_python", "def f(x):\n\treturn x ** 2  # square\n\n\nprint(f(12345678))\n"],
  ["cjk", "我们的系统会在本地运行。日本語のテキストも大丈夫です。한국어 문장도 있습니다."],
  ["emoji", "Hello 👋🏽 world 🌍! 👩‍💻 codes 🇫🇷🇯🇵 ❤️ ✨✨"],
  ["special", "a<|endoftext|>b"],
  ["specials_all", "<|fim_prefix|>x<|fim_suffix|>y<|fim_middle|>z<|endofprompt|><|endoftext|>"],
  ["special_partial", "<|endoftext| <|endoftext|<|endoftext|>|> <|im_start|>"],
  ["special_space", "a   <|endoftext|>   b\n\n<|endoftext|>\n"],
  ["spaces_100", "a" + " ".repeat(100) + "b"],
  ["spaces_trailing", "end   "],
  ["spaces_only", " ".repeat(1000)],
  ["newlines", "a\n\n\n\nb\r\n\r\n  \n  c \n"],
  ["tabs", "\t\t\tx\t \t y"],
  ["unicode_space", "a\u00a0\u00a0b\u3000\u3000c\u2028d\u0085e\u180e\u180ef  \u000b\u000cg \u2003\u2003h"],
  ["digits", "1 12 123 1234 12345 3.14159 ٣٤٥٦ ０１２３ Ⅻ ½"],
  ["marks", "e\u0301 \u0301\u0301abc Ǆǅǆ ʰʱ क़ि नमस्ते \u0301A \u0301\u0301A"],
  ["caps", "HTTPServer getHTTPResponse XMLHttpRequest ALLCAPS'S Mc'Donald'S ÀÉÎõü"],
  ["slashes", "path/to/file.rs //comment\n/ a\n//b ://x\r\n/"],
  ["long_word", "Pneumonoultramicroscopicsilicovolcanoconiosis antidisestablishmentarianism"],
  ["apostrophes", "'s 's 'S x'ſ x'ſa 'twas rock'n'roll '' it'sn't"],
  ["scripts", "Привет мир! Γειά σου κόσμε! مرحبا بالعالم ສະບາຍດີ"],
  ["repeat_a_33", "a".repeat(33)],
  ["repeat_a_301", "a".repeat(301)],
  ["repeat_ab_150", "ab".repeat(150)],
  ["repeat_dot_space", ". ".repeat(200)],
  ["repeat_hanzi", "的的".repeat(100)],
  ["controls", "\u0000\u0001\u001b\u007f\u0080\u009f"],
];

const GENERATED = [
  ["prose_gen", "prose", 1, 20000],
  ["code_gen", "code", 2, 20000],
  ["cjk_gen", "cjk", 3, 20000],
  ["nospace_100k", "nospace", 4, 102400],
  ["mixed_1m", "mixed", 5, 1048576],
];

// Letters, numbers and marks that came with Unicode 15.1 and 16.0: their
// counts depend on the encoder's character tables being that new.
const PROBE_RANGES = [
  [0x1c89, 0x1c8a], [0xa7cb, 0xa7cd], [0xa7da, 0xa7dc], [0x105c0, 0x105f3],
  [0x10d40, 0x10d85], [0x10ec2, 0x10ec4], [0x11380, 0x113d3], [0x116d0, 0x116e3],
  [0x11bc0, 0x11bf9], [0x13460, 0x143fa], [0x16100, 0x16139], [0x16d40, 0x16d79],
  [0x18cff, 0x18cff], [0x1ccf0, 0x1ccf9], [0x1e5d0, 0x1e5fa], [0x2ebf0, 0x2ee5d],
  // Single marks outside those blocks: they count differently under o200k only.
  [0x0897, 0x0897], [0x10efc, 0x10efc], [0x113e1, 0x113e2], [0x11f5a, 0x11f5a],
];

// Every code point of a range where its class decides how the ASCII after it
// groups: "/A" stays one piece after a letter, number or (o200k) mark and
// splits after punctuation; "123" joins a number; after "!!" a mark continues
// the punctuation in o200k where a letter starts a word; the last two put it
// beside a lower-case letter and before an upper-case one. "#" stands for the
// code point.
const PROBE = "#/A #123 !!#/A a# #A\n";
function probeText(first, last) {
  let s = "";
  for (let c = first; c <= last; c++) s += PROBE.replaceAll("#", String.fromCodePoint(c));
  return s;
}

const hex4 = (c) => c.toString(16).toUpperCase().padStart(4, "0");

const TRUNCATE_CASES = ["prose", "cjk", "emoji", "specials_all", "marks", "scripts", "unicode_space"];

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const sha256 = (text) => createHash("sha256").update(text, "utf8").digest("hex");

function fnv1a(tokens) {
  let h = 0x811c9dc5;
  for (const t of tokens) {
    for (let k = 0; k < 4; k++) {
      h ^= (t >>> (8 * k)) & 0xff;
      h = Math.imul(h, 0x01000193) >>> 0;
    }
  }
  return h.toString(16).padStart(8, "0");
}

const strict = new TextDecoder("utf-8", { fatal: true });
function truncated(enc, tokens, limit) {
  let n = Math.min(tokens.length, limit);
  while (n > 0) {
    const bytes = enc.decode(tokens.slice(0, n));
    try {
      strict.decode(bytes);
      return bytes;
    } catch {
      if (n < 2) return new Uint8Array();
      n--;
    }
  }
  return new Uint8Array();
}

const out = [];
for (const vocab of ["cl100k_base", "o200k_base"]) {
  const enc = get_encoding(vocab);
  for (const [name, text] of CASES) {
    const tokens = Array.from(enc.encode(text, "all"));
    const src = "hex:" + hex(Buffer.from(text, "utf8"));
    out.push(["count", vocab, name, tokens.length, fnv1a(tokens), sha256(text), src, tokens.join(" ") || "-"].join("\t"));
    if (TRUNCATE_CASES.includes(name)) {
      const t32 = Uint32Array.from(tokens);
      const limits = new Set([1, 2, 3, Math.floor(tokens.length / 2), tokens.length - 1, tokens.length, tokens.length + 5]);
      for (const k of [...limits].filter((k) => k >= 1).sort((a, b) => a - b)) {
        out.push(["truncate", vocab, name, k, hex(truncated(enc, t32, k)) || "-"].join("\t"));
      }
    }
  }
  for (const [name, kind, seed, bytes] of GENERATED) {
    const text = GENERATORS[kind](seed, bytes);
    const tokens = enc.encode(text, "all");
    out.push(["count", vocab, name, tokens.length, fnv1a(tokens), sha256(text), `gen:${kind}:${seed}:${bytes}`, "-"].join("\t"));
  }
  for (const [first, last] of PROBE_RANGES) {
    const text = probeText(first, last);
    const tokens = enc.encode(text, "all");
    const name = `new_chars_${hex4(first).toLowerCase()}`;
    out.push(["count", vocab, name, tokens.length, fnv1a(tokens), sha256(text), `probe:${hex4(first)}-${hex4(last)}`, "-"].join("\t"));
  }
  enc.free();
}
process.stdout.write(out.join("\n") + "\n");
