#!/usr/bin/env bash
# npm packages of the offline page's tests (jsdom), installed from the lock file
# when they are missing or older than it.
set -euo pipefail
cd "$(dirname "$0")/../../offline"
marker=node_modules/.package-lock.json
if [ -f "$marker" ] && [ "$marker" -nt package-lock.json ]; then
  exit 0
fi
# Debian's own nodejs comes without npm.
if ! command -v npm >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
npm ci --no-audit --no-fund --loglevel=error >/dev/null
