#!/usr/bin/env bash
# The windows module's figures, Quarn beside bare WebKitGTK programs, with the
# reference daemon on a temporary home. Alternating rounds; medians.
#  - start-up to the signed-in daemon page (Quarn: set-up, ping, grant,
#    window, sign-in page, login code, signed-in page; bare: the same page
#    through a login address minted beforehand)
#  - the bridge's round trip of `runtime_info` against a bare script-message
#    round trip in the same page
#  - resident memory (process tree) with one, two and three windows
# Needs a display (or runs itself under Xvfb).
# Usage: bench/windows/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(readlink -f "${1:-$here/../../build/release}")
rounds=${2:-5}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- bash "$0" "$build" "$rounds"
fi
quarn="$build/bench/windows/bench_windows_quarn"
bare="$build/bench/windows/bench_windows_bare"
cli="$build/Quarn.app/Contents/Resources/runtime/quarn/cli.mjs"
[ -e "$cli" ] || cli="$here/../../daemon-ref/cli.mjs"
tmp=$(mktemp -d /tmp/qw.XXXXXX)
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/run" "$tmp/empty"; chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/data" \
  XDG_CACHE_HOME="$tmp/home/cache" XDG_CONFIG_HOME="$tmp/home/config"

QUARN_HOME="$tmp/h" SHELL=/bin/sh node "$cli" start > "$tmp/daemon.log" 2>&1 &
daemon=$!
rpc() {  # one request line to the daemon's socket; its reply line
  node -e '
    const c = require("net").connect(process.argv[1]);
    c.on("connect", () => c.write(process.argv[2] + "\n"));
    let b = ""; c.on("data", (d) => { b += d; if (b.includes("\n")) { process.stdout.write(b.split("\n")[0]); c.end(); } });
    c.on("error", () => process.exit(1));' "$tmp/h/daemon.sock" "$1"
}
for _ in $(seq 1 200); do rpc '{"op":"ping"}' > /dev/null 2>&1 && break; sleep 0.05; done
port=$(rpc '{"op":"ping"}' | sed 's/.*"port":\([0-9]*\).*/\1/')

tree_rss_kb() {  # sum of VmRSS over a process and its descendants
  local pid=$1 total=0 rss kids k
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/$pid/status 2>/dev/null || echo 0)
  total=$((total + ${rss:-0}))
  kids=$(pgrep -P "$pid" || true)
  for k in $kids; do total=$((total + $(tree_rss_kb "$k"))); done
  echo $total
}

# Runs "$@" in the background with a fresh web data folder; waits for the
# line "$want" in its output (at most 15 s); kills it unless it ended itself.
run_until() {
  local want=$1; shift
  local out="$tmp/out" pid
  : > "$out"
  rm -rf "$tmp/home/data" "$tmp/home/cache" 2>/dev/null || true
  export QUARN_BENCH_T0=$(date +%s%N)
  "$@" > "$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 1200); do grep -q "^$want" "$out" && break; sleep 0.05; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  cat "$out"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
field() { awk -v k="$1" '$1 == k {print $2}'; }

: > "$tmp/q"; : > "$tmp/b"
for i in $(seq 1 "$rounds"); do
  QUARN_HOME="$tmp/h" run_until loaded "$quarn" signin >> "$tmp/q"
  code=$(rpc '{"op":"mint-code","purpose":"open"}' | sed 's/.*"code":"\([^"]*\)".*/\1/')
  run_until loaded "$bare" signin "http://127.0.0.1:$port/login?code=$code" >> "$tmp/b"
done
echo "start-up to the signed-in daemon page, $rounds rounds (medians, ms since exec)"
for k in setup window first-page login loaded; do
  printf "  quarn %-11s %8s\n" "$k" "$(field "$k" < "$tmp/q" | median)"
done
printf "  bare  %-11s %8s\n" loaded "$(field loaded < "$tmp/b" | median)"
awk -v q="$(field loaded < "$tmp/q" | median)" -v b="$(field loaded < "$tmp/b" | median)" \
  'BEGIN {printf "  ratio %-11s %8.3f   (target 1.3)\n", "loaded", q/b}'

echo "bridge round trip in the offline page (mean of 1000, µs)"
QUARN_HOME="$tmp/empty" run_until '{' "$quarn" bridge 1000 | grep '^{' | sed 's/^/  /'

echo "resident memory of the process tree (KiB), 2 s after each window loaded"
page="http://127.0.0.1:$port/"
for who in quarn bare; do
  out="$tmp/mem-$who"; : > "$out"
  rm -rf "$tmp/home/data" "$tmp/home/cache" 2>/dev/null || true
  export QUARN_BENCH_T0=$(date +%s%N)
  if [ $who = quarn ]; then
    QUARN_HOME="$tmp/h" QUARN_BENCH_URL="$page" "$quarn" windows 3 > "$out" 2>/dev/null &
  else
    "$bare" windows 3 "$page" > "$out" 2>/dev/null &
  fi
  pid=$!
  line="  $who"
  for k in 1 2 3; do
    for _ in $(seq 1 1200); do grep -q "^window $k" "$out" && break; sleep 0.05; done
    if ! grep -q "^window $k" "$out"; then line="$line  $k: (not loaded)"; break; fi
    sleep 2
    line="$line  $k: $(tree_rss_kb $pid)"
  done
  echo "$line"
  pkill -TERM -P $pid 2>/dev/null || true
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
done
