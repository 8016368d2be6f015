#!/usr/bin/env bash
# What the lexical index costs as a user meets it, through the built binary
# (bench/index_cost_driver.cc does the work; see its header for each figure):
# - first sync through `halvex mcp` add_resource (whole process, wall clock)
#   vs the least a sync with an index must do, as a process of its own, on
#   10,000 generated notes of 1-3 KB and on a real source tree (the Python
#   standard library by default);
# - the data directory and its lexical index vs an FTS5 unicode61 database
#   of the same texts;
# - `halvex serve`: the first search after a start (from launching the
#   process, and from its ready line) vs a warm one over loopback HTTP at
#   10,000 notes, and with --full at 50,000 too; its VmRSS after 1,000
#   searches vs 2 x the FTS5 database + 100 MiB.
# Three runs of each; min/median/max of the ratio ours/peer time (lower is
# better); the machine's load beside every run.
#
# Usage: bench/index_cost.sh BUILD_DIR [--halvex BIN] [--base BIN] [--full] [--runs N] [--files N] [--real DIR|none]
#                             [--searches N] [--serve N] [--keep DIR]
#   BUILD_DIR  a Release build; its `halvex` is measured unless --halvex names another binary
#   --base BIN a second binary (an older build) whose first sync and data directory stand beside ours
#   --full     also serve at 50,000 notes (synced once, untimed: several minutes)
#   --files 0  leaves out the first syncs of the generated tree (with --real none, only --full's part runs)
#   --searches searches before the server's RSS is read (1,000)
#   --serve N  only the serve part, at N notes (synced once, untimed); no first syncs
#   --keep DIR keeps the data directory --full or --serve synced in DIR, and serves the one kept there
#              on a later run instead of syncing again (same N; delete DIR after a format change)
# The driver comes from BUILD_DIR when it has one, else from this checkout's
# build/release, else it is compiled here into a scratch directory. So from
# another worktree's build (or this one against it):
#   /work/wt/bench/bench/index_cost.sh /work/wt/index/build/release
#   /work/wt/bench/bench/index_cost.sh /work/wt/bench/build/release --halvex /work/wt/index/build/release/halvex
# A run without --full takes about 5 minutes on a quiet machine with today's index.
set -euo pipefail
build=${1:?build dir}; shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
halvex=$build/halvex
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --halvex) halvex=${2:?}; shift 2 ;;
    --base) args+=(--base "$(realpath "${2:?}")"); shift 2 ;;
    --full) args+=(--large 50000); shift ;;
    --serve) args+=(--files 0 --real none --large "${2:?}"); shift 2 ;;
    --keep) args+=(--keep "$(realpath -m "${2:?}")"); shift 2 ;;
    --runs|--files|--real|--searches) args+=("$1" "${2:?}"); shift 2 ;;
    *) echo "index_cost: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$halvex" ] || { echo "index_cost: $halvex not built" >&2; exit 1; }
halvex=$(realpath "$halvex")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
driver=
for d in "$build/bench_index_cost_driver" "$root/build/release/bench_index_cost_driver"; do
  [ -x "$d" ] && { driver=$d; break; }
done
if [ -z "$driver" ]; then
  driver=$tmp/index_cost_driver
  ${CXX:-g++} -std=c++20 -O2 -DNDEBUG -I "$root/src" -I "$here" "$here/index_cost_driver.cc" "$root/src/base/hash.cc" \
    -o "$driver" -lsqlite3 -lcrypto
fi

echo "index_cost: load before $(cut -d' ' -f1-3 /proc/loadavg)"
"$driver" --halvex "$halvex" "${args[@]}"
echo "index_cost: load after $(cut -d' ' -f1-3 /proc/loadavg)"
