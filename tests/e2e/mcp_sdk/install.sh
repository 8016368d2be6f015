#!/usr/bin/env bash
# Installs the pinned MCP client SDK into node_modules beside this file, from
# the committed lock file. Does nothing when that lock file is installed already.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stamp="$here/node_modules/.installed-lock.sha256"
want=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi
command -v npm >/dev/null || { echo "mcp_sdk: npm is not installed" >&2; exit 1; }
echo "mcp_sdk: installing the MCP client SDK ($(cd "$here" && node -p 'require("./package.json").dependencies["@modelcontextprotocol/sdk"]'))"
(cd "$here" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
echo "$want" >"$stamp"
