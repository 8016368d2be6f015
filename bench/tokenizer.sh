#!/usr/bin/env bash
# Token counting speed beside the npm tiktoken package, on the same texts in
# the same run, with the ratio; and the vocabulary load times.
# Usage: bench/tokenizer.sh BUILD_DIR   (a Release build with HALVEX_BENCH=ON)
set -euo pipefail
build=${1:?build dir}
root=$(cd "$(dirname "$0")/.." && pwd)
oracle=$root/tools/oracle/tiktoken
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$build/bench_tokenizer" --write_corpus="$tmp"
# Both sides report their best: the fastest of ten repetitions here, the
# fastest single pass in bench.mjs.
"$build/bench_tokenizer" --benchmark_filter=count --benchmark_out="$tmp/ours.json" --benchmark_out_format=json \
  --benchmark_repetitions=10 --benchmark_min_time=0.2 >/dev/null 2>&1

# The load a server pays once: a fresh process each time, median of five.
cold_load() { for _ in 1 2 3 4 5; do "$build/bench_tokenizer" --cold_load="$1"; done | sort -n | sed -n 3p; }
load_cl100k=$(cold_load cl100k_base)
load_o200k=$(cold_load o200k_base)

peer=
if command -v node >/dev/null 2>&1; then
  if [ ! -d "$oracle/node_modules/tiktoken" ]; then
    (cd "$oracle" && npm ci --silent >/dev/null 2>&1) || true
  fi
  if [ -d "$oracle/node_modules/tiktoken" ]; then
    (cd "$oracle" && node bench.mjs "$tmp" 2) >"$tmp/peer.json"
    peer=$tmp/peer.json
  fi
fi
[ -n "$peer" ] || echo "tokenizer: npm tiktoken not available (needs node and npm ci in $oracle); ours only"

python3 - "$tmp/ours.json" "$peer" "$load_cl100k" "$load_o200k" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "aggregate":
        continue
    name = b["run_name"] if "run_name" in b else b["name"]
    if name not in ours or b["bytes_per_second"] > ours[name]["bytes_per_second"]:
        ours[name] = b
peer = json.load(open(sys.argv[2])) if sys.argv[2] else None
cold = {"cl100k_base": float(sys.argv[3]), "o200k_base": float(sys.argv[4])}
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
            print(f"{key:<22}{mine:>12.1f}{theirs:>15.1f}{mine / theirs:>7.1f}x  {tokens}{same}")
        else:
            print(f"{key:<22}{mine:>12.1f}{'-':>15}{'-':>8}  {tokens}")
for vocab in ("cl100k_base", "o200k_base"):
    extra = f", tiktoken get_encoding {peer['load_ms'][vocab]:.1f} ms" if peer else ""
    print(f"load {vocab} (fresh process): {cold[vocab]:.2f} ms{extra}")
PY
