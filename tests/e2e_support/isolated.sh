#!/usr/bin/env bash
# Runs one end-to-end test program on a virtual display and a session bus of
# its own, so that tests can run side by side: Xvfb picks a free display
# itself (-displayfd), dbus-run-session starts a private bus, and both end
# with the test.
set -euo pipefail

fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$fifo_dir/display" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$fifo_dir"' EXIT
# Xvfb writes its display number once it accepts connections.
if ! read -r -t 30 number <"$fifo_dir/display"; then
  echo "isolated.sh: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$number"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- "$@"
