#!/usr/bin/env bash
# What one long query costs `halvex serve`: the rise of the server's peak RSS
# (VmHWM, reset through /proc/PID/clear_refs just before the request) and the
# request's wall time, for queries of distinct made-up words sent to
# POST /api/v1/search on a partition of generated documents, up to the
# largest query a request body can carry (8 MiB). A two-word query is the
# floor. The figures include everything the server does for the request:
# reading and parsing the body, the search and writing the answer.
# Usage: bench/query_memory.sh BUILD_DIR [--docs N] [--words N,N,...] [--provider deterministic|none]
#   (--words: query sizes in distinct words; "max" fills an 8 MiB body)
set -euo pipefail
build=${1:?build dir}; shift
bin="$build/halvex"
[ -x "$bin" ] || { echo "query_memory: $bin not built" >&2; exit 1; }
docs=1000
words="2,10000,100000,max"
provider=none
while [ $# -gt 0 ]; do
  case $1 in
    --docs) docs=$2; shift 2 ;;
    --words) words=$2; shift 2 ;;
    --provider) provider=$2; shift 2 ;;
    *) echo "query_memory: unknown option $1" >&2; exit 2 ;;
  esac
done
py=/usr/bin/python3
tmp=$(mktemp -d)
pid=
running() { [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }
cleanup() {
  if [ -n "$pid" ]; then
    local sig
    for sig in INT TERM KILL; do
      kill -"$sig" "$pid" 2>/dev/null || break
      for _ in $(seq 50); do running "$pid" || break 2; sleep 0.1; done
    done
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

provider_args=()
[ "$provider" = none ] || provider_args=(--test-provider "$provider")
"$bin" serve --app-id bench --principal-id bench --data-dir "$tmp/data" "${provider_args[@]}" \
  >"$tmp/ready" 2>"$tmp/serve.err" &
pid=$!
for _ in $(seq 200); do [ -s "$tmp/ready" ] && break; sleep 0.1; done
[ -s "$tmp/ready" ] || { echo "query_memory: serve did not start" >&2; cat "$tmp/serve.err" >&2; exit 1; }

"$py" - "$pid" "$tmp/docs" "$docs" "$tmp/ready" "$tmp/data/local-auth-token" "$words" "$provider" <<'PY'
import json, os, random, sys, time, urllib.request
pid, root, count, ready, token_file, sizes, provider = sys.argv[1:8]
count = int(count)
url = "http://" + json.loads(open(ready).readline())["address"]
token = open(token_file).read().strip()
rng = random.Random(30)
words = ["cache", "index", "token", "server", "request", "partition", "memory", "search", "resource", "queue",
         "lock", "writer", "reader", "journal", "snapshot", "budget", "scope", "skill", "episode", "outcome"]
os.makedirs(root, exist_ok=True)
for i in range(count):
    sub = os.path.join(root, f"d{i % 20:02d}")
    os.makedirs(sub, exist_ok=True)
    paras = "\n\n".join(" ".join(rng.choice(words) for _ in range(rng.randrange(40, 120))) for _ in range(3))
    with open(os.path.join(sub, f"note{i:04d}.md"), "w") as f:
        f.write(f"# note {i}\n\n{paras}\n")
meta = {"request_id": "bench", "partition": {"app_id": "bench", "principal_id": "bench"}}
def post(path, body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(url + path, data=data, method="POST",
                                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=600) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
source = {"kind": "directory", "external_path": root, "content_digest": "sha256:bench", "revision": "r1"}
status, text = post("/api/v1/resources/register",
                    {"meta": meta, "resource": {"resource_id": "docs", "kind": "directory", "source": source}})
assert status == 200, (status, text)
status, text = post("/api/v1/resources/docs/sync", {"meta": meta, "content_digest": "sha256:bench", "revision": "r1"})
assert status == 200, (status, text)

def kib(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise SystemExit(f"query_memory: no {field} in /proc/{pid}/status")

LIMIT = 8 * 1024 * 1024
def body_for(query):
    return json.dumps({"meta": meta, "query": query, "limit": 10}).encode()
def made_up(i):
    # Distinct lowercase words of 4 to 8 letters; "z" and "q" never occur in
    # the documents, so only the leading document words match.
    letters = "abcdefghijklmnoprstuvwxy"
    w = "zq"
    while True:
        w += letters[i % len(letters)]
        i //= len(letters)
        if i == 0:
            return w
def query_of(n):
    lead = ["partition", "writer"]
    if n <= len(lead):
        return " ".join(lead[:n])
    return " ".join(lead + [made_up(i) for i in range(n - len(lead))])
def largest():
    # The most words whose request body still fits the 8 MiB limit.
    lo, hi = 2, LIMIT // 4
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if len(body_for(query_of(mid))) <= LIMIT:
            lo = mid
        else:
            hi = mid - 1
    return lo

post("/api/v1/search", body_for(query_of(2)))  # warm: the first search opens what later ones reuse
print(f"query_memory: halvex serve, {count} documents, provider {provider}; peak RSS rise (VmHWM after - VmRSS before)")
print(f"  {'words':>9} {'body KiB':>9} {'status':>6} {'seconds':>8} {'peak rise MiB':>14} {'rise/body':>10}")
for size in sizes.split(","):
    n = largest() if size == "max" else int(size)
    body = body_for(query_of(n))
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current RSS
    before = kib("VmRSS")
    start = time.monotonic()
    status, answer = post("/api/v1/search", body)
    seconds = time.monotonic() - start
    rise = kib("VmHWM") - before
    print(f"  {n:>9} {len(body) / 1024:>9.0f} {status:>6} {seconds:>8.3f} {rise / 1024:>14.1f} {rise * 1024 / len(body):>10.1f}",
          flush=True)
PY
