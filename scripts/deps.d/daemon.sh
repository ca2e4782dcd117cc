#!/usr/bin/env bash
# Installs the reference daemon's npm packages (the browser terminal view)
# from its lock file, unless they are already in place.
set -euo pipefail
dir="$(cd "$(dirname "$0")/../.." && pwd)/daemon-ref"
stamp="$dir/node_modules/.package-lock.json"
if [ -e "$stamp" ] && [ "$stamp" -nt "$dir/package-lock.json" ]; then
  exit 0
fi
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
