#!/usr/bin/env bash
# Builds and runs every test: unit and component tests under the sanitizer
# build, end-to-end tests with the release build under a virtual display, and
# the steps of scripts/test.d/*.sh (the reference daemon's own tests, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan

# The end-to-end pass needs its test programs and what they run (the bundle,
# the test builds of the program), not the release build's other tests or the
# benchmarks.
cmake --preset release >/dev/null
cmake --build --preset release --target e2e_tests
# Each end-to-end test starts its own virtual display and session bus
# (tests/e2e_support/isolated.sh). They run one at a time: two WebKit tests
# side by side on two cores made their waits flaky.
ctest --preset e2e

for step in scripts/test.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
