#!/usr/bin/env bash
# Runs Quarn on a machine without a display: a virtual X display (Xvfb) and a
# private session bus, a screenshot once the daemon's page has loaded in the
# first window (scripts/run.d/page-loaded.py) and drawn, and Quarn itself
# until it is stopped (Ctrl-C).
# Usage: headless.sh EXECUTABLE [ARGS...]
set -euo pipefail
exe=$(readlink -f "$1")
shift
# EXECUTABLE is BUILD/Quarn.app/Contents/MacOS/quarn-desktop.
build_dir=$(cd "$(dirname "$exe")/../../.." && pwd)
shot_tool="$build_dir/src/shell/gtk/quarn-screenshot"
shot="$build_dir/headless-first-window.png"
rm -f "$shot"

quarn_home=${QUARN_HOME:-$HOME/.quarn}
export QUARN_HEADLESS_EXE="$exe" QUARN_HEADLESS_SHOT_TOOL="$shot_tool" QUARN_HEADLESS_SHOT="$shot"
export QUARN_HEADLESS_HOME="$quarn_home" QUARN_HEADLESS_WAIT="$(cd "$(dirname "$0")" && pwd)/page-loaded.py"
exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- bash -c '
  "$QUARN_HEADLESS_EXE" "$@" &
  app=$!
  trap "kill $app 2>/dev/null" INT TERM
  # A fresh machine starts its daemon first: the page comes well after the window.
  if ! python3 "$QUARN_HEADLESS_WAIT" "$QUARN_HEADLESS_HOME" 120; then
    echo "quarn: the daemon'"'"'s page did not load within 120 s; the screenshot shows what there is" >&2
  fi
  if "$QUARN_HEADLESS_SHOT_TOOL" --wait 30 "$QUARN_HEADLESS_SHOT"; then
    echo "quarn: running on a virtual display; the first window is in $QUARN_HEADLESS_SHOT (Ctrl-C ends Quarn)" >&2
  fi
  wait $app
' headless "$@"
