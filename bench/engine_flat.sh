#!/usr/bin/env bash
# Flat index search beside the peer FAISS IndexFlatIP (Debian python3-faiss),
# single thread, on the very same vectors and queries: N = 100,000, D = 1024,
# top-10, both timed by the wall clock. Also prints the stream-read floor from
# bench_engine_flat.
# Usage: bench/engine_flat.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir}
bin="$build/bench_engine_flat"
[ -x "$bin" ] || { echo "engine_flat: $bin not built (configure with -DHALVEX_BENCH=ON)" >&2; exit 1; }
py=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

have_faiss=1
"$py" -c 'import faiss, numpy' 2>/dev/null || have_faiss=0

"$py" - "$tmp" <<'PY'
import sys, numpy as np
rng = np.random.default_rng(1234)
rng.standard_normal((100000, 1024), dtype=np.float32).tofile(sys.argv[1] + "/base.f32")
rng.standard_normal((64, 1024), dtype=np.float32).tofile(sys.argv[1] + "/queries.f32")
PY

ENGINE_FLAT_DATA="$tmp" OMP_NUM_THREADS=1 "$bin" --benchmark_format=json --benchmark_out="$tmp/ours.json" \
  --benchmark_out_format=json >/dev/null

if [ "$have_faiss" = 1 ]; then
  OMP_NUM_THREADS=1 "$py" - "$tmp" >"$tmp/faiss.txt" <<'PY'
import sys, time, numpy as np, faiss
faiss.omp_set_num_threads(1)
d = sys.argv[1]
xb = np.fromfile(d + "/base.f32", dtype=np.float32).reshape(-1, 1024)
xq = np.fromfile(d + "/queries.f32", dtype=np.float32).reshape(-1, 1024)
index = faiss.IndexFlatIP(1024)
index.add(xb)
for i in range(3):
    index.search(xq[i:i + 1], 10)
# One query per call, as the engine answers them.
rounds = 2
t = time.perf_counter()
for _ in range(rounds):
    for i in range(len(xq)):
        index.search(xq[i:i + 1], 10)
single = rounds * len(xq) / (time.perf_counter() - t)
t = time.perf_counter()
index.search(xq, 10)
batched = len(xq) / (time.perf_counter() - t)
print(f"{single} {batched}")
PY
fi

"$py" - "$tmp" "$have_faiss" <<'PY'
import json, sys
d, have_faiss = sys.argv[1], sys.argv[2] == "1"
runs = {b["name"].split("/min_time")[0]: b for b in json.load(open(d + "/ours.json"))["benchmarks"]}
qps = lambda name: runs[name]["items_per_second"]
f32, i8 = qps("search/float32_ip"), qps("search/int8_ip")
floor_f32, floor_i8 = qps("stream_read/float32_rows"), qps("stream_read/int8_rows")
print("engine_flat: N=100000 D=1024 top-10, one thread, queries per second of wall time on both sides;")
print("  ratio = ours/peer time (lower is better)")
print(f"  ours float32 ip        {f32:9.1f}")
print(f"  ours int8 ip           {i8:9.1f}")
print(f"  stream-read floor f32  {floor_f32:9.1f}   (ours float32 / floor = {floor_f32 / f32:.2f}x)")
print(f"  stream-read floor int8 {floor_i8:9.1f}   (ours int8 / floor = {floor_i8 / i8:.2f}x)")
rows = [("float32 vs stream-read floor", f32, floor_f32), ("int8 vs stream-read floor", i8, floor_i8)]
if have_faiss:
    single, batched = map(float, open(d + "/faiss.txt").read().split())
    print(f"  FAISS IndexFlatIP, one query per call  {single:9.1f}   (ours float32 / FAISS = {single / f32:.2f}x)")
    print(f"  FAISS IndexFlatIP, 64 queries per call {batched:9.1f}   (ours float32 / FAISS = {batched / f32:.2f}x)")
    rows = [("float32 vs FAISS, 1 query per call", f32, single),
            ("float32 vs FAISS, 64 per call", f32, batched)] + rows
else:
    print("  FAISS: python3-faiss is not installed (apt-get install python3-faiss); compared against the floor only")
for label, ours, peer in rows:
    print(f"SUMMARY|engine_flat {label}|{1000 / ours:.3f} ms|{1000 / peer:.3f} ms|{peer / ours:.3f}")
PY
