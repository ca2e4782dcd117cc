#!/usr/bin/env bash
# The windows module's figures, Quarn beside bare WebKitGTK programs, with the
# reference daemon on a temporary home. Alternating rounds; medians.
#  - start-up to the signed-in daemon page, measured by the daemon itself
#    (page_ran.mjs: the signed-in page's script asks for "/api/sessions"):
#    quarn-desktop of the bundle (exec, set-up, takeover of our own running
#    daemon, first window) against a bare view loading a login address
#    minted beforehand; and the probe's own stamps for where the time goes
#    (set-up, window, first page, login, loaded)
#  - the bridge's round trip of `runtime_info` against a bare script-message
#    round trip in the same page
#  - resident memory (process tree) with one, two and three windows on the
#    signed-in daemon page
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

# The daemon of the bundle's runtime (so that quarn-desktop finds its own
# build running), with the page probe loaded.
runtime="$build/Quarn.app/Contents/Resources/runtime"
node_bin=node
[ -x "$runtime/node" ] && [ -e "$runtime/quarn/cli.mjs" ] && node_bin="$runtime/node"
export QUARN_BENCH_RAN="$tmp/ran" QUARN_BENCH_T0_FILE="$tmp/t0"
: > "$tmp/ran"
QUARN_HOME="$tmp/h" SHELL=/bin/sh "$node_bin" --import "$here/page_ran.mjs" "$cli" start > "$tmp/daemon.log" 2>&1 &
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
  echo "$QUARN_BENCH_T0" > "$tmp/t0"
  "$@" > "$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 1200); do grep -q "^$want" "$out" "$tmp/ran" && break; sleep 0.05; done
  pkill -TERM -P "$pid" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  cat "$out"
}
# The daemon's "ran" stamp for the last program run (and forgets it).
ran() {
  for _ in $(seq 1 40); do grep -q '^ran' "$tmp/ran" && break; sleep 0.05; done
  grep '^ran' "$tmp/ran" | tail -1
  : > "$tmp/ran"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
field() { awk -v k="$1" '$1 == k {print $2}'; }

: > "$tmp/q"; : > "$tmp/b"; : > "$tmp/d"
desktop="$build/Quarn.app/Contents/MacOS/quarn-desktop"
for i in $(seq 1 "$rounds"); do
  if [ -x "$desktop" ]; then
    QUARN_HOME="$tmp/h" run_until ran "$desktop" > /dev/null
    ran >> "$tmp/d"
  fi
  QUARN_HOME="$tmp/h" run_until loaded "$quarn" signin >> "$tmp/q"
  ran >> "$tmp/q"
  code=$(rpc '{"op":"mint-code","purpose":"open"}' | sed 's/.*"code":"\([^"]*\)".*/\1/')
  run_until loaded "$bare" signin "http://127.0.0.1:$port/login?code=$code" >> "$tmp/b"
  ran >> "$tmp/b"
done
echo "start-up to the signed-in daemon page, $rounds rounds (medians, ms since exec)"
echo "  the page's script ran (seen by the daemon):"
[ -s "$tmp/d" ] && printf "    quarn-desktop %8s\n" "$(field ran < "$tmp/d" | median)"
printf "    quarn probe   %8s\n" "$(field ran < "$tmp/q" | median)"
printf "    bare          %8s\n" "$(field ran < "$tmp/b" | median)"
if [ -s "$tmp/d" ]; then
  awk -v q="$(field ran < "$tmp/d" | median)" -v b="$(field ran < "$tmp/b" | median)" \
    'BEGIN {printf "    ratio         %8.3f   (goal 1.10)\n", q/b}'
fi
echo "  the probe's stamps:"
for k in setup window first-page login loaded; do
  printf "    quarn %-11s %8s\n" "$k" "$(field "$k" < "$tmp/q" | median)"
done
printf "    bare  %-11s %8s\n" loaded "$(field loaded < "$tmp/b" | median)"
awk -v q="$(field loaded < "$tmp/q" | median)" -v b="$(field loaded < "$tmp/b" | median)" \
  'BEGIN {printf "    ratio %-11s %8.3f\n", "loaded", q/b}'

echo "bridge round trip in the offline page (means of 20000 each, in rounds that alternate; µs), one line per run"
for i in $(seq 1 $(( rounds < 3 ? rounds : 3 ))); do
  QUARN_HOME="$tmp/empty" run_until '{' "$quarn" bridge 20000 | grep '^{' | sed 's/^/  /'
done

echo "resident memory of the process tree (KiB), 2 s after each window loaded; medians of $rounds rounds"
page="http://127.0.0.1:$port/"
: > "$tmp/mem-quarn"; : > "$tmp/mem-bare"
for i in $(seq 1 "$rounds"); do
  for who in quarn bare; do
    out="$tmp/out-$who"; : > "$out"
    rm -rf "$tmp/home/data" "$tmp/home/cache" 2>/dev/null || true
    export QUARN_BENCH_T0=$(date +%s%N)
    if [ $who = quarn ]; then
      QUARN_HOME="$tmp/h" QUARN_BENCH_URL="$page" "$quarn" windows 3 > "$out" 2>/dev/null &
    else
      # The bare windows show the same signed-in page: the first signs in
      # with a code, the others share its cookie.
      code=$(rpc '{"op":"mint-code","purpose":"open"}' | sed 's/.*"code":"\([^"]*\)".*/\1/')
      "$bare" windows 3 "$page" "http://127.0.0.1:$port/login?code=$code" > "$out" 2>/dev/null &
    fi
    pid=$!
    line=""
    for k in 1 2 3; do
      for _ in $(seq 1 1200); do grep -q "^window $k" "$out" && break; sleep 0.05; done
      if ! grep -q "^window $k" "$out"; then line=""; break; fi
      sleep 2
      line="$line $(tree_rss_kb $pid)"
    done
    [ -n "$line" ] && echo "$line" >> "$tmp/mem-$who"
    pkill -TERM -P $pid 2>/dev/null || true
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
  done
done
col() { awk -v c="$1" '{print $c}' "$2" | median; }
for who in quarn bare; do
  printf "  %-6s 1: %8s  2: %8s  3: %8s  added per window: %8s\n" "$who" \
    "$(col 1 "$tmp/mem-$who")" "$(col 2 "$tmp/mem-$who")" "$(col 3 "$tmp/mem-$who")" \
    "$(awk '{print ($3 - $1) / 2}' "$tmp/mem-$who" | median)"
done
awk -v q="$(awk '{print ($3 - $1) / 2}' "$tmp/mem-quarn" | median)" \
    -v b="$(awk '{print ($3 - $1) / 2}' "$tmp/mem-bare" | median)" \
  'BEGIN {if (b > 0) printf "  ratio of the added memory %.3f   (goal 1.05)\n", q/b}'
