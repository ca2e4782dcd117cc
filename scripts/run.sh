#!/usr/bin/env bash
# Builds Quarn (release) and runs it from build/release/Quarn.app with the
# reference daemon in its runtime. Without a display it runs under a virtual
# display (see scripts/run.d/ for what the headless run does).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release
app=build/release/Quarn.app
exe="$app/Contents/MacOS/quarn-desktop"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || [ ! -e scripts/run.d/headless.sh ]; then
  exec "$exe" "$@"
fi
exec bash scripts/run.d/headless.sh "$exe" "$@"
