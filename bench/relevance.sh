#!/usr/bin/env bash
# Relevance on a real repository: MCP `find` beside SQLite FTS5 bm25() over
# the same stored files, as MRR@10 of the judged queries in
# bench/relevance/queries.tsv, and whether a second registration answers the
# same top 10. The repository is the gsutil tree of the machine's cloud SDK;
# RELEVANCE_REPO names another copy of it. Skipped when neither is there.
# Usage: bench/relevance.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bench_relevance_driver"
[ -x "$bin" ] || { echo "relevance: $bin not built (configure with -DHALVEX_BENCH=ON)" >&2; exit 1; }
repo=${RELEVANCE_REPO:-/usr/lib/google-cloud-sdk/platform/gsutil}
if [ ! -d "$repo/gslib" ]; then
  why="skipped: no gsutil tree at $repo (set RELEVANCE_REPO to one)"
  echo "relevance: $why"
  echo "SUMMARY|relevance MRR@10, find vs fts5 bm25|$why"  # a row of bench/run's closing table
  exit 0
fi
tmp=$(mktemp -d)
# Not exec'd: the trap must outlive the driver to remove its two data
# directories.
trap 'rm -rf "$tmp"' EXIT
"$bin" --halvex "$build/halvex" --repo "$repo" --queries "$here/relevance/queries.tsv" --tmp "$tmp"
