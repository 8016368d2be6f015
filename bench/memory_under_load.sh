#!/usr/bin/env bash
# What halvex keeps of its memory once a load is over: the RSS of `halvex
# serve` (or `halvex mcp`) at its peak under a load (VmHWM, reset through
# /proc/PID/clear_refs as the load starts) and once idle again (VmRSS after a
# pause and 200 small requests). HTTP requests each come on a fresh
# connection, as an agent host makes them. What a load leaves kept must not
# follow how many requests ran at once, nor last. The loads, each on a
# server started afresh on its synced data:
#   burst64     64 concurrent searches for "tributary" with limit 10 over
#               generated notes of about 2 KB (bench_assemble_driver --notes)
#               and bundles of them of 5, 3, 2 and 1 MB, the only documents
#               that hold the word: answers of some 15 MB each
#   mixed       8 clients for --seconds over those notes, each in turn: a
#               search, an assembly (budgets 8,000 and 2,000 tokens), a sync
#               of its own folder of 100 notes after rewriting one, and a
#               memory proposed and applied
#   burstN      N concurrent searches for "tributary" with limit 10 over
#               fastapi's sources (Debian's python3-fastapi) and bundles of
#               them of 5, 3, 2 and 1 MB made as above: N = 2, 4, 8, 16, 17
#   fmixed      the 8 clients of `mixed` over fastapi's sources
#   mcp         `halvex mcp` on fastapi's sources (added by add_resource):
#               30 `find`s for "tributary", limit 10, with their content
#   one-client  one client of `mixed` for --seconds over --large-notes notes
# Ours and the base build (--base) take each load in turn, the first of
# them alternating from load to load; each waits --idle seconds on its own
# while the next loads run. Printed per load: both builds' peak and idle
# RSS, the work done, and ours/base idle RSS (goal <= 1.2x) and peak RSS.
#
# Usage: bench/memory_under_load.sh BUILD_DIR [--base BIN] [--full] [--loads A,B,...]
#                                   [--notes N] [--large-notes N] [--seconds N] [--idle N]
#   --base BIN       an older build served beside ours; without it ours runs alone and no ratio is printed
#   --full           every load, with 45 s idle and 300 s of timed load unless told
#   --loads A,B      these loads (default: burst64,mixed,burst8,burst17,mcp)
#   --notes N        generated notes of burst64 and mixed (10,000)
#   --large-notes N  generated notes of one-client (20,000)
#   --seconds N      how long mixed, fmixed and one-client run per server (20)
#   --idle N         seconds of pause before the idle RSS is read (20)
# The default run, ours alone (as bench/run runs it), took 2 minutes 15
# seconds on 8 cores shared with other builds (load 11 to 13), against 65
# seconds for the two loads it had before; every load beside a base build,
# with 45 s idle and --seconds 60, took 9 minutes (load 7 to 12); --full
# beside a base build, 32 minutes on an idle machine.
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
    --full) args+=("$1"); shift ;;
    --loads|--notes|--large-notes|--seconds|--idle) args+=("$1" "${2:?}"); shift 2 ;;
    *) echo "memory_under_load: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$halvex" ] || { echo "memory_under_load: $halvex not built" >&2; exit 1; }
[ -x "$driver" ] || { echo "memory_under_load: $driver not built (configure with -DHALVEX_BENCH=ON)" >&2; exit 1; }
. "$here/fastapi_sources.bash"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "memory_under_load: load before $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$(realpath "$halvex")" "$base" "$(realpath "$driver")" "$fastapi/src" "$tmp" "${args[@]}" <<'PY'
import argparse, http.client, json, os, signal, subprocess, sys, threading, time

ours_bin, base_bin, driver, fastapi_src, tmp = sys.argv[1:6]
ap = argparse.ArgumentParser()
ap.add_argument("--full", action="store_true")
ap.add_argument("--loads")
ap.add_argument("--notes", type=int, default=10000)
ap.add_argument("--large-notes", type=int, default=20000)
ap.add_argument("--seconds", type=float)
ap.add_argument("--idle", type=float)
opt = ap.parse_args(sys.argv[6:])
for v in ("HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL"):
    os.environ.pop(v, None)
CLIENT_NOTES = 100
SMALL = 200
MCP_FINDS = 30
# A word no note or source file holds, put before each text of the bundles:
# its search answers the bundles whole.
LARGE = "tributary "
NOTES_WORK = {"queries": ["river", "beta", "tributary", "gauge station"],
              "intents": ["river", "beta", "river gauge station", "config"]}
FASTAPI_WORK = {"queries": ["import", "response model", "depends", "security scopes"],
                "intents": ["import", "depends on the request", "response model", "security scopes"]}
