#!/usr/bin/env bash
# What reaching every file of a partition below the folder its lock holds
# costs where it is felt most: a forced re-sync of a folder of 10,000
# generated notes (every file read, hashed and checked against its mirror),
# searches, and GET /ready (which looks at each of the partition's folders),
# through `halvex serve` over loopback HTTP, this build's beside a base
# build's, each on its own data directory over the same folder, the two
# alternated round by round so that both see the same machine. Prints the
# medians of the wall clock (for /ready, the p50 of every call), and each
# server's mean CPU per call, with ours/base.
#
# Usage: bench/held_folder.sh BUILD_DIR --base BIN [--files N] [--rounds N] [--fastapi]
#   BUILD_DIR  a Release build; its `halvex` is measured
#   --base BIN an older halvex binary measured beside it
#   --fastapi  fastapi's sources (bench/fastapi_sources.bash) instead of the
#              generated notes
# About two minutes at 10,000 files and 7 rounds on 8 cores.
set -euo pipefail
build=${1:?build dir}; shift
base=""
files=10000
rounds=7
folder=""
while [ $# -gt 0 ]; do
  case $1 in
    --fastapi)
      . "$(dirname "$0")/fastapi_sources.bash"
      folder=$fastapi/src
      if [ ! -d "$folder" ]; then
        echo "SUMMARY|held folder: fastapi|its sources could not be fetched"
        exit 0
      fi
      shift ;;
    --base) base=${2:?}; shift 2 ;;
    --files) files=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    *) echo "held_folder.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$base" ]; then
  echo "SUMMARY|held folder: re-sync, search and /ready|needs --base, an older halvex to compare with"
  exit 0
fi
py=/usr/bin/python3
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

start() { # name binary
  "$2" serve --app-id bench --principal-id bench --data-dir "$tmp/$1" --test-provider deterministic \
    >"$tmp/$1.ready" 2>"$tmp/$1.err" &
  pids+=($!)
}
start ours "$build/halvex"
start base "$base"
for _ in $(seq 600); do
  [ -s "$tmp/ours.ready" ] && [ -s "$tmp/base.ready" ] && break
  sleep 0.1
done

"$py" - "$tmp" "$files" "$rounds" "${pids[0]}" "${pids[1]}" "$folder" <<'PY'
import http.client, json, os, random, statistics, sys, time
tmp, count, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pids = {"ours": int(sys.argv[4]), "base": int(sys.argv[5])}
given = sys.argv[6]
rng = random.Random(83)
words = ["cache", "index", "token", "server", "request", "partition", "memory", "search", "resource", "queue",
         "lock", "writer", "reader", "journal", "snapshot", "budget", "scope", "skill", "episode", "outcome",
         "vector", "lexical", "dense", "rerank", "refresh", "latency", "socket", "header", "body", "route"]
root = given or os.path.join(tmp, "folder")
for i in range(0 if given else count):
    sub = os.path.join(root, f"d{i % 100:02d}")
    os.makedirs(sub, exist_ok=True)
    paras = "\n\n".join(" ".join(rng.choice(words) for _ in range(rng.randrange(60, 160))) for _ in range(3))
    with open(os.path.join(sub, f"note{i:05d}.md"), "w") as f:
        f.write(f"# note {i}\n\n{paras}\n")

