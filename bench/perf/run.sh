#!/usr/bin/env bash
# Quarn's performance report for four busy terminals of the reference daemon,
# next to the same signed-in page in the bare WebKitGTK program
# (bench/startup/bare_probe.cpp) running the same measuring script, in the
# same run, under Xvfb. Prints both reports and the p95 ratio (target: Quarn
# within 1.1x of the bare program).
#
# The daemon of Quarn.app's own runtime serves a temporary home; four
# sessions print a coloured line every 20 ms each; Quarn runs with
# QUARN_PERF_OUT and QUARN_PERF_SIDS and ends once it has written its report.
# Rounds alternate Quarn and the bare program (the same sessions throughout).
# Usage: bench/perf/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=${1:-$src/build/release}
rounds=${2:-1}

if [ -z "${QUARN_PERF_BUILT:-}" ]; then
  # Build what the run needs (the release preset), unless a caller did; a
  # fresh checkout gets its packages first.
  if [ ! -f "$build/build.ninja" ]; then
    bash "$src/scripts/deps.sh"
    (cd "$src" && cmake --preset release >/dev/null)
  fi
  cmake --build "$build" --target bundle bench_startup_bare bench_perf_script -j2 >/dev/null
  export QUARN_PERF_BUILT=1
fi
build=$(readlink -f "$build")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- bash "$0" "$build" "$rounds"
fi

app="$build/Quarn.app/Contents"
runtime="$app/Resources/runtime"
node="$runtime/node"
tmp=$(mktemp -d /tmp/qperf.XXXXXX)
qhome="$tmp/q"
daemon_pid=""
sids=""
cleanup() {
  if [ -n "$sids" ]; then "$node" "$here/prepare.mjs" "$qhome" remove "$sids" 2>/dev/null || true; fi
  if [ -n "$daemon_pid" ]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/run" "$tmp/work" "$qhome"
chmod 700 "$tmp/run" "$qhome"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/home/.config" \
  XDG_DATA_HOME="$tmp/home/.local/share" XDG_CACHE_HOME="$tmp/home/.cache" QUARN_HOME="$qhome"

# The daemon of the bundle's runtime (so that Quarn finds its own build running).
SHELL=/bin/sh "$node" "$runtime/quarn/cli.mjs" start > "$tmp/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 1 200); do
  "$node" "$here/prepare.mjs" "$qhome" code >/dev/null 2>&1 && break
  sleep 0.1
done
sids=$("$node" "$here/prepare.mjs" "$qhome" sessions 4 "$tmp/work")
"$build/bench/perf/bench_perf_script" "$sids" > "$tmp/driver.js"

# Waits for a measuring process to end (at most 180 s); prints its report.
finish() {  # PID REPORT NAME
  local pid=$1 report=$2 name=$3
  for _ in $(seq 1 1800); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    echo "$name: no report within 180 s" >&2
  fi
  wait "$pid" 2>/dev/null || true
  cat "$report" 2>/dev/null || echo '{"error": "no report"}'
}

quarn_round() {  # N
  QUARN_PERF_OUT="$tmp/quarn-$1.json" QUARN_PERF_SIDS="$sids" \
    "$app/MacOS/quarn-desktop" > "$tmp/quarn-$1.log" 2>&1 &
  finish $! "$tmp/quarn-$1.json" quarn
}

bare_round() {  # N
  local port code
  read -r port code < <("$node" "$here/prepare.mjs" "$qhome" code)
  QUARN_BARE_DRIVER="$tmp/driver.js" QUARN_BARE_OUT="$tmp/bare-$1.json" \
    "$build/bench/startup/bench_startup_bare" "http://127.0.0.1:$port/login?code=$code" \
    > "$tmp/bare-$1.log" 2>&1 &
  finish $! "$tmp/bare-$1.json" bare
}

: > "$tmp/results"
for i in $(seq 1 "$rounds"); do
  q=$(quarn_round "$i"); echo "quarn $i: $q"; echo "quarn $q" >> "$tmp/results"
  b=$(bare_round "$i"); echo "bare  $i: $b"; echo "bare $b" >> "$tmp/results"
done

# The table: medians over the rounds of each figure.
"$node" --input-type=module - "$tmp/results" <<'JS'
import fs from 'node:fs';
const rows = fs.readFileSync(process.argv[2], 'utf8').trim().split('\n').map((l) => {
  const i = l.indexOf(' ');
  const text = l.slice(i + 1);
  try {
    return [l.slice(0, i), JSON.parse(text)];
  } catch {
    return [l.slice(0, i), { error: `not a report: ${text.slice(0, 80)}` }];
  }
});
const keys = ['frames', 'p50', 'p95', 'p99', 'max', 'over50ms', 'terminals', 'canvases', 'webgl'];
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const fig = {};
for (const who of ['quarn', 'bare']) {
  const reports = rows.filter(([w]) => w === who).map(([, r]) => r);
  const bad = reports.find((r) => r.error);
  if (bad) { console.log(`${who}: ${bad.error}`); process.exitCode = 1; continue; }
  fig[who] = Object.fromEntries(keys.map((k) => [k, median(reports.map((r) => r[k]))]));
}
console.log(`rounds: ${rows.length / 2} (medians); intervals in ms`);
console.log(['', ...keys].map((k) => k.padStart(10)).join(''));
for (const who of Object.keys(fig)) {
  console.log([who, ...keys.map((k) => Number(fig[who][k].toFixed(2)))].map((v) => String(v).padStart(10)).join(''));
}
if (fig.quarn && fig.bare) {
  console.log(`p95 ratio quarn/bare: ${(fig.quarn.p95 / fig.bare.p95).toFixed(3)} (target 1.10)`);
}
JS
