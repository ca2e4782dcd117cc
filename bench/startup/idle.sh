#!/usr/bin/env bash
# Idle wake-ups with one window, left alone: after the page has loaded and
# settled, strace follows every thread of the program's own process (not
# WebKit's web and network processes) for SECONDS and counts its system
# calls per thread, and the main thread's by kind. Three runs: Quarn on its
# offline page (which polls the daemon's state through the bridge every
# 1.5 s by design), Quarn on a page that does nothing, and the bare WebKitGTK
# program on the same page.
# Usage: bench/startup/idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(readlink -f "${1:-$here/../../build/release}")
secs=${2:-30}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- bash "$0" "$build" "$secs"
fi
tmp=$(mktemp -d /tmp/qt.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"; chmod 700 "$tmp/run"
printf '<!doctype html><title>idle</title><p>idle</p>\n' > "$tmp/idle.html"

measure() {  # NAME COMMAND...
  local name=$1; shift
  HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" "$@" > "$tmp/out" 2>/dev/null &
  local pid=$!
  for _ in $(seq 1 300); do grep -q loaded "$tmp/out" && break; sleep 0.1; done
  sleep 5
  timeout -s INT "$secs" strace -f -qq -p "$pid" -o "$tmp/trace" 2>/dev/null || true
  echo "== $name: $(wc -l < "$tmp/trace") system calls in ${secs} s"
  for task in /proc/$pid/task/*; do
    local tid=${task##*/} n
    n=$(grep -c "^$tid " "$tmp/trace" || true)
    [ "$n" -gt 5 ] && printf "   %-20s %6s\n" "$(cat "$task/comm")" "$n"
  done
  echo "   main thread by call: $(grep "^$pid " "$tmp/trace" | awk '{sub(/\(.*/, "", $2); print $2}' | sort | uniq -c | sort -rn | head -5 | awk '{printf "%s %s, ", $2, $1}')"
  kill $pid; wait $pid 2>/dev/null || true
}

measure "quarn, offline page" "$build/bench/startup/bench_startup_quarn"
QUARN_BENCH_URL="file://$tmp/idle.html" measure "quarn, still page" "$build/bench/startup/bench_startup_quarn"
measure "bare webkit, still page" "$build/bench/startup/bench_startup_bare" "$tmp/idle.html"
