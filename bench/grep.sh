#!/usr/bin/env bash
# Grep over a generated 200 MB source tree: the built-in engine and the rg
# path of LocalFileSystem::grep (bench_grep) beside `rg` run alone with the
# same command line, on the same tree, in one run; prints the ratios. Then a
# list that rg takes only in parts, at node limits of 10 and 95000 and with
# none, on the same tree through both engines: a large limit must not cost
# the rg path more than none. Then a list of 300 patterns over fastapi's
# sources (Debian's python3-fastapi, fetched once with apt-get download)
# through the rg path and the built-in engine, and their ratio.
# The tree is made once under /tmp (HALVEX_GREP_TREE to choose another place),
# and fastapi kept there too (HALVEX_GREP_FASTAPI).
# Usage: bench/grep.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir}
bin="$build/bench_grep"
[ -x "$bin" ] || { echo "grep: $bin not built (configure with -DHALVEX_BENCH=ON)" >&2; exit 1; }
command -v rg >/dev/null || { echo "grep: rg is not on PATH, no peer to compare with"; exit 0; }
py=/usr/bin/python3
tree=${HALVEX_GREP_TREE:-/tmp/halvex-grep-bench-tree}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# No ignore file of this machine takes part.
mkdir -p "$tmp/home" "$tmp/xdg"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/xdg"

"$py" - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
stamp = os.path.join(root, ".generated-v1")
if os.path.exists(stamp):
    sys.exit(0)
rng = random.Random(20240601)
words = ["value", "count", "index", "buffer", "state", "result", "config", "entry", "node", "item",
         "path", "token", "offset", "limit", "scope", "query", "record", "block", "frame", "cursor"]
def ident():
    return rng.choice(words) + "_" + rng.choice(words) + str(rng.randrange(100))
templates = []
for _ in range(20000):
    k = rng.randrange(10)
    if k < 4:
        t = f"    let {ident()} = {ident()}({ident()}, {rng.randrange(1000)});\n"
    elif k < 6:
        t = f"    if {ident()} > {rng.randrange(100)} {{ return Err(\"{ident()} out of range\".into()); }}\n"
    elif k < 8:
        t = f"    // {' '.join(rng.choice(words) for _ in range(rng.randrange(4, 12)))}\n"
    elif k < 9:
        t = "}\n"
    else:
        t = f"    {ident()}.{ident()}(&mut {ident()});\n"
    templates.append(t)
handlers = [f"fn handle_{rng.choice(words)}_{i}(x: u32) -> Result<(), Error> {{\n" for i in range(5000)]
os.makedirs(root, exist_ok=True)
total, target, n = 0, 200 * 1024 * 1024, 0
while total < target:
    d = os.path.join(root, "src", f"m{n % 40:02d}", f"s{(n // 40) % 10:02d}")
    os.makedirs(d, exist_ok=True)
    lines = []
    size = 0
    want = rng.randrange(20000, 80000)
    while size < want:
        r = rng.random()
        if r < 0.01:
            line = rng.choice(handlers)
        elif r < 0.00002 + 0.01:
            line = f"    // needle_{rng.randrange(65536):04x}_marker\n"
        else:
            line = rng.choice(templates)
        lines.append(line)
        size += len(line)
    with open(os.path.join(d, f"f{n:05d}.rs"), "w") as f:
        f.write("".join(lines))
    total += size
    n += 1
# Ignored output beside the sources, as a build leaves it.
with open(os.path.join(root, ".gitignore"), "w") as f:
    f.write("target/\n*.tmp\n")
os.makedirs(os.path.join(root, "target"), exist_ok=True)
for i in range(200):
    with open(os.path.join(root, "target", f"out{i}.rs"), "w") as f:
        f.write("".join(rng.choice(handlers) for _ in range(1000)))
open(stamp, "w").close()
PY

# fastapi's sources: a real project's Python, for a list an agent would ask
# for.
. "$(dirname "$0")/fastapi_sources.bash"
list_env=()
if [ -e "$fastapi/.fetched" ]; then
  # 300 patterns: 250 identifiers of the sources, from the most used to the
  # rarest, and 50 names they do not hold; the same list on every run.
  "$py" - "$fastapi/src" "$tmp/list" <<'PY'
import collections, os, re, sys
src, out = sys.argv[1], sys.argv[2]
counts = collections.Counter()
for d, _, names in os.walk(src):
    for n in sorted(names):
        if n.endswith(".py"):
            counts.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]{3,}", open(os.path.join(d, n), encoding="utf-8").read()))
ranked = sorted(counts, key=lambda w: (-counts[w], w))
step = len(ranked) / 250
chosen = [ranked[int(i * step)] for i in range(250)]
chosen += [f"absent_name_{i:03d}" for i in range(50)]
open(out, "w").write("".join(p + "\n" for p in chosen))
PY
  list_env=(HALVEX_GREP_LIST_TREE="$fastapi/src" HALVEX_GREP_LIST="$tmp/list")
  list_files=$(find "$fastapi/src" -type f | wc -l)
  list_size=$(du -sb "$fastapi/src" | cut -f1)
else
  echo "grep: python3-fastapi could not be fetched (apt-get download): no list row"
  echo "SUMMARY|grep 300 patterns over fastapi|python3-fastapi could not be fetched with apt-get download"
fi

size=$(du -sb --exclude=target "$tree" | cut -f1)
files=$(find "$tree/src" -type f | wc -l)