class Server:
    def __init__(self, name):
        address = json.loads(open(os.path.join(tmp, name + ".ready")).readline())["address"]
        self.host, self.port = address.rsplit(":", 1)
        self.token = open(os.path.join(tmp, name, "local-auth-token")).read().strip()
        self.conn = None
    def call(self, method, path, body=None):
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, int(self.port), timeout=600)
            try:
                data = None if body is None else json.dumps(body).encode()
                headers = {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"}
                self.conn.request(method, path, body=data, headers=headers)
                r = self.conn.getresponse()
                text = r.read().decode()
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return r.status, text
            except (http.client.HTTPException, ConnectionError):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise

meta = {"request_id": "bench", "partition": {"app_id": "bench", "principal_id": "bench"}}
servers = {name: Server(name) for name in ("ours", "base")}
for name, s in servers.items():
    source = {"kind": "directory", "external_path": root, "content_digest": "sha256:r0", "revision": "r0"}
    st, text = s.call("POST", "/api/v1/resources/register",
                      {"meta": meta, "resource": {"resource_id": "docs", "kind": "directory", "source": source}})
    assert st == 200, (name, st, text)
    st, text = s.call("POST", "/api/v1/resources/docs/sync", {"meta": meta, "content_digest": "sha256:r0", "revision": "r0"})
    assert st == 200, (name, st, text)

queries = ["partition writer lock latency", "journal snapshot", "rerank dense vector", "socket header body route",
           "budget scope skill", "cache", "episode outcome refresh", "queue resource memory search"]
times = {(n, k): [] for n in servers for k in ("resync", "search", "ready")}
ready_calls = {n: [] for n in servers}
# The server's own CPU time (user and system) per call: steadier than the
# wall clock on a shared machine, though counted in ticks.
cpu = {(n, k): 0.0 for n in servers for k in ("resync", "search", "ready")}
def cpu_of(name):
    fields = open(f"/proc/{pids[name]}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e3 / os.sysconf("SC_CLK_TCK")
for r in range(1, rounds + 1):
    order = ["ours", "base"] if r % 2 else ["base", "ours"]
    for name in order:
        s = servers[name]
        digest = f"sha256:r{r}"
        c, t = cpu_of(name), time.perf_counter()
        st, text = s.call("POST", "/api/v1/resources/docs/sync", {"meta": meta, "content_digest": digest, "revision": f"r{r}"})
        times[(name, "resync")].append((time.perf_counter() - t) * 1e3)
        cpu[(name, "resync")] += cpu_of(name) - c
        assert st == 200, (name, st, text)
        c, t = cpu_of(name), time.perf_counter()
        for q in queries * 5:
            st, text = s.call("POST", "/api/v1/search", {"meta": meta, "query": q, "limit": 10})
            assert st == 200, (name, st, text)
        times[(name, "search")].append((time.perf_counter() - t) * 1e3 / (len(queries) * 5))
        cpu[(name, "search")] += (cpu_of(name) - c) / (len(queries) * 5)
        c = cpu_of(name)
        for _ in range(500):
            t = time.perf_counter()
            st, text = s.call("GET", "/ready")
            ready_calls[name].append((time.perf_counter() - t) * 1e3)
            assert st in (200, 503), (name, st, text)
        # Each round's p50 of its 500 calls.
        times[(name, "ready")].append(statistics.median(ready_calls[name][-500:]))
        cpu[(name, "ready")] += (cpu_of(name) - c) / 500

what = "fastapi" if given else f"{count} files"
print(f"held folder: {what}, {rounds} rounds alternated; medians of the wall clock in ms (ours, base, ours/base), then the mean server CPU")
for kind, label in (("resync", "forced re-sync"), ("search", "search, limit 10"), ("ready", "GET /ready p50")):
    o, b = statistics.median(times[("ours", kind)]), statistics.median(times[("base", kind)])
    if kind == "ready":
        o, b = statistics.median(ready_calls["ours"]), statistics.median(ready_calls["base"])
    print(f"  {label:18} {o:9.2f} {b:9.2f}  {o / b:.3f}   (rounds, ours: "
          + " ".join(f"{v:.1f}" for v in times[("ours", kind)]) + "; base: "
          + " ".join(f"{v:.1f}" for v in times[("base", kind)]) + ")")
    print(f"SUMMARY|held folder {what}: {label} vs the base build|{o:.2f} ms|{b:.2f} ms|{o / b:.3f}")
    oc, bc = cpu[("ours", kind)] / rounds, cpu[("base", kind)] / rounds
    if bc > 0:
        print(f"  {label:18} server CPU per call {oc:9.3f} {bc:9.3f}  {oc / bc:.3f}")
PY
