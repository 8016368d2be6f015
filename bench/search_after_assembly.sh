#!/usr/bin/env bash
# Searches after a series of large assemblies, through `halvex serve` over
# loopback HTTP, each request on a fresh connection as an agent host makes
# it: what the assemblies leave in the process (its allocator's state among
# it) must not slow the searches that follow. Two partitions, one after the
# other:
#   fastapi  fastapi's sources (Debian's python3-fastapi) and bundles of
#            them of 5, 3, 2 and 1 MB; the search is "import" (a word of
#            all but one non-empty source file, and of the bundles)
#   notes    50,000 generated notes of about 2 KB (bench_assemble_driver
#            --notes) and bundles of them of 5, 3, 2 and 1 MB; the search
#            is "river" (a word of every note)
# For each, ours and the base build (--base) each serve their own copy:
# register and sync (timed), searches with limit 10 (before), then a series
# of assemblies with budgets of 8,000 and 2,000 tokens over intents that
# take in the bundles (timed), then the searches again (after). Every step
# alternates the two servers, ours first in one round and the base first in
# the next; p50 of each, the minor page faults per search (the server's
# /proc/PID/stat), its RSS at the end, and whether both answered the same
# bytes.
# The rows: ours/base p50 for the searches after the assemblies (goal
# <= 1.05x; "paired" is the p50 of each round's ratio), and for the
# assemblies and the sync (one sync per server: a rough figure).
#
# Usage: bench/search_after_assembly.sh BUILD_DIR [--base BIN] [--notes N] [--assemblies N] [--rounds N] [--only NAME]
#   --base BIN     an older build served beside ours; without it ours runs alone and no ratio is printed
#   --notes N      notes in the second partition (50,000)
#   --assemblies N assemblies per server and partition (40)
#   --rounds N     searches per server, before and after (31)
#   --only NAME    one partition: fastapi or notes
# A run with --base took 6 minutes on 8 cores shared with other builds (load 8
# to 12), most of it syncing and assembling the 50,000 notes.
set -euo pipefail
build=${1:?build dir}; shift
here=$(cd "$(dirname "$0")" && pwd)
halvex=$build/halvex
driver=$build/bench_assemble_driver
base=
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --base) base=$(realpath "${2:?}"); shift 2 ;;
    --notes|--assemblies|--rounds|--only) args+=("$1" "${2:?}"); shift 2 ;;
    *) echo "search_after_assembly: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$halvex" ] || { echo "search_after_assembly: $halvex not built" >&2; exit 1; }
[ -x "$driver" ] || { echo "search_after_assembly: $driver not built (configure with -DHALVEX_BENCH=ON)" >&2; exit 1; }
. "$here/fastapi_sources.bash"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "search_after_assembly: load before $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$(realpath "$halvex")" "$base" "$(realpath "$driver")" "$fastapi/src" "$tmp" "${args[@]}" <<'PY'
import argparse, http.client, json, os, signal, statistics, subprocess, sys, time

ours_bin, base_bin, driver, fastapi_src, tmp = sys.argv[1:6]
ap = argparse.ArgumentParser()
ap.add_argument("--notes", type=int, default=50000)
ap.add_argument("--assemblies", type=int, default=40)
ap.add_argument("--rounds", type=int, default=31)
ap.add_argument("--only", choices=["fastapi", "notes"])
opt = ap.parse_args(sys.argv[6:])
for v in ("HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL"):
    os.environ.pop(v, None)
summary = []


class Server:
    """`halvex serve` on its own data directory, stopped by stop()."""

    def __init__(self, binary, data):
        os.makedirs(data)
        self.err = open(data + ".log", "ab")
        self.proc = subprocess.Popen([binary, "serve", "--data-dir", data, "--app-id", "bench",
                                      "--principal-id", "bench"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.err)
        line = self.proc.stdout.readline().decode()
        if '"ready"' not in line:
            sys.exit(f"search_after_assembly: {binary} did not start; see {data}.log")
        self.port = int(json.loads(line)["address"].rsplit(":", 1)[1])
        self.token = open(data + "/local-auth-token").read().strip()

    def post(self, path, body):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=900)
        c.request("POST", path, json.dumps(body), {"Authorization": "Bearer " + self.token,
                                                   "Content-Type": "application/json", "Connection": "close"})
        r = c.getresponse()
        answer = r.read()
        c.close()
        if r.status != 200:
            sys.exit(f"search_after_assembly: {path} answered {r.status}: {answer[:300]!r}")
        return answer

    def faults(self):
        # minflt, the tenth field of /proc/PID/stat (the name may hold spaces).
        return int(open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()[7])

    def rss_mib(self):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
        return 0.0

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def meta(request_id):
    return {"request_id": request_id, "partition": {"app_id": "bench", "principal_id": "bench"}}


def sync(server, root):
    source = {"kind": "directory", "external_path": root, "content_digest": "sha256:bench", "revision": "r1"}
    server.post("/api/v1/resources/register",
                {"meta": meta("register"), "resource": {"resource_id": "corpus", "kind": "directory", "source": source}})
    t0 = time.perf_counter()
    server.post("/api/v1/resources/corpus/sync", {"meta": meta("sync"), "content_digest": "sha256:bench", "revision": "r1"})
    return (time.perf_counter() - t0) * 1000


