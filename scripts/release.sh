#!/usr/bin/env bash
# Turns a built Quarn.app into a release: the archive, its minisign signature
# and the feed document.
#
# Usage: release.sh APP SECRET_KEY BASE_URL OUT
#   APP         the bundle (its Info.plist gives the version)
#   SECRET_KEY  the minisign secret key file (a test key in tests; the release
#               key is never committed). minisign asks for its password when
#               it has one.
#   BASE_URL    where the archive will be served, e.g. https://host/releases/
#   OUT         the folder receiving
#                 Quarn-VERSION-linux-ARCH.tar.gz          one top folder "Quarn.app"
#                 Quarn-VERSION-linux-ARCH.tar.gz.minisig  trusted comment with "version:VERSION"
#                 latest.json                              the feed document
# Optional: RELEASE_NOTES (text) becomes the document's "notes".
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: release.sh APP SECRET_KEY BASE_URL OUT" >&2
  exit 2
fi
app=$(cd "$1" && pwd)
key=$2
base_url=$3
out=$4

plist="$app/Contents/Info.plist"
[ -f "$plist" ] || { echo "release.sh: $plist is missing" >&2; exit 1; }
# The value of a <string> after <key>NAME</key> in the Info.plist.
plist_string() {
  tr -d '\n' < "$plist" | sed -n "s:.*<key>$1</key>[[:space:]]*<string>\([^<]*\)</string>.*:\1:p"
}
version=$(plist_string CFBundleShortVersionString)
identifier=$(plist_string CFBundleIdentifier)
[ -n "$version" ] || { echo "release.sh: no CFBundleShortVersionString in $plist" >&2; exit 1; }
[ "$identifier" = "dev.quarn.desktop" ] || { echo "release.sh: $app is not dev.quarn.desktop" >&2; exit 1; }

case "$(uname -m)" in
  aarch64|arm64) arch=aarch64 ;;
  *) arch=$(uname -m) ;;
esac

mkdir -p "$out"
name="Quarn-$version-linux-$arch.tar.gz"
archive="$out/$name"

# One top folder named Quarn.app whatever the bundle's folder is called;
# owners and groups dropped, no set-id bits.
parent=$(dirname "$app")
base=$(basename "$app")
tar -C "$parent" --owner=0 --group=0 --numeric-owner --mode='u+rw,go-w,a-st' \
  --transform "s:^$(printf '%s' "$base" | sed 's:[.[\*^$/]:\\&:g'):Quarn.app:" \
  -czf "$archive.tmp" "$base"
mv -f "$archive.tmp" "$archive"

# The trusted comment: tab-separated fields, one of them "version:VERSION".
comment=$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date -u +%s)" "$name" "$version")
rm -f "$archive.minisig"
minisign -S -s "$key" -m "$archive" -x "$archive.minisig" -t "$comment" >/dev/null
signature=$(base64 -w0 < "$archive.minisig")

url="${base_url%/}/$name"
pub_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
python3 - "$out/latest.json" "$version" "$pub_date" "$url" "$signature" "linux-$arch" <<'PY'
import json, os, sys
path, version, pub_date, url, signature, platform = sys.argv[1:]
entry = {"url": url, "signature": signature}
doc = {"version": version, "notes": os.environ.get("RELEASE_NOTES"), "pub_date": pub_date,
       "platforms": {platform + "-app": entry, platform: entry}}
if doc["notes"] is None:
    del doc["notes"]
with open(path + ".tmp", "w") as f:
    json.dump(doc, f, indent=2)
    f.write("\n")
os.replace(path + ".tmp", path)
PY
echo "$archive"
