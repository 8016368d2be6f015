#!/usr/bin/env bash
# The first MCP `find` of a `halvex mcp` process over a partition of four
# notes, one of which another program grew to a sparse file of SIZE bytes
# (truncate: it takes no disk) after halvex indexed it: wall seconds and
# peak RSS of the whole process, the median of --runs processes, and a
# check that the answer holds the three other notes and not the grown one.
# The grown note is never read, so neither figure may follow its size.
# With --base, an older build's first find too, at sizes up to 1 GiB only:
# one that reads the note whole needs its size in memory.
#
# Usage: bench/huge_note.sh BUILD_DIR [--base BIN] [--sizes 1G,64G] [--runs N]
#   BUILD_DIR  a build holding the halvex binary (Release for figures)
#   --base BIN an older halvex binary, timed beside ours (each run bounded by 300 s)
#   --sizes    the grown note's sizes, as truncate takes them (default 1G,64G)
#   --runs N   processes timed per size and build (default 5)
set -euo pipefail
build=${1:?build dir}; shift
base=""
sizes="1G,64G"
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --base) base=${2:?}; shift 2 ;;
    --sizes) sizes=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    *) echo "huge_note.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
ours=$build/halvex
[ -x "$ours" ] || { echo "huge_note.sh: no $ours" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

call() { # id tool arguments
  printf '{"id":%s,"method":"tools/call","params":{"name":"%s","arguments":%s}}\n' "$1" "$2" "$3"
}
mcp() { # binary data
  "$1" mcp --app-id a --principal-id p --data-dir "$2" --test-provider deterministic
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
bytes_of() { numfmt --from=iec "$1"; }

# Four notes written through halvex, the last grown to $2 bytes.
make_partition() { # data size
  for name in a b c big; do
    call 1 write "{\"uri\":\"pellor://user/notes/$name.md\",\"content\":\"meadowlark note $name\"}"
  done | mcp "$ours" "$1" >/dev/null 2>&1
  truncate -s "$2" "$(find "$1" -path '*/pellor/user/notes/big.md')"
}

# "seconds kilobytes verdict" of one first find by $1 over $2.
first_find() { # binary data
  local out=$tmp/out time=$tmp/time verdict=ok
  if ! call 1 find '{"query":"meadowlark"}' |
    /usr/bin/time -f '%e %M' -o "$time" timeout 300 "$1" mcp --app-id a --principal-id p --data-dir "$2" \
      --test-provider deterministic >"$out" 2>/dev/null; then
    verdict=failed
  fi
  for name in a b c; do grep -q "pellor://user/notes/$name.md" "$out" || verdict=missing-$name; done
  grep -q 'pellor://user/notes/big.md' "$out" && [ "$verdict" = ok ] && verdict=answers-big
  echo "$(tail -n 1 "$time") $verdict"
}

# "median-seconds median-MiB verdicts" of --runs first finds.
timed() { # binary data
  local rows=$tmp/rows
  : >"$rows"
  for _ in $(seq "$runs"); do first_find "$1" "$2" >>"$rows"; done
  echo "$(cut -d' ' -f1 "$rows" | median) $(cut -d' ' -f2 "$rows" | median | awk '{ printf "%.1f", $1 / 1024 }')" \
    "$(cut -d' ' -f3 "$rows" | sort | uniq -c | awk '{ printf "%s%s x%s", (NR > 1 ? "," : ""), $2, $1 }')"
}

printf '%-6s %-5s %10s %10s  %s\n' size build "wall s" "peak MiB" answers
for size in ${sizes//,/ }; do
  data=$tmp/data-$size
  make_partition "$data" "$size"
  read -r ours_s ours_mib ours_v < <(timed "$ours" "$data")
  printf '%-6s %-5s %10s %10s  %s\n' "$size" ours "$ours_s" "$ours_mib" "$ours_v"
  if [ -n "$base" ] && [ "$(bytes_of "$size")" -le $((1 << 30)) ]; then
    read -r base_s base_mib base_v < <(timed "$base" "$data")
    printf '%-6s %-5s %10s %10s  %s\n' "$size" base "$base_s" "$base_mib" "$base_v"
    echo "SUMMARY|first find beside a $size note: wall s, ours/base|$ours_s|$base_s|$(awk -v a="$ours_s" -v b="$base_s" 'BEGIN { printf "%.3f", a / b }')"
    echo "SUMMARY|first find beside a $size note: peak MiB, ours/base|$ours_mib|$base_mib|$(awk -v a="$ours_mib" -v b="$base_mib" 'BEGIN { printf "%.3f", a / b }')"
  else
    echo "SUMMARY|first find beside a $size note|ours alone (no base run above 1 GiB): $ours_s s, $ours_mib MiB peak"
  fi
  rm -rf "$data"
done