# name: (data set, what it does, label)
LOADS = {
    "burst64": ("notes", ("burst", 64, "tributary"), "64 concurrent large searches"),
    "mixed": ("notes", ("mixed", 8, NOTES_WORK), "8 clients of mixed load"),
    **{f"burst{n}": ("fastapi", ("burst", n, "tributary"), f"{n} concurrent large searches on fastapi")
       for n in (2, 4, 8, 16, 17)},
    "fmixed": ("fastapi", ("mixed", 8, FASTAPI_WORK), "8 clients of mixed load on fastapi"),
    "mcp": ("mcp", ("mcp",), f"MCP, {MCP_FINDS} large finds on fastapi"),
    "one-client": ("large", ("mixed", 1, NOTES_WORK), f"one client on {opt.large_notes:,} notes"),
}
DEFAULT_LOADS = ["burst64", "mixed", "burst8", "burst17", "mcp"]
loads = (opt.loads.split(",") if opt.loads else list(LOADS) if opt.full else DEFAULT_LOADS)
for name in loads:
    if name not in LOADS:
        sys.exit(f"memory_under_load: no load {name!r} (loads: {', '.join(LOADS)})")
if len(set(loads)) != len(loads):
    sys.exit("memory_under_load: a load named twice")
seconds = opt.seconds if opt.seconds is not None else 300 if opt.full else 20
idle = opt.idle if opt.idle is not None else 45 if opt.full else 20
if any(LOADS[n][0] in ("fastapi", "mcp") for n in loads) and not os.path.isdir(fastapi_src):
    print("memory_under_load: python3-fastapi could not be fetched (apt-get download): no fastapi loads")
    loads = [n for n in loads if LOADS[n][0] not in ("fastapi", "mcp")]


class Failed(Exception):
    pass


