#!/usr/bin/env bash
# What a first sync costs, this build's beside a base build's: a fresh data
# directory, `halvex serve` started on it, one folder registered and synced
# (POST /api/v1/resources/register, then /sync), timed from the sync's
# request to its answer; the two builds alternated round by round so that
# both see the same machine. Two folders: 10,000 generated notes (1 to 3 KB,
# 100 to a directory) and fastapi's sources (bench/fastapi_sources.bash).
# The sync's writes reach the disk before it answers (the mirror's
# documents, flushed once with the file system, before the maps that name
# them), so the figure includes that flush. Each folder is synced twice:
# with the deterministic test provider (every document embedded) and
# without model providers (lexical only, where the flush weighs most).
#
# Usage: bench/first_sync.sh BUILD_DIR --base BIN [--files N] [--rounds N]
# About five minutes at the defaults on 8 cores.
set -euo pipefail
build=${1:?build dir}; shift
base=""
files=10000
rounds=5
while [ $# -gt 0 ]; do
  case $1 in
    --base) base=${2:?}; shift 2 ;;
    --files) files=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    *) echo "first_sync.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$base" ]; then
  echo "SUMMARY|first sync|needs --base, an older halvex to compare with"
  exit 0
fi
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fastapi_sources.bash"
tmp=$(mktemp -d)
trap 'pkill -P $$ halvex 2>/dev/null || true; rm -rf "$tmp"' EXIT

/usr/bin/python3 - "$build/halvex" "$base" "$tmp" "$files" "$rounds" "$fastapi/src" <<'PY'
import http.client, json, os, random, shutil, statistics, subprocess, sys, time
ours_bin, base_bin, tmp, count, rounds, fastapi = sys.argv[1:7]
count, rounds = int(count), int(rounds)
binaries = {"ours": ours_bin, "base": base_bin}

rng = random.Random(83)
words = ["cache", "index", "token", "server", "request", "partition", "memory", "search", "resource", "queue",
         "lock", "writer", "reader", "journal", "snapshot", "budget", "scope", "skill", "episode", "outcome"]
notes = os.path.join(tmp, "notes")
for i in range(count):
    sub = os.path.join(notes, f"d{i % 100:02d}")
    os.makedirs(sub, exist_ok=True)
    paras = "\n\n".join(" ".join(rng.choice(words) for _ in range(rng.randrange(60, 160))) for _ in range(3))
    with open(os.path.join(sub, f"note{i:05d}.md"), "w") as f:
        f.write(f"# note {i}\n\n{paras}\n")
folders = {f"{count} notes": notes}
if os.path.isdir(fastapi):
    folders["fastapi"] = fastapi
else:
    print("first sync: fastapi's sources could not be fetched; only the notes are synced")

meta = {"request_id": "bench", "partition": {"app_id": "bench", "principal_id": "bench"}}

def first_sync(binary, folder, provider):
    data = os.path.join(tmp, "data")
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data)
    # What the run before left unflushed (its partition, its removal) is
    # written now, untimed: else only a build that flushes pays for it.
    os.sync()
    ready = open(os.path.join(tmp, "ready"), "w+")
    args = [binary, "serve", "--app-id", "bench", "--principal-id", "bench", "--data-dir", data]
    if provider:
        args += ["--test-provider", "deterministic"]
    proc = subprocess.Popen(args, stdout=ready, stderr=subprocess.DEVNULL)
    try:
        for _ in range(600):
            ready.seek(0)
            line = ready.readline()
            if line:
                break
            time.sleep(0.05)
        host, port = json.loads(line)["address"].rsplit(":", 1)
        token = open(os.path.join(data, "local-auth-token")).read().strip()
        conn = http.client.HTTPConnection(host, int(port), timeout=900)
        def call(path, body):
            conn.request("POST", path, body=json.dumps(body).encode(),
                         headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
            r = conn.getresponse()
            text = r.read().decode()
            assert r.status == 200, (binary, path, r.status, text)
        source = {"kind": "directory", "external_path": folder, "content_digest": "sha256:r0", "revision": "r0"}
        call("/api/v1/resources/register", {"meta": meta, "resource": {"resource_id": "docs", "kind": "directory",
                                                                         "source": source}})
        t = time.perf_counter()
        call("/api/v1/resources/docs/sync", {"meta": meta, "content_digest": "sha256:r0", "revision": "r0"})
        took = (time.perf_counter() - t) * 1e3
        conn.request("POST", "/shutdown", headers={"Authorization": "Bearer " + token})
        conn.getresponse().read()
        proc.wait(timeout=120)
        return took
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

print(f"first sync: {rounds} rounds alternated; wall clock of the sync call in ms (ours, base, ours/base); "
      f"load {open('/proc/loadavg').read().split()[0]}")
# The notes reach the disk before any sync, so that no sync's flush writes them.
os.sync()
for (label, folder), provider in [(f, p) for f in folders.items() for p in (True, False)]:
    label += "" if provider else " without providers"
    times = {"ours": [], "base": []}
    for r in range(rounds):
        for name in (["ours", "base"] if r % 2 == 0 else ["base", "ours"]):
            times[name].append(first_sync(binaries[name], folder, provider))
    o, b = statistics.median(times["ours"]), statistics.median(times["base"])
    print(f"  {label:32} {o:9.1f} {b:9.1f}  {o / b:.3f}   (ours: " + " ".join(f"{v:.0f}" for v in times["ours"]) +
          "; base: " + " ".join(f"{v:.0f}" for v in times["base"]) + ")")
    print(f"SUMMARY|first sync of {label} vs the base build|{o:.1f} ms|{b:.1f} ms|{o / b:.3f}")
PY
