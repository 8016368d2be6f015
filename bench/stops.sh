#!/usr/bin/env bash
# The table of stops: each write of a partition (write create, replace and
# append, edit, forget, remember, a first sync, a re-sync with edits,
# deletions and renames, a resource's remove) stopped by kill -9 at a random
# moment of the call, or by one refused write or flush of a file it changes;
# then the partition restarted and compared with a fresh one built from the
# files it holds. Prints per operation and kind the trials, the faults that
# never fired, the trials differing after a restart and those still
# differing after a second (and, for resources, after a sync of every
# folder): lasting. Exits 1 when any difference lasts.
# Usage: bench/stops.sh BUILD_DIR [--ci] [options of the driver]
#   --ci             2 kill trials per operation, each fault once, the call
#                    timed once, a first sync of 60 files (the CTest `stops`)
#   --trials N       kill trials per operation (60)
#   --fault-trials N trials per refused step and operation (1)
#   --seed N         the run's seed (printed by every run: replays its draws)
#   --ops a,b        write-create write-replace write-append edit forget remember first-sync resync remove
#   --faults a,b     id-map-write id-map-flush content-hashes-write content-hashes-flush
#                    lexical-write lexical-flush row-store-write row-store-flush
#                    pellor-file-write pellor-file-flush, or none
#   --jobs N         trials side by side (2), each on its own copies
#   --timings N      whole calls timed per operation, the median taken (3)
#   --new-files N    files in the folder of the first sync (300)
#   --keep           keep the work directory
# How long it takes: the full table (630 trials: 60 kills and each of the
# 10 refused steps once, per operation) took 15.4 minutes with two jobs on
# 8 cores at a load of 15 to 20; --ci against the ASan test build 8.1
# minutes there, most of it starting processes (about 0.7 s each under ASan
# before they open anything). bench/run runs it only when named.
set -euo pipefail
build=${1:?build dir}; shift
driver=$build/bench_stops_driver
[ -x "$driver" ] || driver=$build/stops_driver
[ -x "$driver" ] || { echo "stops: no driver in $build (build bench_stops_driver or stops_driver)" >&2; exit 2; }
[ -x "$build/halvex" ] || { echo "stops: $build/halvex not built" >&2; exit 2; }
shim=$build/libstops_shim.so
[ -f "$shim" ] || { echo "stops: $shim not built" >&2; exit 2; }
args=(--jobs 2)
for a in "$@"; do
  if [ "$a" = --ci ]; then args+=(--trials 2 --fault-trials 1 --timings 1 --new-files 60); else args+=("$a"); fi
done
exec "$driver" --halvex "$build/halvex" --shim "$shim" "${args[@]}"