# Repetitions in random order, the best of each kept: the three sides see the
# same machine even when other work comes and goes.
env HALVEX_GREP_TREE="$tree" "${list_env[@]}" "$bin" --benchmark_format=json --benchmark_out="$tmp/ours.json" \
  --benchmark_out_format=json --benchmark_repetitions=10 --benchmark_min_time=0.3 \
  --benchmark_enable_random_interleaving=true >/dev/null

"$py" - "$tmp/ours.json" "$size" "$files" "${list_files:-0}" "${list_size:-0}" <<'PY'
import json, sys
ours_path, size, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
list_files, list_size = int(sys.argv[4]), int(sys.argv[5])
patterns = ["needle_[0-9a-f]{4}_marker", "fn handle_[a-z]+_[0-9]+\\("]
runs = {}
for b in json.load(open(ours_path))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["name"].split("/min_time")[0].split("/repeats")[0].split("/real_time")[0]
    if name not in runs or b["real_time"] < runs[name]["real_time"]:
        runs[name] = b
print(f"grep: {size / 2**20:.0f} MiB in {files} files (plus an ignored target/), warm page cache,")
print("  ms per search, best of 10 interleaved repetitions")
print(f"  {'pattern':28s} {'rg alone':>9s} {'rg path':>9s} {'built-in':>9s} {'rg path/rg':>11s} {'built-in/rg':>12s} {'matches':>8s}")
summary = []
for i, p in enumerate(patterns):
    peer, rgp, lib = runs[f"BM_RgAlone/{i}"], runs[f"BM_RgPath/{i}"], runs[f"BM_BuiltIn/{i}"]
    t_peer, t_rg, t_lib = peer["real_time"], rgp["real_time"], lib["real_time"]
    print(f"  {p:28s} {t_peer:9.1f} {t_rg:9.1f} {t_lib:9.1f} {t_rg / t_peer:10.2f}x {t_lib / t_peer:11.2f}x "
          f"{int(lib['matches']):8d}")
    summary.append(f"SUMMARY|grep {p} rg path vs rg alone|{t_rg:.1f} ms|{t_peer:.1f} ms|{t_rg / t_peer:.3f}")
    summary.append(f"SUMMARY|grep {p} built-in vs rg alone|{t_lib:.1f} ms|{t_peer:.1f} ms|{t_lib / t_peer:.3f}")
    if int(rgp["matches"]) != int(lib["matches"]):
        print(f"  (match counts differ: rg path {int(rgp['matches'])}, built-in {int(lib['matches'])})")
if "BM_SplitListRgPath/10" in runs and "BM_SplitListBuiltIn/10" in runs:
    print("\n  a list rg takes only in parts (4 patterns, 3 parts), ms per search:")
    print(f"  {'node_limit':12s} {'rg path':>9s} {'built-in':>9s} {'rg path/built-in':>17s} {'matches':>8s}")
    for arg, label in (("10", "10"), ("95000", "95000"), ("0", "none")):
        rgp, lib = runs[f"BM_SplitListRgPath/{arg}"], runs[f"BM_SplitListBuiltIn/{arg}"]
        t_rg, t_lib = rgp["real_time"], lib["real_time"]
        print(f"  {label:12s} {t_rg:9.2f} {t_lib:9.2f} {t_rg / t_lib:16.2f}x {int(rgp['matches']):8d}")
        summary.append(f"SUMMARY|grep a list rg takes in parts at node_limit {label} rg path vs built-in|"
                       f"{t_rg:.2f} ms|{t_lib:.2f} ms|{t_rg / t_lib:.3f}")
    t_big, t_none = runs["BM_SplitListRgPath/95000"]["real_time"], runs["BM_SplitListRgPath/0"]["real_time"]
    summary.append(f"SUMMARY|grep a list rg takes in parts, rg path, node_limit 95000 vs none|{t_big:.2f} ms|"
                   f"{t_none:.2f} ms|{t_big / t_none:.3f}")
if "BM_ListRgPath/0" in runs and "BM_ListBuiltIn/0" in runs:
    rgp, lib = runs["BM_ListRgPath/0"], runs["BM_ListBuiltIn/0"]
    t_rg, t_lib = rgp["real_time"], lib["real_time"]
    t_rg1, t_lib1 = runs["BM_ListRgPath/1"]["real_time"], runs["BM_ListBuiltIn/1"]["real_time"]
    n = int(lib["patterns"])
    print(f"\n  {n} patterns over fastapi ({list_size / 2**10:.0f} KiB in {list_files} files), ms per search,")
    print("  beside one pattern the sources do not hold (what starting a search costs):")
    print(f"  {'':12s} {'rg path':>9s} {'built-in':>9s} {'rg path/built-in':>17s} {'matches':>8s}")
    print(f"  {str(n) + ' patterns':12s} {t_rg:9.2f} {t_lib:9.2f} {t_rg / t_lib:16.2f}x {int(lib['matches']):8d}")
    print(f"  {'one pattern':12s} {t_rg1:9.2f} {t_lib1:9.2f} {t_rg1 / t_lib1:16.2f}x")
    summary.append(f"SUMMARY|grep {n} patterns over fastapi rg path vs built-in|{t_rg:.2f} ms|{t_lib:.2f} ms|"
                   f"{t_rg / t_lib:.3f}")
    summary.append(f"SUMMARY|grep {n} patterns over fastapi vs one pattern, rg path|{t_rg:.2f} ms|{t_rg1:.2f} ms|"
                   f"{t_rg / t_rg1:.3f}")
    if int(rgp["matches"]) != int(lib["matches"]):
        print(f"  (match counts differ: rg path {int(rgp['matches'])}, built-in {int(lib['matches'])})")
print("\n".join(summary))
PY
