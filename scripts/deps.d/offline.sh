#!/usr/bin/env bash
# npm packages of the offline page's tests (jsdom), installed from the lock file
# when they are missing or older than it.
set -euo pipefail
cd "$(dirname "$0")/../../offline"
marker=node_modules/.package-lock.json
if [ ! -f "$marker" ] || [ package-lock.json -nt "$marker" ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
