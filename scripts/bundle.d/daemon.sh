#!/usr/bin/env bash
# Places the reference daemon into the bundle's runtime as quarn/cli.mjs, with
# the files it serves and runs. Only changed files are copied.
# Usage: daemon.sh BUILD_DIR APP_PATH BUILD_ID VERSION
set -euo pipefail
app=$2
src="$(cd "$(dirname "$0")/../.." && pwd)/daemon-ref"
dest="$app/Contents/Resources/runtime/quarn"

if [ ! -d "$src/node_modules/@xterm/xterm" ]; then
  bash "$(dirname "$0")/../deps.d/daemon.sh"
fi

files=(cli.mjs holder.py web/app.js web/app.css web/signin.js)
for f in "$src"/lib/*.mjs; do files+=("lib/$(basename "$f")"); done
files+=(
  node_modules/@xterm/xterm/lib/xterm.js
  node_modules/@xterm/xterm/css/xterm.css
  node_modules/@xterm/addon-fit/lib/addon-fit.js
  node_modules/@xterm/addon-webgl/lib/addon-webgl.js
)

for f in "${files[@]}"; do
  to="$dest/$f"
  if ! cmp -s "$src/$f" "$to" 2>/dev/null; then
    mkdir -p "$(dirname "$to")"
    cp "$src/$f" "$to.tmp.$$"
    mv -f "$to.tmp.$$" "$to"
  fi
done
