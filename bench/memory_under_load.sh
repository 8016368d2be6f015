#!/usr/bin/env bash
# What `halvex serve` keeps of its memory after many requests at once, through
# loopback HTTP, each request on a fresh connection as an agent host makes it:
# the server's RSS at its peak (VmHWM, reset through /proc/PID/clear_refs as
# the load starts) and once idle again (VmRSS after a pause and 200 small
# requests). What a burst leaves kept must not follow the number of
# connections that were open at once. Two loads, each on a server started
# afresh on its synced data:
#   burst  64 concurrent searches for "tributary" with limit 10 over generated
#          notes of about 2 KB (bench_assemble_driver --notes) and bundles of
#          them of 5, 3, 2 and 1 MB, the only documents that hold the word:
#          answers of some 15 MB each
#   mixed  8 clients for a fixed time, each in turn: a search, an assembly
#          (budgets 8,000 and 2,000 tokens), a sync of its own folder of 100
#          notes after rewriting one, and a memory proposed and applied
# Ours and the base build (--base) run one after the other, each on its own
# copy, with the requests each finished and the time the burst took (all 64
# answered). The rows: ours/base idle RSS (goal <= 1.2x) and peak RSS for
# each load.
#
# Usage: bench/memory_under_load.sh BUILD_DIR [--base BIN] [--notes N] [--seconds N] [--idle N]
#   --base BIN   an older build served beside ours; without it ours runs alone and no ratio is printed
#   --notes N    generated notes in the partition (10,000)
#   --seconds N  how long the 8 clients run per server (20)
#   --idle N     seconds of pause before the idle RSS is read (5)
set -euo pipefail
build=${1:?build dir}; shift
halvex=$build/halvex
driver=$build/bench_assemble_driver
base=
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --base) base=$(realpath "${2:?}"); shift 2 ;;
    --notes|--seconds|--idle) args+=("$1" "${2:?}"); shift 2 ;;
    *) echo "memory_under_load: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$halvex" ] || { echo "memory_under_load: $halvex not built" >&2; exit 1; }
