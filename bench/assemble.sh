#!/usr/bin/env bash
# What a context bundle costs beside a search of the same text, through
# `halvex serve` over loopback HTTP (bench/assemble_driver.cc does the work;
# see its header): generated notes of about 2 KB at 1,000 and 10,000 notes,
# budgets 1,000, 2,000 and 8,000 tokens, intents "river" (every note) and
# "beta" (one note in four); p50 of assemble and of a search with limit 10,
# and the ratio assemble/search (goal <= 10x at every size and budget).
#
# Usage: bench/assemble.sh BUILD_DIR [--halvex BIN] [--base BIN] [--sizes N,N] [--budgets N,N,N] [--runs N]
#   BUILD_DIR  a Release build; its `halvex` is measured unless --halvex names another binary
#   --base BIN a second binary (an older build) served beside ours on its own copy of the notes: its
#              p50s and ratios are printed beside ours, with ours/base and whether the bundles are equal
# The driver comes from BUILD_DIR when it has one, else from this checkout's
# build/release, else it is compiled here into a scratch directory.
# A run with --base took about 6 minutes on 8 cores shared with other builds,
# most of it in the base build's assemblies at 10,000 notes.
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
    --sizes|--budgets|--runs) args+=("$1" "${2:?}"); shift 2 ;;
    *) echo "assemble: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$halvex" ] || { echo "assemble: $halvex not built" >&2; exit 1; }
halvex=$(realpath "$halvex")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
driver=
for d in "$build/bench_assemble_driver" "$root/build/release/bench_assemble_driver"; do
  [ -x "$d" ] && { driver=$d; break; }
done
if [ -z "$driver" ]; then
  driver=$tmp/assemble_driver
  ${CXX:-g++} -std=c++20 -O2 -DNDEBUG -I "$here" "$here/assemble_driver.cc" -o "$driver"
fi

echo "assemble: load before $(cut -d' ' -f1-3 /proc/loadavg)"
"$driver" --halvex "$halvex" "${args[@]}"
echo "assemble: load after $(cut -d' ' -f1-3 /proc/loadavg)"