def bundles(root, texts):
    """Files of 5, 3, 2 and 1 MB made of `texts`, under root/bundles."""
    os.makedirs(root + "/bundles")
    blob = "\n".join(texts)
    for mb in (5, 3, 2, 1):
        size = mb << 20
        open(f"{root}/bundles/bundle-{mb}mb.txt", "w").write((blob * (size // len(blob) + 1))[:size])


def alternate(servers, rounds, step):
    """step(server, r) for each of `rounds` rounds, ours first in even
    rounds: per server, each round's result."""
    out = [[] for _ in servers]
    for r in range(rounds):
        for k in (range(len(servers)) if r % 2 == 0 else reversed(range(len(servers)))):
            out[k].append(step(servers[k], r))
    return out


def searches(servers, query, tag):
    def one(server, r):
        f0 = server.faults()
        t0 = time.perf_counter()
        answer = server.post("/api/v1/search", {"meta": meta(f"{tag}-{r}"), "query": query, "limit": 10})
        return (time.perf_counter() - t0) * 1000, server.faults() - f0, answer
    return alternate(servers, opt.rounds, one)


def p50(xs):
    return statistics.median(xs)


def row(what, ours, peer):
    summary.append(f"SUMMARY|{what} vs base build|{ours:.1f} ms|{peer:.1f} ms|{ours / peer:.3f}")


def run(name, root, query, intents):
    names = ["ours"] + (["base"] if base_bin else [])
    servers = [Server(b, f"{tmp}/{name}-{n}") for n, b in zip(names, [ours_bin, base_bin])]
    try:
        synced = [sync(s, root) for s in servers]
        for s in servers:  # the first searches open what later ones reuse
            for k in range(3):
                s.post("/api/v1/search", {"meta": meta(f"warm-{k}"), "query": query, "limit": 10})
        before = searches(servers, query, "before")
        budgets = (8000, 2000)

        def assemble(server, r):
            body = {"meta": meta(f"asm-{r}"), "intent": intents[r % len(intents)], "phase": "discover",
                    "risk": "low", "budget": {"max_tokens": budgets[r // len(intents) % len(budgets)]}}
            t0 = time.perf_counter()
            server.post("/api/v1/assemble", body)
            return (time.perf_counter() - t0) * 1000
        assembled = alternate(servers, opt.assemblies, assemble)
        after = searches(servers, query, "after")
        rss = [s.rss_mib() for s in servers]
    finally:
        for s in servers:
            s.stop()
    size = len(after[0][0][2])
    same = all(a[2] == b[2] for a, b in zip(after[0], after[-1]))
    print(f"\n{name}: search {query!r}, limit 10, answer {size / 1024:.0f} KiB; p50 of {opt.rounds} searches and "
          f"{opt.assemblies} assemblies per server, alternated")
    print(f"  {'':6s} {'sync ms':>9s} {'search ms':>10s} {'faults':>7s} {'assemble ms':>12s} {'search ms':>10s} "
          f"{'faults':>7s} {'RSS MiB':>8s}")
    print(f"  {'':6s} {'':>9s} {'(before)':>10s} {'':>7s} {'':>12s} {'(after)':>10s} {'':>7s} {'(end)':>8s}")
    for k, n in enumerate(names):
        print(f"  {n:6s} {synced[k]:9.0f} {p50([x[0] for x in before[k]]):10.2f} {p50([x[1] for x in before[k]]):7.0f} "
              f"{p50(assembled[k]):12.1f} {p50([x[0] for x in after[k]]):10.2f} {p50([x[1] for x in after[k]]):7.0f} "
              f"{rss[k]:8.0f}")
    if len(servers) == 2:
        ours, peer = (p50([x[0] for x in side]) for side in after)
        paired = p50([a[0] / b[0] for a, b in zip(after[0], after[1])])
        print(f"  ours/base after the assemblies: {ours / peer:.3f} (paired {paired:.3f}); the same answers: "
              f"{'yes' if same else 'NO'}")
        row(f"search {name} {query!r} after large assemblies", ours, peer)
        row(f"assemble {name} (budgets 8000, 2000)", p50(assembled[0]), p50(assembled[1]))
        row(f"sync {name}", synced[0], synced[1])
    sys.stdout.flush()


if opt.only == "notes":
    pass
elif os.path.isdir(fastapi_src):
    root = f"{tmp}/fastapi-tree"
    os.makedirs(root)
    subprocess.run(["cp", "-r", fastapi_src, root + "/fastapi"], check=True)
    texts = []
    for d, _, files in sorted(os.walk(fastapi_src)):
        texts += [open(os.path.join(d, f), encoding="utf-8").read() for f in sorted(files)]
    bundles(root, texts)
    run("fastapi", root, "import", ["import", "depends on the request", "response model", "security scopes"])
else:
    print("search_after_assembly: python3-fastapi could not be fetched (apt-get download): no fastapi row")
    summary.append("SUMMARY|search fastapi after large assemblies|python3-fastapi could not be fetched with apt-get download")

if opt.only != "fastapi":
    root = f"{tmp}/notes-tree"
    subprocess.run([driver, "--notes", root + "/notes", str(opt.notes)], check=True)
    texts = []
    for d in sorted(os.listdir(root + "/notes"))[:10]:
        for f in sorted(os.listdir(f"{root}/notes/{d}")):
            texts.append(open(f"{root}/notes/{d}/{f}").read())
    bundles(root, texts)
    run("notes", root, "river", ["river", "beta", "river gauge station", "config"])

if not base_bin:
    summary.append("SUMMARY|search after large assemblies vs base build|no base build given (--base BIN, "
                   "or HALVEX_BENCH_BASE under bench/run)")
print()
print("\n".join(summary))
PY
echo "search_after_assembly: load after $(cut -d' ' -f1-3 /proc/loadavg)"
