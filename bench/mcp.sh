#!/usr/bin/env bash
# `halvex mcp` round trips over a pipe (ping, tools/list, health, find on a
# 1,000-document partition), p50 and p99, beside a line-echo process in the
# same run as the floor; then the bytes of add_resource and find answers on a
# folder with documents of about 600 KB and thousands of unindexed files.
# Usage: bench/mcp.sh BUILD_DIR [--rounds N] [--docs N] [--long-docs N] [--skipped N]
set -euo pipefail
build=${1:?build dir}; shift
bin="$build/bench_mcp_driver"
[ -x "$bin" ] || { echo "mcp: $bin not built (configure with -DHALVEX_BENCH=ON)" >&2; exit 1; }
[ -x "$build/halvex" ] || { echo "mcp: $build/halvex not built" >&2; exit 1; }
exec "$bin" --halvex "$build/halvex" "$@"
