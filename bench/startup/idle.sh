#!/usr/bin/env bash
# Idle wake-ups: Quarn with one window on the offline page, left alone; after
# it has settled, strace follows every thread of Quarn's own process (not
# WebKit's web and network processes) for 30 s and counts the system calls
# per thread. Usage: bench/startup/idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(readlink -f "${1:-$here/../../build/release}")
secs=${2:-30}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- bash "$0" "$build" "$secs"
fi
tmp=$(mktemp -d /tmp/qt.XXXXXX)
mkdir -p "$tmp/home" "$tmp/run"; chmod 700 "$tmp/run"
HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" "$build/bench/startup/bench_startup_quarn" > "$tmp/out" 2>/dev/null &
pid=$!
for _ in $(seq 1 300); do grep -q loaded "$tmp/out" && break; sleep 0.1; done
sleep 5
timeout -s INT "$secs" strace -f -qq -p "$pid" -o "$tmp/trace" 2>/dev/null || true
echo "system calls of quarn's process in ${secs} s, by thread:"
for task in /proc/$pid/task/*; do
  tid=${task##*/}
  n=$(grep -c "^$tid " "$tmp/trace" || true)
  printf "  %-20s %6s\n" "$(cat "$task/comm")" "$n"
done
echo "total: $(wc -l < "$tmp/trace")"
kill $pid; wait $pid 2>/dev/null || true
rm -rf "$tmp"
