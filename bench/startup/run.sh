#!/usr/bin/env bash
# Start-up to the first page-load-finished and resident memory (the process
# and all its children: WebKit's web and network processes) after the load
# plus 2 s, for Quarn and for a bare WebKitGTK program loading the same page.
# Alternating rounds; medians. Needs a display (or runs itself under Xvfb).
# Usage: bench/startup/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(readlink -f "${1:-$here/../../build/release}")
rounds=${2:-7}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- bash "$0" "$build" "$rounds"
fi
page="$here/../../offline/index.html"
tmp=$(mktemp -d /tmp/qt.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

tree_rss_kb() {  # sum of VmRSS over a process and its descendants
  local pid=$1 total=0 rss kids k
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/$pid/status 2>/dev/null || echo 0)
  total=$((total + ${rss:-0}))
  kids=$(pgrep -P "$pid" || true)
  for k in $kids; do total=$((total + $(tree_rss_kb "$k"))); done
  echo $total
}

one() {  # one run: prints "MS KB"
  local out="$tmp/out" pid ms=""
  : > "$out"
  export QUARN_BENCH_T0=$(date +%s%N)
  HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" "$@" > "$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 300); do
    ms=$(awk '/^loaded/ {print $2}' "$out")
    [ -n "$ms" ] && break
    sleep 0.05
  done
  sleep 2
  local kb; kb=$(tree_rss_kb $pid)
  pkill -TERM -P $pid 2>/dev/null || true
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  echo "$ms $kb"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

mkdir -p "$tmp/home" "$tmp/run"; chmod 700 "$tmp/run"
: > "$tmp/quarn"; : > "$tmp/bare"
for i in $(seq 1 "$rounds"); do
  one "$build/bench/startup/bench_startup_quarn" >> "$tmp/quarn"
  one "$build/bench/startup/bench_startup_bare" "$page" >> "$tmp/bare"
done
qt=$(cut -d' ' -f1 "$tmp/quarn" | median); qm=$(cut -d' ' -f2 "$tmp/quarn" | median)
bt=$(cut -d' ' -f1 "$tmp/bare" | median); bm=$(cut -d' ' -f2 "$tmp/bare" | median)
echo "rounds: $rounds (medians)"
printf "%-8s %12s %14s\n" "" "load (ms)" "RSS tree (KiB)"
printf "%-8s %12s %14s\n" quarn "$qt" "$qm" bare "$bt" "$bm"
awk -v qt="$qt" -v bt="$bt" -v qm="$qm" -v bm="$bm" \
  'BEGIN {printf "ratio    %12.3f %14.3f   (targets 1.15, 1.10)\n", qt/bt, qm/bm}'
