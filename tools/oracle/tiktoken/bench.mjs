// The peer side of bench/tokenizer.sh: token counting throughput of the npm
// tiktoken package on the texts in DIR (prose.txt, code.txt, cjk.txt) and the
// time get_encoding takes, as one JSON object on standard output. Throughput
// is that of the fastest single pass, which a busy machine disturbs least.
//
//   node bench.mjs DIR [seconds per text]
import { readFileSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { get_encoding } from "tiktoken";

const dir = process.argv[2];
const seconds = Number(process.argv[3] ?? 2);
const result = { load_ms: {}, mb_per_s: {}, tokens: {} };
for (const vocab of ["cl100k_base", "o200k_base"]) {
  const t0 = performance.now();
  const enc = get_encoding(vocab);
  result.load_ms[vocab] = performance.now() - t0;
  for (const kind of ["prose", "code", "cjk"]) {
    const text = readFileSync(`${dir}/${kind}.txt`, "utf8");
    const bytes = Buffer.byteLength(text, "utf8");
    result.tokens[`${vocab}/${kind}`] = enc.encode(text, "all").length;  // also warms up
    let runs = 0;
    let best = Infinity;
    const start = performance.now();
    while (performance.now() - start < seconds * 1000 || runs < 3) {
      const t = performance.now();
      enc.encode(text, "all");
      best = Math.min(best, performance.now() - t);
      runs++;
    }
    result.mb_per_s[`${vocab}/${kind}`] = bytes / (best / 1000) / 1e6;
  }
  enc.free();
}
process.stdout.write(JSON.stringify(result) + "\n");
