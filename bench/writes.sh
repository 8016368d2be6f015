#!/usr/bin/env bash
# What a note's write and a memory's remember cost through `halvex mcp` over
# a pipe, this build's beside a base build's, each on its own data
# directory, alternated call by call so that both see the same machine:
# MCP `write` of new notes (mode create) and of existing ones (mode replace),
# `forget` of the note just created, and `remember`, p50 of each, with
# ours/base, and what a forget costs beside a create on each side. Each side
# first holds --notes documents (default 300), so that the id map is not
# empty: up to 300 notes written one by one, the rest a folder of notes added
# as a resource in one call.
#
# Usage: bench/writes.sh BUILD_DIR --base BIN [--calls N] [--notes N]
# About a minute at the defaults on 8 cores; at --notes 50000 a create
# writes the whole id map, so take fewer calls (--calls 40: some 4 minutes).
set -euo pipefail
build=${1:?build dir}; shift
base=""
calls=200
notes=300
while [ $# -gt 0 ]; do
  case $1 in
    --base) base=${2:?}; shift 2 ;;
    --calls) calls=${2:?}; shift 2 ;;
    --notes) notes=${2:?}; shift 2 ;;
    *) echo "writes.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$base" ]; then
  echo "SUMMARY|writes: write and remember|needs --base, an older halvex to compare with"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 - "$build/halvex" "$base" "$tmp" "$calls" "$notes" <<'PY'
import json, os, random, statistics, subprocess, sys, time
ours_bin, base_bin, tmp, calls, notes = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(82)
words = ["cache", "index", "token", "server", "request", "partition", "memory", "search", "resource", "queue",
         "lock", "writer", "reader", "journal", "snapshot", "budget", "scope", "skill", "episode", "outcome"]
def text(n):
    return " ".join(rng.choice(words) for _ in range(n))

class Mcp:
    def __init__(self, binary, name):
        data = os.path.join(tmp, name)
        self.p = subprocess.Popen([binary, "mcp", "--data-dir", data, "--app-id", "bench", "--principal-id", "bench",
                                   "--test-provider", "deterministic"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(data + ".err", "w"), text=True, bufsize=1)
        self.id = 0
        self.send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2024-11-05", "capabilities": {},
                              "clientInfo": {"name": "bench", "version": "1"}}})
    def send(self, message):
        self.p.stdin.write(json.dumps(message) + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())
    def call(self, tool, arguments):
        self.id += 1
        t = time.perf_counter()
        answer = self.send({"jsonrpc": "2.0", "id": self.id, "method": "tools/call",
                            "params": {"name": tool, "arguments": arguments}})
        took = (time.perf_counter() - t) * 1e3
        assert "result" in answer and not answer["result"].get("isError"), answer
        return took

sides = {"ours": Mcp(ours_bin, "ours"), "base": Mcp(base_bin, "base")}
held = min(notes, 300)
for i in range(held):
    body = f"# held {i}\n\n{text(200)}\n"
    for s in sides.values():
        s.call("write", {"uri": f"pellor://user/notes/held/n{i:04d}.md", "content": body, "mode": "create"})
if notes > held:
    folder = os.path.join(tmp, "folder")
    for i in range(notes - held):
        sub = os.path.join(folder, f"d{i % 100:02d}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"note{i:05d}.md"), "w") as f:
            f.write(f"# note {i}\n\n{text(150)}\n")
    for s in sides.values():
        s.call("add_resource", {"path": folder})
kinds = ("create", "replace", "forget", "remember")
times = {(n, k): [] for n in sides for k in kinds}
for i in range(calls):
    order = ["ours", "base"] if i % 2 else ["base", "ours"]
    body = f"# new {i}\n\n{text(200)}\n"
    again = f"# held {i % held}\n\n{text(200)}\n"
    memory = f"the {rng.choice(words)} of call {i} is {text(12)}"
    for name in order:
        s = sides[name]
        times[(name, "create")].append(
            s.call("write", {"uri": f"pellor://user/notes/new/n{i:04d}.md", "content": body, "mode": "create"}))
        times[(name, "replace")].append(
            s.call("write", {"uri": f"pellor://user/notes/held/n{i % held:04d}.md", "content": again,
                             "mode": "replace"}))
        times[(name, "forget")].append(s.call("forget", {"uri": f"pellor://user/notes/new/n{i:04d}.md"}))
        times[(name, "remember")].append(s.call("remember", {"messages": memory}))
for s in sides.values():
    s.p.stdin.close()
    s.p.wait()
print(f"writes: {calls} calls of each, alternated, beside {notes} notes; p50 in ms (ours, base, ours/base)")
p50 = {key: statistics.median(v) for key, v in times.items()}
for kind, label in (("create", "write create"), ("replace", "write replace"), ("forget", "forget"),
                    ("remember", "remember")):
    o, b = p50[("ours", kind)], p50[("base", kind)]
    print(f"  {label:14} {o:8.3f} {b:8.3f}  {o / b:.3f}")
    print(f"SUMMARY|writes {notes} notes: {label} p50 vs the base build|{o:.3f} ms|{b:.3f} ms|{o / b:.3f}")
# The base build's forget took only the file; ours takes the rows, vector and
# entries too, and should cost no more than a create, which writes the maps.
o, b = p50[("ours", "forget")] / p50[("ours", "create")], p50[("base", "forget")] / p50[("base", "create")]
print(f"  forget/create  {o:8.3f} {b:8.3f}")
print(f"SUMMARY|writes {notes} notes: forget p50 / write create p50, ours vs the base build|{o:.3f}|{b:.3f}|{o / b:.3f}")
PY
