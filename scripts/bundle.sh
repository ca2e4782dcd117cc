#!/usr/bin/env bash
# Assembles Quarn.app in the build folder, in the bundle layout:
#   Quarn.app/Contents/{Info.plist, MacOS/quarn-desktop, Resources/runtime/...}
# Usage: bundle.sh BUILD_DIR BUILD_ID VERSION
# Further steps (the agent, the daemon) live in scripts/bundle.d/*.sh and are
# called with BUILD_DIR, the bundle path, BUILD_ID and VERSION.
set -euo pipefail
build_dir=$1
build_id=$2
version=$3
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")

app="$build_dir/Quarn.app"
contents="$app/Contents"
runtime="$contents/Resources/runtime"
mkdir -p "$contents/MacOS" "$runtime/quarn"

# The Info.plist the configure step made (its version checked against the
# project's and the configuration's).
cp -f "$build_dir/Info.plist" "$contents/Info.plist.tmp"
mv -f "$contents/Info.plist.tmp" "$contents/Info.plist"

cp -f "$build_dir/src/quarn-desktop" "$contents/MacOS/quarn-desktop.tmp"
mv -f "$contents/MacOS/quarn-desktop.tmp" "$contents/MacOS/quarn-desktop"

printf '%s\n' "$build_id" > "$runtime/BUILD"

# The runtime's own node: a hard link to (or a copy of) the system's node, so
# that its canonical path is this bundle's and not another copy's.
node_bin=$(readlink -f "$(command -v node)")
if ! cmp -s "$runtime/node" "$node_bin" 2>/dev/null; then
  rm -f "$runtime/node"
  ln "$node_bin" "$runtime/node" 2>/dev/null || cp "$node_bin" "$runtime/node"
fi

# The daemon: a placeholder until a daemon step replaces it.
if [ ! -e "$runtime/quarn/cli.mjs" ]; then
  cat > "$runtime/quarn/cli.mjs" <<'JS'
// Placeholder daemon: the reference daemon has not been placed yet.
console.error("quarn: no daemon in this build");
process.exit(1);
JS
fi

for step in "$here"/bundle.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step" "$build_dir" "$app" "$build_id" "$version"
done
