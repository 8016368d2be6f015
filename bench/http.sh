#!/usr/bin/env bash
# HTTP throughput and tail latency of `halvex serve` beside a minimal
# synchronous Boost.Beast server (bench/http_hello.cc, thread per connection,
# fixed body), both on 127.0.0.1 in one run, measured with wrk:
#   GET /health, and POST /api/v1/search on a partition of 1,000 documents
#   (the hello server gets the same POST body), at 1, 16 and 64 connections.
# Then a starvation check at 64 connections: one wrk thread per connection,
# each counting its responses; every connection must get answers.
# Usage: bench/http.sh BUILD_DIR   (HTTP_BENCH_SECONDS per measured run, default
#        5; HTTP_BENCH_STARVE_SECONDS per starvation check, default 20)
set -euo pipefail
build=${1:?build dir}
bin="$build/halvex"
[ -x "$bin" ] || { echo "http: $bin not built" >&2; exit 1; }
command -v wrk >/dev/null || { echo "http: wrk is not on PATH (scripts/setup installs it), no measurement"; exit 0; }
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
seconds=${HTTP_BENCH_SECONDS:-5}
docs=1000
tmp=$(mktemp -d)
pids=()
# A child that has ended but is not yet waited for still answers kill -0.
running() { [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }
# SIGINT (the graceful stop), then SIGTERM, then SIGKILL, each given five
# seconds, so that the script always ends.
stop() {
  local p=$1 sig
  for sig in INT TERM KILL; do
    kill -"$sig" "$p" 2>/dev/null || break
    for _ in $(seq 50); do running "$p" || break 2; sleep 0.1; done
    echo "http: process $p still running after SIG$sig" >&2
  done
  wait "$p" 2>/dev/null || true
}
cleanup() {
  for p in "${pids[@]}"; do stop "$p"; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# The peer, built now with the release flags unless the bench build has it.
hello="$build/bench_http_hello"
if [ ! -x "$hello" ]; then
  hello="$tmp/http_hello"
  ${CXX:-g++} -std=c++20 -O3 -DNDEBUG -pthread "$here/http_hello.cc" -o "$hello"
fi
"$hello" "$tmp/hello.port" &
pids+=($!)

"$bin" serve --app-id bench --principal-id bench --data-dir "$tmp/data" --test-provider deterministic \
  >"$tmp/ready" 2>"$tmp/serve.err" &
pids+=($!)

for _ in $(seq 200); do
  [ -s "$tmp/hello.port" ] && [ -s "$tmp/ready" ] && break
  sleep 0.1
done
hello_url="http://127.0.0.1:$(head -n1 "$tmp/hello.port")"
ours_url="http://$("$py" -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["address"])' "$tmp/ready")"
token=$(cat "$tmp/data/local-auth-token")

# 1,000 generated documents in one registered directory, indexed by a sync
# over HTTP; then one search to see that it answers.
search_ok=1
"$py" - "$tmp/docs" "$docs" "$ours_url" "$token" "$tmp/search.json" <<'PY' || { [ $? = 3 ] && search_ok=0; } || exit 1
import json, os, random, sys, urllib.request
root, count, url, token, body_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
rng = random.Random(18)
words = ["cache", "index", "token", "server", "request", "partition", "memory", "search", "resource", "queue",
         "lock", "writer", "reader", "journal", "snapshot", "budget", "scope", "skill", "episode", "outcome",
         "vector", "lexical", "dense", "rerank", "refresh", "latency", "socket", "header", "body", "route"]
os.makedirs(root, exist_ok=True)
for i in range(count):
    sub = os.path.join(root, f"d{i % 20:02d}")
    os.makedirs(sub, exist_ok=True)
    title = " ".join(rng.choice(words) for _ in range(3))
    paras = "\n\n".join(" ".join(rng.choice(words) for _ in range(rng.randrange(40, 120))) for _ in range(3))
    with open(os.path.join(sub, f"note{i:04d}.md"), "w") as f:
        f.write(f"# {title}\n\n{paras}\n")
meta = {"request_id": "bench", "partition": {"app_id": "bench", "principal_id": "bench"}}
def post(path, body):
    req = urllib.request.Request(url + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=600) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
source = {"kind": "directory", "external_path": root, "content_digest": "sha256:bench", "revision": "r1"}
status, text = post("/api/v1/resources/register",
                    {"meta": meta, "resource": {"resource_id": "docs", "kind": "directory", "source": source}})
assert status == 200, (status, text)
status, text = post("/api/v1/resources/docs/sync", {"meta": meta, "content_digest": "sha256:bench", "revision": "r1"})
assert status == 200, (status, text)
search = {"meta": meta, "query": "partition writer lock latency", "limit": 10}
with open(body_path, "w") as f:
    json.dump(search, f)
status, text = post("/api/v1/search", search)
if status == 404:
    print(f"indexed {count} documents; POST /api/v1/search is not served by this build")
    sys.exit(3)
assert status == 200, (status, text)
hits = json.loads(text).get("hits", [])
print(f"indexed {count} documents; the search answers {len(hits)} hits")
PY

measure() {  # url conns [body]  -> "rps p99_us errors"
  local url=$1 c=$2 body=${3:-} t=$(( $2 < 4 ? $2 : 4 ))
  HTTP_BENCH_BODY=$body HTTP_BENCH_TOKEN=$token wrk -t "$t" -c "$c" -d "${seconds}s" --timeout 10s \
    -s "$here/http.lua" "$url" | awk '/^result/ {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      print v["rps"], v["p99_us"], v["errors"] }'
}

echo "http: wrk on 127.0.0.1, ${seconds} s per run, ours and hello interleaved; p99 in ms"
echo "  hello = bench/http_hello.cc, our hello-world server (Boost.Beast, thread per connection, fixed body)"
echo "  ratio = ours/hello time per request (the inverse of the rps ratio; lower is better)"
printf '  %-22s %5s %10s %9s %10s %9s %8s %7s\n' route conns "ours rps" "ours p99" "hello rps" "hello p99" "ratio" errors
row() {  # label path conns [body]
  local label=$1 path=$2 c=$3 body=${4:-}
  read -r o_rps o_p99 o_err < <(measure "$ours_url$path" "$c" "$body")
  read -r h_rps h_p99 h_err < <(measure "$hello_url$path" "$c" "$body")
  awk -v l="$label" -v c="$c" -v orps="$o_rps" -v op="$o_p99" -v hrps="$h_rps" -v hp="$h_p99" \
      -v e="$o_err/$h_err" -v sf="$tmp/summary" 'BEGIN {
    printf "  %-22s %5d %10d %9.2f %10d %9.2f %7.2fx %7s\n", l, c, orps, op / 1000, hrps, hp / 1000, hrps / orps, e
    printf "SUMMARY|http %s, %d conns vs hello server|%.1f us/req|%.1f us/req|%.3f\n", l, c, 1e6 / orps, 1e6 / hrps, hrps / orps >> sf }'
}
for c in 1 16 64; do row "GET /health" /health "$c"; done
if [ "$search_ok" = 1 ]; then
  for c in 1 16 64; do row "POST /api/v1/search" /api/v1/search "$c" "$tmp/search.json"; done
else
  echo "  POST /api/v1/search: not served by this build, not measured"
fi
echo "  (errors: socket errors + timeouts + non-2xx, ours/hello)"

# Long enough for dozens of searches per connection at the rates seen here.
starve_seconds=${HTTP_BENCH_STARVE_SECONDS:-20}
echo "starvation check: 64 connections, one wrk thread each, ${starve_seconds} s"
starve() {  # label url [body]
  local out
  out=$(HTTP_BENCH_BODY=${3:-} HTTP_BENCH_TOKEN=$token HTTP_BENCH_COUNT=1 wrk -t 64 -c 64 -d "${starve_seconds}s" \
    --timeout 10s -s "$here/http.lua" "$2")
  echo "$out" | awk -v l="$1" '
    /^result/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); r[kv[1]] = kv[2] } }
    /^per_connection/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); p[kv[1]] = kv[2] } }
    END { printf "  %-28s responses per connection min %d max %d, never answered %d, errors %d\n",
          l, p["min"], p["max"], p["zero"], r["errors"] }'
}
starve "ours GET /health" "$ours_url/health"
starve "hello GET /health" "$hello_url/health"
[ "$search_ok" = 1 ] && starve "ours POST /api/v1/search" "$ours_url/api/v1/search" "$tmp/search.json"
[ -f "$tmp/summary" ] && cat "$tmp/summary"
exit 0
