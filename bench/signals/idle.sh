#!/usr/bin/env bash
# Idle wake-ups of a subscribed program with the menu-bar item, the badge
# and one window on a still page: strace follows every thread of its own
# process for SECONDS (as bench/startup/idle.sh does for the shell alone).
# Usage: bench/signals/idle.sh [BUILD_DIR] [SECONDS] [SETTLE_SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(readlink -f "${1:-$here/../../build/release}")
secs=${2:-30}
settle=${3:-5}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- bash "$0" "$build" "$secs" "$settle"
fi
tmp=$(mktemp -d /tmp/qs.XXXXXX)
trap 'rm -rf "$tmp"; [ -n "${bench:-}" ] && kill "$bench" 2>/dev/null || true' EXIT
mkfifo "$tmp/in"
"$build/bench/signals/bench_signals" idle "$build/src/quarn-desktop" < "$tmp/in" > "$tmp/out" &
bench=$!
exec 3> "$tmp/in"
for _ in $(seq 1 300); do grep -q '^ready' "$tmp/out" && break; sleep 0.1; done
pid=$(sed -n 's/^ready //p' "$tmp/out")
sleep "$settle"
timeout -s INT "$secs" strace -f -tt -qq -p "$pid" -o "$tmp/trace" 2>/dev/null || true
echo "== subscribed, item, badge, one window: $(wc -l < "$tmp/trace") system calls in ${secs} s"
for task in /proc/$pid/task/*; do
  tid=${task##*/}
  n=$(grep -c "^$tid " "$tmp/trace" || true)
  [ "$n" -gt 0 ] && printf "   %-20s %6s\n" "$(cat "$task/comm")" "$n"
done
echo "   main thread by call: $(grep "^$pid " "$tmp/trace" | awk '{sub(/\(.*/, "", $3); print $3}' | sort | uniq -c | sort -rn | head -6 | awk '{printf "%s %s, ", $2, $1}')"
grep "^$pid " "$tmp/trace" | grep -E " (poll|ppoll)\\(" | head -20
echo done >&3
wait "$bench" || true