[ -x "$driver" ] || { echo "memory_under_load: $driver not built (configure with -DHALVEX_BENCH=ON)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "memory_under_load: load before $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$(realpath "$halvex")" "$base" "$(realpath "$driver")" "$tmp" "${args[@]}" <<'PY'
import argparse, http.client, json, os, signal, subprocess, sys, threading, time

ours_bin, base_bin, driver, tmp = sys.argv[1:5]
ap = argparse.ArgumentParser()
ap.add_argument("--notes", type=int, default=10000)
ap.add_argument("--seconds", type=float, default=20)
ap.add_argument("--idle", type=float, default=5)
opt = ap.parse_args(sys.argv[5:])
for v in ("HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL"):
    os.environ.pop(v, None)
BURST = 64
CLIENTS = 8
CLIENT_NOTES = 100
SMALL = 200


class Failed(Exception):
    pass


class Server:
    """`halvex serve` on a data directory, stopped by stop()."""

    def __init__(self, binary, data):
        os.makedirs(data, exist_ok=True)
        self.err = open(data + ".log", "ab")
        self.proc = subprocess.Popen([binary, "serve", "--data-dir", data, "--app-id", "bench",
                                      "--principal-id", "bench"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.err)
        line = self.proc.stdout.readline().decode()
        if '"ready"' not in line:
            sys.exit(f"memory_under_load: {binary} did not start; see {data}.log")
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
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def meta(request_id):
    return {"request_id": request_id, "partition": {"app_id": "bench", "principal_id": "bench"}}


def register_and_sync(server, rid, root):
    digest = "sha256:bench"
    source = {"kind": "directory", "external_path": root, "content_digest": digest, "revision": "r1"}
    server.post("/api/v1/resources/register",
                {"meta": meta("register"), "resource": {"resource_id": rid, "kind": "directory", "source": source}})
    server.post(f"/api/v1/resources/{rid}/sync", {"meta": meta("sync"), "content_digest": digest, "revision": "r1"})


def settle(server):
    """RSS in MiB after a pause and a series of small requests."""
    time.sleep(opt.idle)
    for _ in range(SMALL):
        server.request("GET", "/health")
    return server.status_kib("VmRSS") / 1024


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


def burst(server):
    server.reset_peak()
    sizes = []

    def search(k):
        answer = server.post("/api/v1/search", {"meta": meta(f"burst-{k}"), "query": "tributary", "limit": 10})
        sizes.append(len(answer))
    t0 = time.perf_counter()
    concurrently(BURST, search)
    took = time.perf_counter() - t0
    peak = server.status_kib("VmHWM") / 1024
    return {"peak": peak, "idle": settle(server), "done": len(sizes), "took": took, "answer": max(sizes)}


def mixed(server, client_roots):
    intents = ["river", "beta", "river gauge station", "config"]
    queries = ["river", "beta", "tributary", "gauge station"]
    done = [0] * CLIENTS
    server.reset_peak()
    until = time.monotonic() + opt.seconds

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
                note = f"{client_roots[k]}/note-{n // 4 % CLIENT_NOTES}.md"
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
    concurrently(CLIENTS, client)
    peak = server.status_kib("VmHWM") / 1024
    return {"peak": peak, "idle": settle(server), "done": sum(done)}


def notes_tree(root):
    subprocess.run([driver, "--notes", root + "/notes", str(opt.notes)], check=True, stdout=subprocess.DEVNULL)
    texts = []
    for d in sorted(os.listdir(root + "/notes"))[:10]:
        for f in sorted(os.listdir(f"{root}/notes/{d}")):
            texts.append(open(f"{root}/notes/{d}/{f}").read())
    os.makedirs(root + "/bundles")
    # A word no note holds: its search answers the bundles whole.
    blob = "\n".join("tributary " + t for t in texts)
    for mb in (5, 3, 2, 1):
        size = mb << 20
        open(f"{root}/bundles/bundle-{mb}mb.txt", "w").write((blob * (size // len(blob) + 1))[:size])
    return texts


def client_trees(root, texts):
    roots = []
    for k in range(CLIENTS):
        r = f"{root}/client-{k}"
        os.makedirs(r)
        for i in range(CLIENT_NOTES):
            open(f"{r}/note-{i}.md", "w").write(texts[(k * CLIENT_NOTES + i) % len(texts)])
        roots.append(r)
    return roots


corpus = f"{tmp}/corpus"
texts = notes_tree(corpus)
names = ["ours"] + (["base"] if base_bin else [])
bins = dict(zip(names, [ours_bin, base_bin]))
results = {n: {} for n in names}
try:
    for n in names:
        # Each build's own data and client folders, synced once; every load
        # then starts a server afresh on them.
        data = f"{tmp}/{n}/data"
        roots = client_trees(f"{tmp}/{n}", texts)
        s = Server(bins[n], data)
        try:
            register_and_sync(s, "corpus", corpus)
            for k, r in enumerate(roots):
                register_and_sync(s, f"client-{k}", r)
        finally:
            s.stop()
        for load in ("burst", "mixed"):
            s = Server(bins[n], data)
            try:
                start = s.status_kib("VmRSS") / 1024
                results[n][load] = burst(s) if load == "burst" else mixed(s, roots)
                results[n][load]["start"] = start
            finally:
                s.stop()
except Failed as e:
    sys.exit(f"memory_under_load: {e}")

print(f"\n{opt.notes} notes and bundles of 5, 3, 2 and 1 MB; idle: after {opt.idle:g} s and {SMALL} small requests")
print(f"  {'':6s} {'burst':>47s}   {'mixed':>42s}")
print(f"  {'':6s} {'start MiB':>9s} {'peak MiB':>9s} {'idle MiB':>9s} {'searches':>9s} {'took s':>7s}   "
      f"{'start MiB':>9s} {'peak MiB':>9s} {'idle MiB':>9s} {'requests':>12s}")
for n in names:
    b, m = results[n]["burst"], results[n]["mixed"]
    print(f"  {n:6s} {b['start']:9.0f} {b['peak']:9.0f} {b['idle']:9.0f} {b['done']:9d} {b['took']:7.2f}   "
          f"{m['start']:9.0f} {m['peak']:9.0f} {m['idle']:9.0f} {m['done']:12d}")
print(f"  burst: {BURST} concurrent searches, answers up to {results['ours']['burst']['answer'] / 2**20:.1f} MiB; "
      f"mixed: {CLIENTS} clients for {opt.seconds:g} s")
print()
labels = {"burst": f"{BURST} concurrent large searches", "mixed": f"{CLIENTS} clients of mixed load"}
for load in ("burst", "mixed"):
    if not base_bin:
        break
    for what, when in (("idle", "after"), ("peak", "under")):
        ours, peer = results["ours"][load][what], results["base"][load][what]
        print(f"SUMMARY|{what} RSS {when} {labels[load]} vs base build|{ours:.0f} MiB|{peer:.0f} MiB|{ours / peer:.3f}")
if not base_bin:
    print("SUMMARY|RSS after concurrent loads vs base build|no base build given (--base BIN, "
          "or HALVEX_BENCH_BASE under bench/run)")
PY
echo "memory_under_load: load after $(cut -d' ' -f1-3 /proc/loadavg)"
