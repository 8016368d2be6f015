#!/usr/bin/env bash
# The table of power cuts: what a partition keeps when the power goes at a
# random moment of a mixed workload (first syncs, re-syncs with edits,
# deletions and renames, writes, appends and edits of notes and of an
# agent's document in a mirror, remember, forget, memory deletes, resource
# removes). The data directory and the folders live on ext4 in an image file
# mounted with commit=30, its writeback held back (vm.dirty_expire_centisecs
# and vm.dirty_writeback_centisecs raised for the run); a cut is an instant
# copy of the image (a reflink on the XFS file system holding it), checked
# with e2fsck -fy, mounted, started, every folder added again, and compared
# with a fresh partition built from the files it holds. Per cut: the empty
# mirror documents, the acknowledged writes it lost, and whether it differs
# for good. Each round ends with a control, the image once all of it was
# flushed, judged the same way: it must hold every write and equal the
# fresh partition, or the differences measure the harness. Exits 1 when, for
# BUILD_DIR's program, a cut left empty mirror documents after add_resource,
# lost an acknowledged write, differs for good or could not be judged, or a
# control differs (removals undone are shown, not counted: removals are not
# flushed); the bases are shown beside it. Exits 2 when it cannot run here.
# Usage: bench/powercut.sh BUILD_DIR [--cuts N] [--seed S] [--base BIN]...
#                          [--per-round N] [--round-seconds S] [--keep]
#   --cuts N           cuts in all (36), taken --per-round N (6) in each round
#                      of --round-seconds S (20), each round on a new file system
#   --seed S           the run's seed (printed: replays its draws)
#   --base BIN         also runs the same rounds against another halvex
#   --keep             keep the logs (the work directory's driver/log)
# Needs root and loop devices, so CI never runs it; installs xfsprogs when
# missing. One run at a time: the vm settings it raises and puts back are
# the machine's. bench/run runs it only when named.
# How long it takes: see the README.
set -euo pipefail
build=${1:?build dir}; shift
driver=$build/bench_powercut_driver
keep=0
args=()
for a in "$@"; do
  if [ "$a" = --keep ]; then keep=1; else args+=("$a"); fi
done
fail() { echo "powercut: $*" >&2; exit 2; }
[ -x "$driver" ] || fail "$driver not built (a build with -DHALVEX_BENCH=ON, target bench_powercut_driver)"
[ -x "$build/halvex" ] || fail "$build/halvex not built"
[ "$(id -u)" -eq 0 ] || fail "needs root: it makes loop devices and mounts and sets vm.dirty_* for the run"
if [ ! -e /dev/loop-control ] && ! compgen -G '/dev/loop[0-9]*' >/dev/null; then
  fail "no loop devices here (no /dev/loop-control, no /dev/loopN): run it on a machine or container that has them"
fi
if ! timeout 10 losetup -f >/dev/null 2>&1; then
  fail "no free loop device (losetup -f failed or hung): $(timeout 10 losetup -f 2>&1 || true)"
fi
if ! command -v mkfs.xfs >/dev/null; then
  echo "powercut: installing xfsprogs"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends xfsprogs
fi
for tool in mkfs.ext4 e2fsck mkfs.xfs mount umount findmnt; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

work=$(mktemp -d /tmp/halvex-powercut-XXXXXX)
driver_pid=
saved_expire=
saved_writeback=
# Everything the run made, undone: its processes (the driver's own process
# group), its mounts and their loop devices, the vm settings, its files.
cleanup() {
  set +e
  if [ -n "$driver_pid" ]; then
    if kill -0 "$driver_pid" 2>/dev/null; then
      kill -TERM -- "-$driver_pid" 2>/dev/null
      for _ in $(seq 50); do kill -0 "$driver_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    # The group outlives a driver that ended without ending its children (a
    # `halvex serve` it started holds the mount).
    kill -KILL -- "-$driver_pid" 2>/dev/null
  fi
  # Last mounted first: the ext4 lives in an image on the XFS.
  for _ in 1 2 3; do
    mounts=$(findmnt -rn -o TARGET | grep "^$work/" | tac)
    [ -z "$mounts" ] && break
    for m in $mounts; do umount "$m" 2>/dev/null; done
    sleep 0.5
  done
  for m in $(findmnt -rn -o TARGET | grep "^$work/" | tac); do umount -l "$m"; done
  losetup -l -n -O NAME,BACK-FILE | awk -v w="$work/" 'index($2, w) == 1 { print $1 }' |
    while read -r dev; do losetup -d "$dev"; done
  [ -n "$saved_expire" ] && echo "$saved_expire" >/proc/sys/vm/dirty_expire_centisecs
  [ -n "$saved_writeback" ] && echo "$saved_writeback" >/proc/sys/vm/dirty_writeback_centisecs
  if [ "$keep" = 1 ]; then
    find "$work" -mindepth 1 -maxdepth 1 ! -name driver -exec rm -rf {} +
    rm -rf "$work/driver/fresh"
    echo "powercut: logs kept in $work/driver/log"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Writeback held back for the run: what the program does not flush stays
# in memory, as it may when the power goes.
saved_expire=$(cat /proc/sys/vm/dirty_expire_centisecs)
saved_writeback=$(cat /proc/sys/vm/dirty_writeback_centisecs)
[ "$saved_expire" -lt 360000 ] && echo 360000 >/proc/sys/vm/dirty_expire_centisecs
[ "$saved_writeback" -lt 360000 ] && echo 360000 >/proc/sys/vm/dirty_writeback_centisecs

mkdir -p "$work/xfs" "$work/live" "$work/driver"
truncate -s 16G "$work/xfs.img"
mkfs.xfs -q -m reflink=1 "$work/xfs.img" || fail "mkfs.xfs failed"
mount -o loop "$work/xfs.img" "$work/xfs" || fail "cannot mount an XFS image (is xfs in /proc/filesystems?)"
: >"$work/xfs/probe"
cp --reflink=always "$work/xfs/probe" "$work/xfs/probe.copy" || fail "the XFS file system makes no reflinks"
rm -f "$work/xfs/probe" "$work/xfs/probe.copy"

setsid "$driver" --halvex "$build/halvex" --xfs "$work/xfs" --mount "$work/live" --work "$work/driver" \
  "${args[@]}" </dev/null &
driver_pid=$!
rc=0
wait "$driver_pid" || rc=$?
exit "$rc"
