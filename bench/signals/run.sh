#!/usr/bin/env bash
# Latency from a summary line to the launcher-entry signal and to the
# menu-bar item's label, then an event storm.
# Usage: bench/signals/run.sh [BUILD_DIR] (default build/release)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(readlink -f "${1:-$here/../../build/release}")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- bash "$0" "$build"
fi
"$build/bench/signals/bench_signals" latency "$build/src/quarn-desktop" 100
"$build/bench/signals/bench_signals" storm "$build/src/quarn-desktop" 10000
