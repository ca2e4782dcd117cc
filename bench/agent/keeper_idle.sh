#!/usr/bin/env bash
# A keeper waiting on an idle holder: its system calls over a span of time
# (strace) and its resident memory (VmRSS). Run by hand after a release build:
#   bash bench/agent/keeper_idle.sh [AGENT] [SECONDS] [QUARN_KEEPER_POLL_MS]
# The agent runs from a bundle layout with the Info.plist of the build, so its
# replacement check does the work it does in a bundle.
set -euo pipefail
cd "$(dirname "$0")/../.."
agent=${1:-build/release/agent/quarn-agent}
seconds=${2:-30}
poll_ms=${3:-10000}

work=$(mktemp -d /tmp/qa-bench.XXXXXX)
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

app="$work/Quarn Agent.app/Contents"
mkdir -p "$app/MacOS"
cp "$agent" "$app/MacOS/quarn-agent"
cp agent/Info.plist "$app/Info.plist"

holder=$(QUARN_KEEPER_POLL_MS=$poll_ms "$app/MacOS/quarn-agent" --keep "$work/holder.log" quarn-holder /bin/sleep 1000000)
keeper=$(awk '{print $4}' "/proc/$holder/stat")
echo "holder $holder, keeper $keeper, interval ${poll_ms} ms, ${seconds} s traced"

timeout -s INT "$seconds" strace -tt -p "$keeper" -o "$work/trace" 2>/dev/null || true
echo "--- system calls (strace -tt)"
cat "$work/trace"
calls=$(grep -vc -e 'resumed>' -e '+++' -e '---' "$work/trace" || true)
polls=$(grep -c 'poll(' "$work/trace" || true)
echo "--- $calls system calls in ${seconds} s, $polls of them poll"
echo "--- memory"
grep -E 'VmRSS|VmHWM|RssAnon|RssFile' "/proc/$keeper/status"
