#!/usr/bin/env bash
# Places quarn-agent into the bundle's runtime as "Quarn Agent.app" and signs
# it (minisign, "<executable>.minisig" beside it) with the key the build was
# configured with. Usage: agent.sh BUILD_DIR APP_PATH BUILD_ID VERSION
set -euo pipefail
build_dir=$1
app=$2
build_id=$3
version=$4
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$(dirname "$here")")

agent="$build_dir/agent/quarn-agent"
[ -x "$agent" ] || { echo "agent.sh: $agent is missing" >&2; exit 1; }
# QUARN_AGENT_PUBKEY and QUARN_AGENT_SIGNING_KEY, written by the configure step.
source "$build_dir/agent/signing.env"

contents="$app/Contents/Resources/runtime/Quarn Agent.app/Contents"
macos="$contents/MacOS"
exe="$macos/quarn-agent"
mkdir -p "$macos"

cp -f "$source_dir/agent/Info.plist" "$contents/Info.plist.tmp"
mv -f "$contents/Info.plist.tmp" "$contents/Info.plist"

signed() {
  [ -e "$exe.minisig" ] && minisign -V -q -P "$QUARN_AGENT_PUBKEY" -m "$exe" -x "$exe.minisig" >/dev/null 2>&1
}
if cmp -s "$agent" "$exe" && signed; then
  exit 0
fi

# A running keeper takes the new agent once it is at its path with a
# matching signature: write both under temporary names, signature first.
cp -f "$agent" "$macos/.quarn-agent.new"
if [ -n "$QUARN_AGENT_SIGNING_KEY" ]; then
  minisign -S -q -s "$QUARN_AGENT_SIGNING_KEY" -m "$macos/.quarn-agent.new" \
    -x "$macos/.quarn-agent.new.minisig" -t "quarn-agent $version ($build_id)" </dev/null >/dev/null
  mv -f "$macos/.quarn-agent.new.minisig" "$exe.minisig"
else
  echo "agent.sh: no signing key configured (QUARN_AGENT_SIGNING_KEY); quarn-agent left unsigned" >&2
  rm -f "$exe.minisig"
fi
mv -f "$macos/.quarn-agent.new" "$exe"
