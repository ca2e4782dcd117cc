#!/usr/bin/env bash
# The reference daemon's own tests (node's test runner).
set -euo pipefail
cd "$(dirname "$0")/../../daemon-ref"
exec node --test --test-concurrency=4 --test-reporter=spec test/*.test.mjs
