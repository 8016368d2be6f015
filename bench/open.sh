#!/usr/bin/env bash
# The start of a partition (the Store's open and the runtime's initialize,
# bench/open_driver.cc) at 10,000 and 50,000 generated notes synced as a
# resource, this build's beside a base build's on the same files, the two
# alternated open by open so both see the same machine. With
# --instructions, one open of each counted by callgrind instead (the same
# count on every run of the same binaries and files, whatever else the
# machine does).
#
# Usage: bench/open.sh BUILD_DIR [--base BIN] [--sizes N,N] [--rounds N] [--instructions]
#   BUILD_DIR  a Release build with the benchmarks (HALVEX_BENCH=ON)
#   --base BIN a halvex binary of an older build whose directory holds its own bench_open_driver
#              (built with HALVEX_BENCH=ON): its opens are timed beside ours
# The partitions are made once per size in a temporary directory, by this
# build; at 50,000 notes that sync takes about two minutes on 8 cores.
set -euo pipefail
build=${1:?build dir}; shift
base=""
sizes="10000,50000"
rounds=9
instructions=no
while [ $# -gt 0 ]; do
  case $1 in
    --base) base=${2:?}; shift 2 ;;
    --sizes) sizes=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --instructions) instructions=yes; shift ;;
    *) echo "open.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
ours=$build/bench_open_driver
[ -x "$ours" ] || { echo "open.sh: no $ours (build with HALVEX_BENCH=ON)" >&2; exit 1; }
peer=""
if [ -n "$base" ]; then
  peer=$(dirname "$base")/bench_open_driver
  [ -x "$peer" ] || { echo "open.sh: no $peer beside the base binary" >&2; exit 1; }
fi
if [ "$instructions" = yes ] && ! command -v valgrind >/dev/null; then
  echo "open.sh: --instructions needs valgrind" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Instructions callgrind counted in one open of the partition at $2 by the driver $1.
counted() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" time "$2" 1 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

for n in ${sizes//,/ }; do
  dir=$tmp/$n
  mkdir -p "$dir"
  "$ours" make "$dir" "$n" 2>/dev/null
  # Once each before timing: the first open after the sync may still find
  # work the sync left.
  "$ours" time "$dir" 1 >/dev/null 2>&1
  [ -n "$peer" ] && "$peer" time "$dir" 1 >/dev/null 2>&1
  if [ "$instructions" = yes ]; then
    mine=$(counted "$ours" "$dir")
    if [ -n "$peer" ]; then
      theirs=$(counted "$peer" "$dir")
      printf '%-6s notes: one open, %s instructions; base build %s; ratio %s\n' "$n" "$mine" "$theirs" \
        "$(ratio_of "$mine" "$theirs")"
      echo "SUMMARY|open $n notes, instructions|$mine|$theirs|$(ratio_of "$mine" "$theirs")"
    else
      printf '%-6s notes: one open, %s instructions\n' "$n" "$mine"
    fi
    continue
  fi
  : >"$tmp/ours"
  : >"$tmp/peer"
  for _ in $(seq "$rounds"); do
    "$ours" time "$dir" 1 2>/dev/null >>"$tmp/ours"
    [ -n "$peer" ] && "$peer" time "$dir" 1 2>/dev/null >>"$tmp/peer"
  done
  mine=$(median <"$tmp/ours")
  if [ -n "$peer" ]; then
    theirs=$(median <"$tmp/peer")
    ratio=$(ratio_of "$mine" "$theirs")
    printf '%-6s notes: open p50 %.1f ms; base build %.1f ms; ratio %s (%s rounds each, alternated)\n' \
      "$n" "$mine" "$theirs" "$ratio" "$rounds"
    echo "SUMMARY|open $n notes|$(printf '%.1f ms' "$mine")|$(printf '%.1f ms' "$theirs")|$ratio"
  else
    printf '%-6s notes: open p50 %.1f ms (%s rounds)\n' "$n" "$mine" "$rounds"
    echo "SUMMARY|open $n notes|no base build given (--base)"
  fi
done
