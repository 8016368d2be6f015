// Prints the token count of standard input under each vocabulary named on
// the command line, as "<vocabulary>\t<count>" lines, with npm tiktoken
// (encode(text, "all")). Writes the counts of tests/search/data/context_bundle_oracle.tsv:
//
//   cd tools/oracle/tiktoken && npm ci && node count_text.mjs cl100k_base o200k_base \
//     < ../../../tests/search/data/context_bundle_rendered.txt
import { readFileSync } from "node:fs";
import { get_encoding } from "tiktoken";

const text = readFileSync(0, "utf8");
for (const name of process.argv.slice(2)) {
  const enc = get_encoding(name);
  console.log(`${name}\t${enc.encode(text, "all").length}`);
  enc.free();
}