class Process:
    """A halvex process on a data directory, stopped by stop()."""

    def __init__(self, binary, data, command, extra=()):
        os.makedirs(data, exist_ok=True)
        self.data = data
        self.err = open(data + ".log", "ab")
        self.proc = subprocess.Popen([binary, command, "--data-dir", data, "--app-id", "bench",
                                      "--principal-id", "bench", *extra], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.err)

    def status_kib(self, field):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1])
        return 0

    def reset_peak(self):
        # 5: the peak RSS starts again from the RSS of now.
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")

    def stop(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


class Server(Process):
    """`halvex serve`."""

    def __init__(self, binary, data):
        super().__init__(binary, data, "serve")
        line = self.proc.stdout.readline().decode()
        if '"ready"' not in line:
            raise Failed(f"{binary} did not start; see {data}.log")
        self.port = int(json.loads(line)["address"].rsplit(":", 1)[1])
        self.token = open(data + "/local-auth-token").read().strip()

    def request(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=900)
        headers = {"Authorization": "Bearer " + self.token, "Connection": "close"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        c.request(method, path, None if body is None else json.dumps(body), headers)
        r = c.getresponse()
        answer = r.read()
        c.close()
        if r.status != 200:
            raise Failed(f"{path} answered {r.status}: {answer[:300]!r}")
        return answer

    def post(self, path, body):
        return self.request("POST", path, body)

    def small(self):
        self.request("GET", "/health")


class Mcp(Process):
    """`halvex mcp`, one request line and one answer line at a time."""

    def __init__(self, binary, data):
        super().__init__(binary, data, "mcp")
        self.id = 0

    def call(self, method, params=None):
        self.id += 1
        line = {"jsonrpc": "2.0", "id": self.id, "method": method}
        if params is not None:
            line["params"] = params
        self.proc.stdin.write((json.dumps(line) + "\n").encode())
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise Failed(f"halvex mcp closed its output; see {self.data}.log")
        if b'"isError":true' in answer or b'"error":' in answer[:200]:
            raise Failed(f"{method} answered {answer[:300]!r}")
        return answer

    def tool(self, name, arguments):
        return self.call("tools/call", {"name": name, "arguments": arguments})

    def small(self):
        self.call("ping")


def meta(request_id):
    return {"request_id": request_id, "partition": {"app_id": "bench", "principal_id": "bench"}}


def register_and_sync(server, rid, root):
    digest = "sha256:bench"
    source = {"kind": "directory", "external_path": root, "content_digest": digest, "revision": "r1"}
    server.post("/api/v1/resources/register",
                {"meta": meta("register"), "resource": {"resource_id": rid, "kind": "directory", "source": source}})
    server.post(f"/api/v1/resources/{rid}/sync", {"meta": meta("sync"), "content_digest": digest, "revision": "r1"})


def concurrently(n, work):
    """work(k) on n threads started together; the first failure, if any."""
    failures = []
    gate = threading.Barrier(n)

    def one(k):
        try:
            gate.wait()
            work(k)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)
    threads = [threading.Thread(target=one, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise Failed(str(failures[0]))


def burst(server, n, query):
    sizes = []

    def search(k):
        answer = server.post("/api/v1/search", {"meta": meta(f"burst-{k}"), "query": query, "limit": 10})
        sizes.append(len(answer))
    concurrently(n, search)
    return {"done": len(sizes), "answer": max(sizes)}


def mixed(server, clients, work, roots):
    queries, intents = work["queries"], work["intents"]
    done = [0] * clients
    until = time.monotonic() + seconds

    def client(k):
        n = 0
        while time.monotonic() < until:
            step = n % 4
            tag = f"c{k}-{n}"
            if step == 0:
                server.post("/api/v1/search", {"meta": meta(tag), "query": queries[(n // 4 + k) % len(queries)],
                                               "limit": 10})
            elif step == 1:
                server.post("/api/v1/assemble", {"meta": meta(tag), "intent": intents[(n // 4 + k) % len(intents)],
                                                 "phase": "discover", "risk": "low",
                                                 "budget": {"max_tokens": (8000, 2000)[n // 4 % 2]}})
            elif step == 2:
                note = f"{roots[k]}/note-{n // 4 % CLIENT_NOTES}.md"
                with open(note, "a") as f:
                    f.write(f"\nrevised {tag}\n")
                server.post(f"/api/v1/resources/client-{k}/sync",
                            {"meta": meta(tag), "content_digest": f"sha256:{tag}", "revision": tag})
            else:
                proposed = json.loads(server.post("/api/v1/memories/propose", {
                    "meta": meta(tag), "kind": "semantic_fact", "content": f"the river gauge of {tag} reads {n}",
                    "scope": "bench", "subject": f"gauge {tag}", "activation": "explicit"}))
                server.post(f"/api/v1/memories/{proposed[0]['memory_id']}/apply",
                            {"meta": meta(tag), "expected_revision": 1, "user_confirmed": True})
            n += 1
            done[k] += 2 if step == 3 else 1
    concurrently(clients, client)
    return {"done": sum(done)}


def mcp_finds(mcp):
    sizes = []
    for _ in range(MCP_FINDS):
        sizes.append(len(mcp.tool("find", {"query": "tributary", "limit": 10, "read_content": True})))
    return {"done": len(sizes), "answer": max(sizes)}


def notes(root, count):
    """`count` generated notes under root/notes; the texts of the first ten directories."""
    subprocess.run([driver, "--notes", root + "/notes", str(count)], check=True, stdout=subprocess.DEVNULL)
    texts = []
    for d in sorted(os.listdir(root + "/notes"))[:10]:
        for f in sorted(os.listdir(f"{root}/notes/{d}")):
            texts.append(open(f"{root}/notes/{d}/{f}").read())
    return texts


def bundles(root, texts, word):
    """Files of 5, 3, 2 and 1 MB made of `texts` (each led by `word`), under root/bundles."""
    os.makedirs(root + "/bundles")
    blob = "\n".join(word + t for t in texts)
    for mb in (5, 3, 2, 1):
        size = mb << 20
        open(f"{root}/bundles/bundle-{mb}mb.txt", "w").write((blob * (size // len(blob) + 1))[:size])


def client_trees(root, texts, clients):
    roots = []
    for k in range(clients):
        r = f"{root}/client-{k}"
        os.makedirs(r)
        for i in range(CLIENT_NOTES):
            open(f"{r}/note-{i}.md", "w").write(texts[(k * CLIENT_NOTES + i) % len(texts)])
        roots.append(r)
    return roots


# The data sets the chosen loads need, made once and synced into one data
# directory per build (every load then starts a server afresh on them).
sets = {LOADS[n][0] for n in loads}
corpora = {}
if "notes" in sets:
    root = f"{tmp}/notes"
    texts = notes(root, opt.notes)
    bundles(root, texts, LARGE)
    corpora["notes"] = (root, texts, 8)
if "fastapi" in sets or "mcp" in sets:
    root = f"{tmp}/fastapi"
    os.makedirs(root)
    subprocess.run(["cp", "-r", fastapi_src, root + "/fastapi"], check=True)
    texts = []
    for d, _, files in sorted(os.walk(fastapi_src)):
        texts += [open(os.path.join(d, f), encoding="utf-8").read() for f in sorted(files)]
    bundles(root, texts, LARGE)
    corpora["fastapi"] = (root, texts, 8)
    corpora["mcp"] = (root, texts, 0)
if "large" in sets:
    root = f"{tmp}/large"
    corpora["large"] = (root, notes(root, opt.large_notes), 1)

names = ["ours"] + (["base"] if base_bin else [])
bins = dict(zip(names, [ours_bin, base_bin]))
clients = {}  # (build, data set) -> the client folders
results = {n: {} for n in names}
t_start = time.monotonic()
try:
    for n in names:
        for data_set in sorted(sets):
            root, texts, count = corpora[data_set]
            data = f"{tmp}/{n}/{data_set}"
            clients[n, data_set] = client_trees(f"{tmp}/{n}/{data_set}-clients", texts, count)
            if data_set == "mcp":
                m = Mcp(bins[n], data)
                try:
                    m.tool("add_resource", {"path": root})
                finally:
                    m.stop()
                continue
            s = Server(bins[n], data)
            try:
                register_and_sync(s, "corpus", root)
                for k, r in enumerate(clients[n, data_set]):
                    register_and_sync(s, f"client-{k}", r)
            finally:
                s.stop()
    print(f"memory_under_load: data synced in {time.monotonic() - t_start:.0f} s")

    # Each server, once its load is over, waits on a thread of its own, so
    # that the next loads run meanwhile.
    waiting, failures = [], []

    def settle(process, into):
        try:
            time.sleep(idle)
            for _ in range(SMALL):
                process.small()
            into["idle"] = process.status_kib("VmRSS") / 1024
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)
        finally:
            process.stop()
            subprocess.run(["rm", "-rf", process.data])

    for i, load in enumerate(loads):
        data_set, work, _ = LOADS[load]
        for n in (names if i % 2 == 0 else names[::-1]):
            # A copy of its own: the server of the load before may still be
            # waiting on the same data.
            data = f"{tmp}/{n}/load-{load}"
            subprocess.run(["cp", "-a", f"{tmp}/{n}/{data_set}", data], check=True)
            p = Mcp(bins[n], data) if data_set == "mcp" else Server(bins[n], data)
            try:
                if data_set == "mcp":
                    p.call("ping")
                start = p.status_kib("VmRSS") / 1024
                p.reset_peak()
                t0 = time.perf_counter()
                if work[0] == "burst":
                    r = burst(p, work[1], work[2])
                elif work[0] == "mixed":
                    r = mixed(p, work[1], work[2], clients[n, data_set])
                else:
                    r = mcp_finds(p)
                r["took"] = time.perf_counter() - t0
                r["peak"] = p.status_kib("VmHWM") / 1024
                r["start"] = start
            except BaseException:
                p.stop()
                raise
            results[n][load] = r
            t = threading.Thread(target=settle, args=(p, r))
            t.start()
            waiting.append(t)
        if failures:
            raise Failed(str(failures[0]))
    for t in waiting:
        t.join()
    if failures:
        raise Failed(str(failures[0]))
except Failed as e:
    sys.exit(f"memory_under_load: {e}")

print(f"\nRSS in MiB: at the start, the peak under the load, and idle ({idle:g} s after it, then {SMALL} small "
      f"requests); timed loads ran {seconds:g} s; {time.monotonic() - t_start:.0f} s in all")
print(f"  {'load':11s} {'build':6s} {'start':>6s} {'peak':>6s} {'idle':>6s} {'done':>6s} {'took s':>7s} "
      f"{'answer MiB':>10s}   {'idle ours/base':>14s}")
for load in loads:
    for n in names:
        r = results[n][load]
        ratio = ""
        if base_bin and n == names[-1]:
            ratio = f"{results['ours'][load]['idle'] / results['base'][load]['idle']:.2f}x"
        answer = f"{r['answer'] / 2**20:.1f}" if "answer" in r else ""
        print(f"  {load if n == 'ours' else '':11s} {n:6s} {r['start']:6.0f} {r['peak']:6.0f} {r['idle']:6.0f} "
              f"{r['done']:6d} {r['took']:7.1f} {answer:>10s}   {ratio:>14s}")
print()
if base_bin:
    for load in loads:
        label = LOADS[load][2]
        for what, when in (("idle", "after"), ("peak", "under")):
            ours, peer = results["ours"][load][what], results["base"][load][what]
            print(f"SUMMARY|{what} RSS {when} {label} vs base build|{ours:.0f} MiB|{peer:.0f} MiB|{ours / peer:.3f}")
else:
    print("SUMMARY|RSS after concurrent loads vs base build|no base build given (--base BIN, "
          "or HALVEX_BENCH_BASE under bench/run)")
PY
echo "memory_under_load: load after $(cut -d' ' -f1-3 /proc/loadavg)"
