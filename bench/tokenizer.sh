#!/usr/bin/env bash
# Token counting speed beside the npm tiktoken package, on the same texts in
# the same run, with the ratio (ours/peer time); and the vocabulary load times.
# The npm package is installed into BUILD_DIR/tiktoken-oracle.
# Usage: bench/tokenizer.sh BUILD_DIR   (a Release build with HALVEX_BENCH=ON)
set -euo pipefail
build=${1:?build dir}
root=$(cd "$(dirname "$0")/.." && pwd)
oracle=$root/tools/oracle/tiktoken
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$build/bench_tokenizer" --write_corpus="$tmp"
# Both sides report their fastest single pass over each text by the wall
# clock: one pass per repetition here, as bench.mjs times them.
"$build/bench_tokenizer" --single_pass --benchmark_filter=count --benchmark_out="$tmp/ours.json" \
  --benchmark_out_format=json --benchmark_repetitions=60 >/dev/null 2>&1

# The load a server pays once: a fresh process each time, median of five.
cold_load() { for _ in 1 2 3 4 5; do "$build/bench_tokenizer" --cold_load="$1"; done | sort -n | sed -n 3p; }
load_cl100k=$(cold_load cl100k_base)
load_o200k=$(cold_load o200k_base)

# The npm package goes into the build directory, never into the source tree.
peer=
peer_dir=$(cd "$build" && pwd)/tiktoken-oracle
if command -v node >/dev/null 2>&1; then
  mkdir -p "$peer_dir"
  cp "$oracle/bench.mjs" "$peer_dir/"
  if [ ! -d "$peer_dir/node_modules/tiktoken" ] || ! cmp -s "$oracle/package-lock.json" "$peer_dir/package-lock.json"; then
    cp "$oracle/package.json" "$oracle/package-lock.json" "$peer_dir/"
    (cd "$peer_dir" && npm ci --silent >/dev/null 2>&1) || true
  fi
  if [ -d "$peer_dir/node_modules/tiktoken" ]; then
    node "$peer_dir/bench.mjs" "$tmp" 2 >"$tmp/peer.json"
    peer=$tmp/peer.json
  fi
fi
[ -n "$peer" ] || echo "tokenizer: npm tiktoken not available (needs node and npm ci in $peer_dir); ours only"

python3 - "$tmp/ours.json" "$peer" "$load_cl100k" "$load_o200k" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "aggregate":
        continue
    # count/VOCAB/KIND, without the iterations and real_time suffixes
    name = "/".join((b["run_name"] if "run_name" in b else b["name"]).split("/")[:3])
    if name not in ours or b["bytes_per_second"] > ours[name]["bytes_per_second"]:
        ours[name] = b
peer = json.load(open(sys.argv[2])) if sys.argv[2] else None
cold = {"cl100k_base": float(sys.argv[3]), "o200k_base": float(sys.argv[4])}
summary = []
print("tokenizer: fastest single pass by the wall clock on both sides; ratio = ours/peer time (lower is better)")
print(f"{'text':<22}{'halvex MB/s':>12}{'tiktoken MB/s':>15}{'ratio':>8}  tokens")
for vocab in ("cl100k_base", "o200k_base"):
    for kind in ("prose", "code", "cjk"):
        b = ours[f"count/{vocab}/{kind}"]
        mine = b["bytes_per_second"] / 1e6
        key = f"{vocab}/{kind}"
        tokens = int(b["tokens"])
        if peer:
            theirs = peer["mb_per_s"][key]
            same = "" if peer["tokens"][key] == tokens else f"  (tiktoken: {peer['tokens'][key]})"
            print(f"{key:<22}{mine:>12.1f}{theirs:>15.1f}{theirs / mine:>7.2f}x  {tokens}{same}")
            summary.append(f"SUMMARY|tokenizer count {key}|{1000 / mine:.2f} ms/MB|{1000 / theirs:.2f} ms/MB|"
                           f"{theirs / mine:.3f}")
        else:
            print(f"{key:<22}{mine:>12.1f}{'-':>15}{'-':>8}  {tokens}")
for vocab in ("cl100k_base", "o200k_base"):
    extra = f", tiktoken get_encoding {peer['load_ms'][vocab]:.1f} ms" if peer else ""
    print(f"load {vocab} (fresh process): {cold[vocab]:.2f} ms{extra}")
    if peer:
        summary.append(f"SUMMARY|tokenizer load {vocab}|{cold[vocab]:.2f} ms|{peer['load_ms'][vocab]:.2f} ms|"
                       f"{cold[vocab] / peer['load_ms'][vocab]:.3f}")
print("\n".join(summary))
PY
