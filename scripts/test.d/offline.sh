#!/usr/bin/env bash
# The offline page's tests (node's test runner with jsdom), the permission and
# configuration files, and the icons. Prints the runner's summary; a failure
# prints the failing tests in full and exits non-zero.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bash "$here/scripts/deps.d/offline.sh"
cd "$here/offline"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if node --test --test-reporter=tap test/*.test.mjs >"$out" 2>&1; then
  echo "offline page tests:"
  grep -E '^# (tests|pass|fail|cancelled|skipped|todo|duration_ms)' "$out"
else
  cat "$out"
  exit 1
fi
