#!/usr/bin/env bash
# What a context bundle costs beside the least work it must do, through
# `halvex serve` over loopback HTTP (bench/assemble_driver.cc does the work;
# see its header): generated notes of about 2 KB at 1,000 and 10,000 notes,
# budgets 1,000, 2,000 and 8,000 tokens, intents "river" (every note) and
# "beta" (one note in four); p50 of assemble and of a search with limit 10,
# and for "river" the floor (reading, excerpting and counting every stored
# document that holds it, on 4 threads, in the driver) and the ratio
# assemble/floor (goal <= 1.3x) with, as "paired", the p50 of each run's
# assembly over the floor run right after it; then the p50 and p99 of searches made while
# another client assembles in a loop.
#
# The driver, and so the servers and the floor, run on the same four CPUs
# (the most idle over half a second) when the machine has more: on a shared
# machine CPUs differ in speed from moment to moment, and a long-lived server
# and the floor's fresh threads otherwise land on different ones. On a quiet
# machine this narrowed the 1,000-note ratio over a dozen passes from
# 1.13-1.66 to 1.21-1.27; it does not shield either side from other work on
# those CPUs. --no-pin runs them where the scheduler puts them.
#
# Usage: bench/assemble.sh BUILD_DIR [--halvex BIN] [--base BIN] [--sizes N,N] [--budgets N,N,N] [--runs N] [--no-pin]
#   BUILD_DIR  a Release build with the benchmarks (HALVEX_BENCH=ON); its `halvex` is measured unless
#              --halvex names another binary
#   --base BIN a second binary (an older build) served beside ours on its own copy of the notes: its
#              p50s are printed beside ours, with ours/base and whether the bundles are equal
# The driver comes from BUILD_DIR when it has one, else from this checkout's
# build/release: the floor is built from halvex's own code.
# A run with --base took about 6 minutes on 8 cores shared with other builds,
# most of it in the base build's assemblies at 10,000 notes.
set -euo pipefail
build=${1:?build dir}; shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
halvex=$build/halvex
args=()
pin=yes
while [ $# -gt 0 ]; do
  case $1 in
    --no-pin) pin=no; shift ;;
    --halvex) halvex=${2:?}; shift 2 ;;
    --base) args+=(--base "$(realpath "${2:?}")"); shift 2 ;;
    --sizes|--budgets|--runs) args+=("$1" "${2:?}"); shift 2 ;;
    *) echo "assemble: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$halvex" ] || { echo "assemble: $halvex not built" >&2; exit 1; }
halvex=$(realpath "$halvex")

driver=
for d in "$build/bench_assemble_driver" "$root/build/release/bench_assemble_driver"; do
  [ -x "$d" ] && { driver=$d; break; }
done
[ -n "$driver" ] || { echo "assemble: no bench_assemble_driver: build with -DHALVEX_BENCH=ON" >&2; exit 1; }

# The four allowed CPUs that were most idle over half a second.
cpus=
if [ "$pin" = yes ] && command -v taskset >/dev/null && [ "$(nproc)" -gt 4 ]; then
  allowed=" $(taskset -cp $$ | sed 's/.*: //' | awk -F, '{for (i = 1; i <= NF; i++) { n = split($i, r, "-"); for (c = r[1]; c <= r[n]; c++) printf "%d ", c }}')"
  idle() { awk '/^cpu[0-9]/ { print substr($1, 4), $5 }' /proc/stat; }
  before=$(idle); sleep 0.5; after=$(idle)
  cpus=$(join <(echo "$before" | sort) <(echo "$after" | sort) | awk '{ print $3 - $2, $1 }' | sort -rn |
         awk -v allowed="$allowed" 'index(allowed, " " $2 " ") && n < 4 { print $2; n++ }' | sort -n | paste -sd, -)
fi
echo "assemble: load before $(cut -d' ' -f1-3 /proc/loadavg)${cpus:+; on CPUs $cpus}"
${cpus:+taskset -c "$cpus"} "$driver" --halvex "$halvex" "${args[@]}"
echo "assemble: load after $(cut -d' ' -f1-3 /proc/loadavg)"
